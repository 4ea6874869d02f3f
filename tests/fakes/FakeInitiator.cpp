// The fake initiator library: GetInstance and KsISCSILinuxRedhat answer from
// the scripted FakeInitiator.
#include "FakeInitiator.h"

#include <cstring>

#include "Journal.h"
#include "KsISCSI.h"

namespace fakes {

// Plays the iSCSI initiator library from one process-wide script. The library's methods go through
// Answer, which records the call, writes it to the journal and takes the next scripted result;
// GetPhysicalDevice then also fills the caller's buffer. Tests set the script and read the calls
// through the same object, which keeps its state until someone resets it. Guards nest on one
// thread, since GetPhysicalDevice and GetInstance hold one while calling code that takes another.
FakeInitiator& Initiator() {
    static FakeInitiator initiator;
    return initiator;
}

// Replaces whatever was queued for op. With n = 2 the next two calls answer false and the third
// finds the queue empty and answers true; n = 0 just clears the script.
void FakeInitiator::failFirst(const std::string& op, int n) {
    fakes::CallGuard guard;
    auto& q = answers[op];
    q.clear();
    for (int i = 0; i < n; ++i)
        q.push_back(false);
}

std::vector<std::string> FakeInitiator::ops() const {
    fakes::CallGuard guard;
    std::vector<std::string> out;
    for (const InitiatorCall& c : calls)
        out.push_back(c.op);
    return out;
}

}  // namespace fakes

using fakes::Initiator;

namespace {
// The call is recorded before its result is chosen, so refused calls appear in calls and the
// journal too.
bool Answer(const std::string& op, const std::string& a, const std::string& b, size_t len = 0) {
    fakes::CallGuard guard;
    auto& ini = Initiator();
    ini.calls.push_back({op, a, b, len});
    fakes::Record("ini." + op + "(" + a + "," + b + ")");
    auto& q = ini.answers[op];
    if (q.empty())
        return true;
    bool r = q.front();
    q.pop_front();
    return r;
}
}  // namespace

struct KsISCSILinuxRedhat::Impl {};

KsISCSILinuxRedhat::KsISCSILinuxRedhat() : impl_(new Impl) {
    fakes::CallGuard guard;
    ++Initiator().instancesCreated;
    fakes::Record("ini.new");
}

KsISCSILinuxRedhat::~KsISCSILinuxRedhat() {
    fakes::CallGuard guard;
    ++Initiator().instancesDestroyed;
    fakes::Record("ini.delete");
}

bool KsISCSILinuxRedhat::AddTargetPortal(const std::string& portal) {
    return Answer("AddTargetPortal", portal, "");
}

bool KsISCSILinuxRedhat::LoginTarget(const std::string& portal, const std::string& iqn) {
    return Answer("LoginTarget", portal, iqn);
}

bool KsISCSILinuxRedhat::LogoffTarget(const std::string& host, const std::string& iqn) {
    return Answer("LogoffTarget", host, iqn);
}

bool KsISCSILinuxRedhat::GetPhysicalDevice(const std::string& iqn, char* buf, size_t* len) {
    fakes::CallGuard guard;
    // Runs before the hook is looked at, so a hooked call is still recorded with its entry length
    // and still uses up a scripted answer, which the hook then overrides.
    bool ok = Answer("GetPhysicalDevice", iqn, "", *len);
    auto& ini = Initiator();
    if (ini.getPhysicalDeviceHook)
        return ini.getPhysicalDeviceHook(iqn, buf, len);
    if (!ok)
        return false;
    auto it = ini.devices.find(iqn);
    const std::string& dev = it != ini.devices.end() ? it->second : ini.defaultDevice;
    // On entry len is the buffer's capacity, and the terminating null must fit: /dev/sdb has 8
    // characters and needs 9. On return len is 8, without the null; a refusal leaves buffer and
    // length untouched.
    if (dev.size() + 1 > *len)
        return false;
    std::memcpy(buf, dev.c_str(), dev.size() + 1);
    *len = dev.size();
    return true;
}

void KsISCSILinuxRedhat::ExpectLun(const std::string& iqn, int lun, const std::string& serial) {
    // LUN 3 with serial SN3 is recorded as 3|SN3. The answer is dropped, as the method returns
    // nothing.
    Answer("ExpectLun", iqn, std::to_string(lun) + "|" + serial);
}

bool KsISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb(std::string host, std::string iqn) {
    return Answer("DeleteiSCSIIQNFromiSCSIAdmDb", host, iqn);
}

KsISCSI* GetInstance() {
    fakes::CallGuard guard;
    fakes::Record("ini.GetInstance");
    if (!Initiator().available)
        return nullptr;
    // The caller owns the object; deleting it is what raises instancesDestroyed.
    return new KsISCSILinuxRedhat();
}
