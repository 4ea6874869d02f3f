// A hostile host behind ksso_mapSnaps and ksso_unmapSnaps: every answer of the
// snapshot records, the OS-utility object, the service, the initiator and the
// client configuration comes from the fuzzer, as do the flags (so every road
// is taken), the record count and the listings. Writes stay within what the
// plug-in offered. The request must end with 0 or 1, leave only known
// statuses, and release everything it made.
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "FakeWorld.h"
#include "FuzzInput.h"
#include "KSSOSCSIServer.h"

namespace {

// Writes at most room bytes of a fuzzed text, maybe unterminated, and a
// fuzzed length back.
template <class Len>
void WriteText(fuzz::FuzzInput& in, char* buf, Len* len, size_t room) {
    const std::string text = in.text(2048);
    // Clipping to room is what keeps the copy inside the buffer: a 12-byte text offered 5 bytes
    // copies 5, and with n equal to room no terminator can be added below.
    const size_t n = text.size() < room ? text.size() : room;
    std::memcpy(buf, text.data(), n);
    if (in.flag() && n < room)
        buf[n] = '\0';
    // The reported length is drawn separately from the bytes copied, so it can be negative or far
    // too large. Without the flag, the caller's own value stays in place.
    if (in.flag())
        *len = static_cast<Len>(in.s32());
}

// Bytes 0 to 159 mean success, 200 to 255 are returned as they are. Exhausted input reads as 0, so
// late answers succeed.
int Code(fuzz::FuzzInput& in) {
    const uint8_t c = in.byte();
    return c < 160 ? 0 : c < 200 ? KSSO::SM_MDT_BUFFER_TOO_SMALL : c;
}

// Each answer takes the next bytes of the shared input, so the order of the plug-in's calls
// decides which bytes an answer gets. The same bytes and call order replay the same run.
class HostileRecord : public fakes::FakeSnapInfo {
public:
    HostileRecord(fuzz::FuzzInput& in, std::string name) : FakeSnapInfo(std::move(name)), in_(in) {}

    int getSnapUUID(char* buf, short* len) override { return text(buf, len); }
    int getMappedSnapDevice(char* buf, short* len) override { return text(buf, len); }
    int getMetadata(int, char* buf, short* len) override { return text(buf, len); }
    // Here the offer counts the whole buffer, with no extra place for a terminator as in text().
    // The buffer is filled even when the call then reports an error.
    int getClientInitiatorIQN(char* buf, int* len) override {
        const int code = Code(in_);
        const int offered = *len;
        if (offered > 0)
            WriteText(in_, buf, len, static_cast<size_t>(offered));
        return code == 0 ? 0 : in_.flag() ? 1 : code;
    }
    bool testSnapFlag(int) override { return in_.flag(); }
    // On failure *value is left untouched. Otherwise a kind of 13 gives 13 % 8 = 5, a kind of 133
    // gives the single bit 1 << 5 = 32, and 192 upwards gives any 32-bit number.
    int getValue(int, int* value) override {
        if (Code(in_) != 0)
            return 1;
        // Small ids and flag words are what the plug-in looks for.
        const uint8_t kind = in_.byte();
        *value = kind < 128 ? kind % 8 : kind < 192 ? 1 << (kind % 32) : in_.s32();
        return 0;
    }
    int getValue64(int, long long* value) override {
        if (Code(in_) != 0)
            return 1;
        // Going through uint32_t stops a negative number from spreading its sign into the upper
        // half, and the unsigned shift below simply drops bits pushed past 64.
        const unsigned long long bits = static_cast<uint32_t>(in_.s32());
        *value = in_.flag() ? (1LL << 37) : static_cast<long long>(bits << (in_.byte() % 40));
        return 0;
    }
    bool getSnapDeviceDetails(std::string& details) override {
        if (!in_.flag())
            return false;
        // Success with empty details is a possible answer too.
        details = in_.flag() ? std::string() : in_.text(64);
        return true;
    }
    int getSnapDeviceNumber() override { return in_.s32(); }
    long long getSnapId() override { return in_.s32(); }
    int getSnapSubNumber() override { return in_.s32(); }

private:
    // The offered length leaves out the terminator, so the room is one byte more: an offer of 0
    // still allows one byte, and a negative offer writes nothing.
    int text(char* buf, short* len) {
        const int code = Code(in_);
        const short offered = *len;
        if (offered >= 0)
            WriteText(in_, buf, len, static_cast<size_t>(offered) + 1);
        return code;
    }
    fuzz::FuzzInput& in_;
};

class HostileOSUtil : public fakes::FakeOSUtil {
public:
    explicit HostileOSUtil(fuzz::FuzzInput& in) : in_(in) {}
    bool getLocalInitiatorIQN(int, char* buf, short* len) override {
        const bool ok = in_.flag();
        if (*len >= 0)
            WriteText(in_, buf, len, static_cast<size_t>(*len) + 1);
        return ok;
    }
    int refreshISCSIInitiator(int r, const char** initiators, const char** devices) override {
        // The base call runs for its effects alone; its result is replaced by a fuzzed one.
        FakeOSUtil::refreshISCSIInitiator(r, initiators, devices);
        return in_.s32();
    }

private:
    fuzz::FuzzInput& in_;
};

// Fixed answers are drawn here, before the request. The two hooks keep a reference to the input
// and draw from what remains during the request, so the input must outlive every call to them.
void ScriptWorld(fuzz::FuzzInput& in) {
    for (long long id = 0; id < 8; ++id) {
        if (!in.flag())
            continue;
        fakes::FakeClient& c = fakes::Config().clients[id];
        c.hostnameAnswer = in.flag();
        c.hostname = in.text(64);
        c.hasProperties = in.flag();
        c.portAnswer = in.flag();
        c.port = in.s32();
        c.devsnapAnswer = in.flag();
        c.devsnapIQN = in.text(64);
    }
    for (unsigned long id = 0; id < 8; ++id) {
        if (in.flag())
            fakes::Config().subclients[id] = {in.flag(), in.flag()};
    }
    if (in.flag())
        fakes::Config().strings[{"ClientCore", "sSCSIServerClientIQN"}] = in.text(64);
    if (in.flag())
        fakes::Config().numbers[{"StorageCore", "nSCSIServerDevSnapUseMBR"}] = in.byte() % 3;
    // A failure code is never 0: byte 0 gives -1 and byte 255 gives -256.
    fakes::Service().hook = [&in](const fakes::ServiceCall&) {
        return in.flag() ? CLmError(-in.byte() - 1, in.text(32)) : CLmError::Success();
    };
    // The loop count is drawn once, in the initializer: up to three listings of up to three lines
    // each.
    for (int i = in.byte() % 4; i > 0; --i) {
        std::vector<std::string> lines;
        for (int j = in.byte() % 4; j > 0; --j)
            lines.push_back(in.text(48));
        fakes::Service().listings.push_back(lines);
    }
    for (int i = in.byte() % 4; i > 0; --i)
        fakes::Service().createdLuns.push_back({in.text(36), in.s32()});
    fakes::Initiator().available = in.byte() < 230;
    for (const char* op :
         {"AddTargetPortal", "LoginTarget", "LogoffTarget", "DeleteiSCSIIQNFromiSCSIAdmDb"}) {
        for (int i = in.byte() % 6; i > 0; --i)
            fakes::Initiator().answers[op].push_back(in.flag());
    }
    // Unlike WriteText, this leaves *len as offered, and the terminator must fit within it.
    fakes::Initiator().getPhysicalDeviceHook = [&in](const std::string&, char* buf, size_t* len) {
        const bool ok = in.flag();
        if (*len > 0) {
            const std::string text = in.text(2048);
            const size_t n = text.size() < *len ? text.size() : *len;
            std::memcpy(buf, text.data(), n);
            if (in.flag() && n < *len)
                buf[n] = '\0';
        }
        return ok;
    };
}

}  // namespace

// The fakes are reset first because their state is global and would carry over from the previous
// input. Empty input is a complete run as well: an unmap of one record with a count of -2.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fakes::ResetAll();
    fuzz::FuzzInput in(data, size);
    const bool map = in.flag();
    const int records = 1 + in.byte() % 4;
    // Zero and negative counts too; never more than the records there are.
    const int asked = static_cast<int>(in.byte() % 7) - 2;
    // Asked runs from -2 to 4, so asking for 4 with 2 records gives 2.
    const short count = static_cast<short>(asked < records ? asked : records);
    ScriptWorld(in);

    std::vector<std::unique_ptr<HostileRecord>> owned;
    std::vector<KSSO::SnapInfo*> snaps;
    for (int i = 0; i < records; ++i) {
        owned.push_back(std::make_unique<HostileRecord>(in, "snap" + std::to_string(i)));
        // The remainder keeps its sign, so ids run from -59 to 59.
        owned.back()->engineId = static_cast<short>(in.s16() % 60);
        snaps.push_back(owned.back().get());
    }
    // The null sits just past the last record, and count never reaches it.
    snaps.push_back(nullptr);
    HostileOSUtil os(in);

    const int result =
        map ? ksso_mapSnaps(snaps.data(), count, &os) : ksso_unmapSnaps(snaps.data(), count, &os);
    FUZZ_REQUIRE(result == 0 || result == 1);
    static const std::set<int> kStatuses = {KSSO::SnapMapped,         KSSO::SnapMapRequested,
                                            KSSO::SnapDeviceFound,    KSSO::SnapDiscoverRequested,
                                            KSSO::SnapUnmapped,       KSSO::SnapUnmapRequested,
                                            KSSO::SnapDeviceReleased, KSSO::SnapReleaseRequested};
    // Records beyond count are checked as well.
    for (const auto& r : owned) {
        for (int s : r->statusWrites)
            FUZZ_REQUIRE(kStatuses.count(s) == 1);
    }
    // Compared once the request has returned, so an object still alive by then fails the run.
    FUZZ_REQUIRE(fakes::Service().clientsCreated == fakes::Service().clientsDestroyed);
    FUZZ_REQUIRE(fakes::Initiator().instancesCreated == fakes::Initiator().instancesDestroyed);
    FUZZ_REQUIRE(fakes::Config().platformInfosCreated == fakes::Config().platformInfosDestroyed);
    for (unsigned int ms : fakes::Sleeps())
        FUZZ_REQUIRE(ms == 30000);
    // At most five waits for each record's device and each record's log-off.
    FUZZ_REQUIRE(fakes::Sleeps().size() <= static_cast<size_t>(5 * records));
    return 0;
}
