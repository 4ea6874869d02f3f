// The fake KsScsiSrvClient: every call is recorded and answered from the
// scripted FakeService.
#include "FakeService.h"

#include "Journal.h"

namespace fakes {

FakeService& Service() {
    static FakeService service;
    return service;
}

// Replaces op's script with n successes and one failure. For n = 2 the third call fails with the
// given text, and the fourth succeeds again because the queue is then empty.
void FakeService::failCall(const std::string& op, int n, const std::string& text) {
    fakes::CallGuard guard;
    auto& q = answers[op];
    q.clear();
    for (int i = 0; i < n; ++i)
        q.push_back(CLmError::Success());
    q.push_back(CLmError(-5, text));
}

std::vector<ServiceCall> FakeService::callsOf(const std::string& op) const {
    fakes::CallGuard guard;
    std::vector<ServiceCall> out;
    for (const ServiceCall& c : calls) {
        if (c.op == op)
            out.push_back(c);
    }
    return out;
}

std::vector<std::string> FakeService::ops() const {
    fakes::CallGuard guard;
    std::vector<std::string> out;
    for (const ServiceCall& c : calls)
        out.push_back(c.op);
    return out;
}

}  // namespace fakes

using fakes::Service;
using fakes::ServiceCall;
using namespace KsScsiSrvClientRequest;

struct KsScsiSrvClient::Impl {};

namespace {

CLmError Answer(ServiceCall call) {
    fakes::CallGuard guard;
    auto& svc = Service();
    std::string entry = "svc." + call.op + "(" + call.targetIqn;
    if (call.op == "CreateLun")
        entry += "," + std::to_string(call.bstorType) + "," + call.props;
    if (call.op == "MapHost" || call.op == "UnmapHost" || call.op == "DeleteLun" ||
        call.op == "RemapLun2Host")
        entry += "," + std::to_string(call.lunNum);
    if (!call.initiatorIqn.empty())
        entry += "," + call.initiatorIqn;
    if (call.op == "RemapLun2Host")
        entry += "," + call.sourceIqn + "," + call.destIqn;
    // No leading comma here or for Initialize: neither sets targetIqn, so the entry has nothing
    // before these fields and reads "svc.ListLuns(command,args)".
    if (call.op == "ListLuns")
        entry += call.command + "," + call.args;
    if (call.op == "Initialize")
        entry += call.host + "," + call.serviceName + "," + std::to_string(call.serviceNumber);
    fakes::Record(entry + ")");
    svc.calls.push_back(call);
    auto& q = svc.answers[call.op];
    CLmError result = CLmError::Success();
    // The scripted answer is taken off even when a hook is set, so the queue keeps step with the
    // number of calls.
    if (!q.empty()) {
        result = q.front();
        q.pop_front();
    }
    // The hook overrides the script and runs with the fakes' lock held. The lock is recursive, so
    // the hook may use the fakes from the same thread, but it must not wait for another thread
    // that needs them.
    if (svc.hook)
        result = svc.hook(svc.calls.back());
    return result;
}

// Fills the fields every operation shares. The client pointer serves only to tell client objects
// apart; it may outlive the object, so compare it and do not dereference it.
ServiceCall Make(const char* op, const RequestHeader& h, const void* client) {
    ServiceCall c;
    c.op = op;
    c.header = h;
    c.client = client;
    return c;
}

}  // namespace

KsScsiSrvClient::KsScsiSrvClient() : impl_(new Impl) {
    fakes::CallGuard guard;
    ++Service().clientsCreated;
    fakes::Record("svc.new");
}

KsScsiSrvClient::~KsScsiSrvClient() {
    fakes::CallGuard guard;
    ++Service().clientsDestroyed;
    fakes::Record("svc.delete");
}

CLmError KsScsiSrvClient::Initialize(const std::string& host, const std::string& name,
                                     unsigned int number) {
    ServiceCall c = Make("Initialize", RequestHeader(), this);
    c.host = host;
    c.serviceName = name;
    c.serviceNumber = number;
    return Answer(c);
}

CLmError KsScsiSrvClient::StartScsiService(const StartServiceRequest& r) {
    return Answer(Make("StartScsiService", r.header, this));
}

CLmError KsScsiSrvClient::AddTarget(const CreateTargetRequest& r) {
    ServiceCall c = Make("AddTarget", r.header, this);
    c.targetIqn = r.targetIqn;
    c.alias = r.targetAlias;
    return Answer(c);
}

CLmError KsScsiSrvClient::DeleteTarget(const DeleteTargetRequest& r) {
    ServiceCall c = Make("DeleteTarget", r.header, this);
    c.targetIqn = r.targetIqn;
    return Answer(c);
}

CLmError KsScsiSrvClient::CreateLun(CreateLunRequest& r, std::string& serial, int& lunNum) {
    // Held over the whole method so that recording the call, counting the LUN and taking its
    // result form one step when several threads create LUNs.
    fakes::CallGuard guard;
    ServiceCall c = Make("CreateLun", r.header, this);
    c.targetIqn = r.targetIqn;
    c.bstorType = r.bstorType;
    c.props = r.sBstorProps;
    // The serial and number are both input and output. They are saved here because a successful
    // call overwrites them below.
    c.presetSerial = serial;
    c.presetLunNum = lunNum;
    CLmError e = Answer(c);
    // A failed creation leaves the caller's serial and number as they were, does not raise
    // lunsCreated, and keeps the next scripted LUN queued for a later call.
    if (e.IsError())
        return e;
    auto& svc = Service();
    // Raised for scripted results too, so default names follow the total: after one scripted LUN,
    // the next default is "SN2" with LUN 2.
    ++svc.lunsCreated;
    if (!svc.createdLuns.empty()) {
        serial = svc.createdLuns.front().first;
        lunNum = svc.createdLuns.front().second;
        svc.createdLuns.pop_front();
    } else {
        serial = "SN" + std::to_string(svc.lunsCreated);
        lunNum = svc.lunsCreated;
    }
    return e;
}

CLmError KsScsiSrvClient::DeleteLun(const DeleteLunRequest& r) {
    ServiceCall c = Make("DeleteLun", r.header, this);
    c.lunNum = r.lunNum;
    c.targetIqn = r.targetIqn;
    return Answer(c);
}

CLmError KsScsiSrvClient::MapHost(const MapHostRequest& r) {
    ServiceCall c = Make("MapHost", r.header, this);
    c.lunNum = r.lunNum;
    c.targetIqn = r.targetIqn;
    c.initiatorIqn = r.initiatorIqn;
    return Answer(c);
}

// Takes the same request type as MapHost; the recorded op is what tells the two apart.
CLmError KsScsiSrvClient::UnmapHost(const MapHostRequest& r) {
    ServiceCall c = Make("UnmapHost", r.header, this);
    c.lunNum = r.lunNum;
    c.targetIqn = r.targetIqn;
    c.initiatorIqn = r.initiatorIqn;
    return Answer(c);
}

CLmError KsScsiSrvClient::RemapLun2Host(const RemapHostRequest& r) {
    ServiceCall c = Make("RemapLun2Host", r.header, this);
    c.lunNum = r.lunNum;
    c.targetIqn = r.targetIqn;
    c.sourceIqn = r.sourceIqn;
    c.destIqn = r.destinationIqn;
    return Answer(c);
}

// Goes around Answer, so the hook is not consulted and nothing is stored in calls or the journal.
// Failures can still be scripted with failCall under the name "EndRequests".
CLmError KsScsiSrvClient::EndRequests() {
    fakes::CallGuard guard;
    auto& svc = Service();
    ++svc.requestsEnded;
    auto& q = svc.answers["EndRequests"];
    if (q.empty())
        return CLmError::Success();
    CLmError result = q.front();
    q.pop_front();
    return result;
}

CLmError KsScsiSrvClient::ListLuns(const std::string& command, const std::string& args,
                                   std::vector<std::string>& lines) {
    fakes::CallGuard guard;
    ServiceCall c = Make("ListLuns", RequestHeader(), this);
    c.command = command;
    c.args = args;
    CLmError e = Answer(c);
    // On failure the caller's lines stay unchanged and the queued listing waits for the next
    // successful call.
    if (e.IsError())
        return e;
    auto& svc = Service();
    // With no listing queued, lines keeps what the caller passed in; it is not cleared.
    if (!svc.listings.empty()) {
        lines = svc.listings.front();
        svc.listings.pop_front();
    }
    return e;
}
