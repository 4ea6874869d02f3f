// The order of the host objects' virtual functions is the ABI a host framework
// compiles against: slot i of each vtable must hold the i-th function of the
// host interface, whatever the header's declarations say. Under the Itanium
// C++ ABI (x86-64 Linux), a pointer to a virtual member function holds 1 plus
// the byte offset of its slot, and an object's first word points at its slot
// array. The destructors are protected and not virtual: they take no slot.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "SnapInfo.h"

namespace {

// Slot calls go through a plain function pointer, as a host's compiled call does.
#if defined(__clang__)
#define KSSO_TEST_NO_SANITIZE_FUNCTION __attribute__((no_sanitize("function")))
#else
#define KSSO_TEST_NO_SANITIZE_FUNCTION
#endif

// The slot a pointer to a member function names; -1 when it is not virtual.
template <class Pmf>
std::ptrdiff_t SlotOf(Pmf pmf) {
    struct {
        std::ptrdiff_t ptr, adj;
    } rep;
    static_assert(sizeof(Pmf) == sizeof rep, "an Itanium C++ ABI member function pointer");
    std::memcpy(&rep, &pmf, sizeof rep);
    if ((rep.ptr & 1) == 0)
        return -1;
    return (rep.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// A harmless argument of each parameter type the interfaces use.
template <class T>
struct Arg {
    static T get() { return T(); }
};
template <>
struct Arg<std::string&> {
    static std::string& get() {
        static std::string text;
        return text;
    }
};

template <class Host>
struct Slot {
    const char* name;
    std::ptrdiff_t slot;                       // as the header places it
    void (*call)(void* function, Host* host);  // calls a slot with this function's signature
};

template <class Host, class R, class... A>
KSSO_TEST_NO_SANITIZE_FUNCTION void CallAs(void* function, Host* host) {
    reinterpret_cast<R (*)(Host*, A...)>(function)(host, Arg<A>::get()...);
}
template <class Host, class R, class... A>
KSSO_TEST_NO_SANITIZE_FUNCTION void CallAsVariadic(void* function, Host* host) {
    reinterpret_cast<R (*)(Host*, A..., ...)>(function)(host, Arg<A>::get()...);
}

template <class Host, class R, class... A>
Slot<Host> Entry(const char* name, R (Host::*pmf)(A...)) {
    return {name, SlotOf(pmf), &CallAs<Host, R, A...>};
}
template <class Host, class R, class... A>
Slot<Host> Entry(const char* name, R (Host::*pmf)(A..., ...)) {
    return {name, SlotOf(pmf), &CallAsVariadic<Host, R, A...>};
}

// Every override records its own name. Final and complete: a pure virtual
// function added to the interface stops this from compiling.
class RecordingSnapInfo final : public KSSO::SnapInfo {
public:
    std::string called;
    int getSnapUUID(char*, short*) override { return note("getSnapUUID"); }
    bool testSnapFlag(int) override { return note("testSnapFlag"); }
    int getSnapStatus() override { return note("getSnapStatus"); }
    int setSnapStatus(int) override { return note("setSnapStatus"); }
    int getMappedSnapDevice(char*, short*) override { return note("getMappedSnapDevice"); }
    int setMappedSnapDevice(const char*) override { return note("setMappedSnapDevice"); }
    int getMetadata(int, char*, short*) override { return note("getMetadata"); }
    int logText(int, const char*) override { return note("logText"); }
    int logMessage(int, const char*, const char*, ...) override { return note("logMessage"); }
    int getSnapSubNumber() override { return note("getSnapSubNumber"); }
    short getSnapEngineId() override { return static_cast<short>(note("getSnapEngineId")); }
    int setMetadata(int, const char*) override { return note("setMetadata"); }
    int getValue(int, int*) override { return note("getValue"); }
    int getSnapDeviceNumber() override { return note("getSnapDeviceNumber"); }
    long long getSnapId() override { return note("getSnapId"); }
    bool getSnapDeviceDetails(std::string&) override { return note("getSnapDeviceDetails"); }
    int getClientInitiatorIQN(char*, int*) override { return note("getClientInitiatorIQN"); }
    int getValue64(int, long long*) override { return note("getValue64"); }

private:
    int note(const char* name) {
        called = name;
        return 0;
    }
};

class RecordingOSUtil final : public KSSO::KSOSUtil {
public:
    std::string called;
    int refreshISCSIInitiator(int, const char**, const char**) override {
        return note("refreshISCSIInitiator");
    }
    bool getLocalInitiatorIQN(int, char*, short*) override { return note("getLocalInitiatorIQN"); }
    long long getServiceNumber() override { return note("getServiceNumber"); }

private:
    int note(const char* name) {
        called = name;
        return 0;
    }
};

// order[i] must sit in slot i, and calling slot i of a real object must run
// the override of that function.
template <class Host, class Recorder>
void ExpectSlotsInInterfaceOrder(const std::vector<Slot<Host>>& order, Recorder& recorder) {
    Host* host = &recorder;
    void* const* slots;
    std::memcpy(&slots, static_cast<const void*>(host), sizeof slots);
    for (size_t i = 0; i < order.size(); ++i) {
        const Slot<Host>& s = order[i];
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.slot, static_cast<std::ptrdiff_t>(i));
        if (s.slot != static_cast<std::ptrdiff_t>(i))
            continue;  // calling the slot would use another function's signature
        recorder.called.clear();
        s.call(slots[i], host);
        EXPECT_EQ(recorder.called, s.name);
    }
}

TEST(HostInterfaceSlotsTest, SnapInfoKeepsTheInterfaceOrder) {
    using S = KSSO::SnapInfo;
    const std::vector<Slot<S>> order = {
        Entry("getSnapUUID", &S::getSnapUUID),
        Entry("testSnapFlag", &S::testSnapFlag),
        Entry("getSnapStatus", &S::getSnapStatus),
        Entry("setSnapStatus", &S::setSnapStatus),
        Entry("getMappedSnapDevice", &S::getMappedSnapDevice),
        Entry("setMappedSnapDevice", &S::setMappedSnapDevice),
        Entry("getMetadata", &S::getMetadata),
        Entry("logText", &S::logText),
        Entry("logMessage", &S::logMessage),
        Entry("getSnapSubNumber", &S::getSnapSubNumber),
        Entry("getSnapEngineId", &S::getSnapEngineId),
        Entry("setMetadata", &S::setMetadata),
        Entry("getValue", &S::getValue),
        Entry("getSnapDeviceNumber", &S::getSnapDeviceNumber),
        Entry("getSnapId", &S::getSnapId),
        Entry("getSnapDeviceDetails", &S::getSnapDeviceDetails),
        Entry("getClientInitiatorIQN", &S::getClientInitiatorIQN),
        Entry("getValue64", &S::getValue64),
    };
    RecordingSnapInfo recorder;
    ExpectSlotsInInterfaceOrder(order, recorder);
}

TEST(HostInterfaceSlotsTest, KSOSUtilKeepsTheInterfaceOrder) {
    using O = KSSO::KSOSUtil;
    const std::vector<Slot<O>> order = {
        Entry("refreshISCSIInitiator", &O::refreshISCSIInitiator),
        Entry("getLocalInitiatorIQN", &O::getLocalInitiatorIQN),
        Entry("getServiceNumber", &O::getServiceNumber),
    };
    RecordingOSUtil recorder;
    ExpectSlotsInInterfaceOrder(order, recorder);
}

}  // namespace
