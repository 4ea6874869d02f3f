/*
 * Offers tgtadm's operations as typed calls and refuses unfit requests before any connection is
 * opened. Each operation fills a Request through Make(), LunRequest() or AccountRequest() and
 * passes it to send(), which checks the port, the socket path and the request and then calls
 * exchange(). Arguments whose fault would no longer show in the finished Request, such as a
 * negative LUN, are refused earlier, in the operation itself. The members are set by the
 * constructor and the operations only read them. Refusals made here carry kNotSent, so a caller
 * can tell that tgtd saw nothing.
 */
#include "scsitarget/tgt/TgtdSocket.h"

#include <sys/un.h>

#include <cstdlib>
#include <new>

#include "scsitarget/core/Failure.h"
#include "scsitarget/tgt/TgtdConnection.h"

namespace ksso {
namespace scsitarget {

using namespace tgtdconn;
using tgtproto::Mode;
using tgtproto::Op;
using tgtproto::Request;

namespace {

// The request tgtadm would refuse to send, or tgtd would drop unanswered.
bool Sendable(const Request& r, TgtdResult& failure) {
    // The first rule broken supplies the reason, and `failure` is written only when the result is
    // false. The body limit counts the NUL that Encode() adds: 8191 characters pass, 8192 make
    // 8193 bytes and are refused.
    std::string why;
    // A target listing covers all targets and needs no tid. Account and connection requests are
    // not covered by this rule, so their methods check the tid themselves.
    const bool needsTid = r.mode == Mode::Device || (r.mode == Mode::Target && r.op != Op::Show);
    if (needsTid && r.tid <= 0)
        why = "its tid is " + std::to_string(r.tid) + ", and tgt's tids start at 1";
    else if (r.mode == Mode::Device && r.lun == tgtproto::kLunNotGiven)
        why = "it names no LUN";
    else if (r.body.find('\0') != std::string::npos)
        why = "it holds a NUL byte, which tgtadm's command line cannot carry";
    else if (r.body.size() + 1 > tgtproto::kMaxBodyBytes)
        why = "its text is " + std::to_string(r.body.size() + 1) +
              " bytes, and tgtd takes at most " + std::to_string(tgtproto::kMaxBodyBytes);
    if (why.empty())
        return true;
    failure = Failed(TgtdSocket::kNotSent,
                     Equivalent(r) + " was not sent: " + why + "; correct the request");
    return false;
}

// Fields not set here keep the Request defaults, among them the "iscsi" driver and no LUN. A tid
// of -1 stands for none.
Request Make(Mode mode, Op op, int tid, std::string body = "") {
    Request r;
    r.mode = mode;
    r.op = op;
    r.tid = tid;
    r.body = std::move(body);
    return r;
}

// Takes ready-made text for `what`, so it also serves callers that refuse an argument before a
// Request exists.
TgtdResult Unsendable(const std::string& what, const std::string& why) {
    return Failed(TgtdSocket::kNotSent, what + " was not sent: " + why + "; correct the request");
}

}  // namespace

// The port is always appended, 0 included: the base "/var/run/tgtd/socket" with port 0 gives
// "/var/run/tgtd/socket.0". Nothing is refused here; a bad port or an overlong path comes back as
// a result from send().
TgtdSocket::TgtdSocket(int controlPort, std::chrono::milliseconds limit, size_t answerCapBytes,
                       std::string socketBase)
    : controlPort_(controlPort),
      limit_(limit),
      answerCap_(answerCapBytes),
      path_(std::move(socketBase) + "." + std::to_string(controlPort)) {}

// As a default argument this runs at each construction, so a later change of the environment does
// not move an existing object to another socket.
std::string TgtdSocket::DefaultSocketBase() {
    const char* base = std::getenv("TGT_IPC_SOCKET");
    return base != nullptr ? base : "/var/run/tgtd/socket";
}

std::string TgtdSocket::controlName() const {
    const std::string port = controlPort_ == 0 ? "its default control port 0"
                                               : "control port " + std::to_string(controlPort_);
    return port + " (" + Shown(path_) + ")";
}

// The single way to exchange(), so its checks hold for requests built by outside callers as well
// as for those of the methods below.
TgtdResult TgtdSocket::send(const Request& request) const {
    if (controlPort_ < 0 || controlPort_ > 32767)
        return Unsendable(Equivalent(request), "the control port " + std::to_string(controlPort_) +
                                                   " is outside tgt's 0 to 32767");
    // The address needs room for a terminating NUL, hence >= and not >. On Linux sun_path has 108
    // bytes, so 107 characters is the longest path that fits.
    if (path_.size() >= sizeof(sockaddr_un::sun_path))
        return Unsendable(Equivalent(request), "the control socket path " + Shown(path_) +
                                                   " is longer than a socket address holds");
    TgtdResult failure;
    if (!Sendable(request, failure))
        return failure;
    // The buffer for the answer grows with the length tgtd gives, up to answerCap_. It is
    // allocated after the request was sent, so tgtd may have carried out the request even though
    // this failure is returned.
    try {
        return exchange(request);
    } catch (const std::bad_alloc&) {
        return Failed(kBrokenAnswer, Equivalent(request) +
                                         ": out of memory for tgtd's answer; free memory, then "
                                         "retry");
    }
}

TgtdResult TgtdSocket::showSystem() const {
    return send(Make(Mode::System, Op::Show, -1));
}

// Passes Sendable() without a tid because the operation is Show.
TgtdResult TgtdSocket::showTargets() const {
    return send(Make(Mode::Target, Op::Show, -1));
}

// The caller picks the tid; 0 or less is refused by Sendable().
TgtdResult TgtdSocket::newTarget(int tid, const std::string& name) const {
    return send(Make(Mode::Target, Op::New, tid, "targetname=" + name));
}

TgtdResult TgtdSocket::setOffline(int tid) const {
    return send(Make(Mode::Target, Op::Update, tid, "state=offline"));
}

TgtdResult TgtdSocket::deleteTarget(int tid, bool force) const {
    Request r = Make(Mode::Target, Op::Delete, tid);
    // The flag travels in the request header, not in the body text.
    r.force = force ? 1 : 0;
    return send(r);
}

namespace {
// tgtadm passes --params on as "targetOps PARAMS," (the comma ends the last one).
Request LunRequest(Op op, int tid, int lun, std::string body) {
    Request r = Make(Mode::Device, op, tid, std::move(body));
    // A LUN of -1 would turn into UINT64_MAX here, which is kLunNotGiven, so callers must refuse
    // negative numbers first.
    r.lun = static_cast<uint64_t>(lun);
    return r;
}
// Names the LUN as the caller gave it, which a finished Request could no longer show.
std::string NegativeLun(int tid, int lun) {
    return "tgtd request for LUN " + std::to_string(lun) + " of tid " + std::to_string(tid);
}
}  // namespace

TgtdResult TgtdSocket::newLun(int tid, int lun, const std::string& path) const {
    if (lun < 0)
        return Unsendable(NegativeLun(tid, lun), "LUN numbers start at 0");
    return send(LunRequest(Op::New, tid, lun, "path=" + path));
}

TgtdResult TgtdSocket::setLunSerial(int tid, int lun, const std::string& serial) const {
    if (lun < 0)
        return Unsendable(NegativeLun(tid, lun), "LUN numbers start at 0");
    // One update sets both values. For the serial "A1" the body is "targetOps
    // scsi_sn=A1,scsi_id=A1,".
    return send(LunRequest(Op::Update, tid, lun,
                           "targetOps scsi_sn=" + serial + ",scsi_id=" + serial + ","));
}

// Sends scsi_id alone, so the request does not touch the serial number.
TgtdResult TgtdSocket::setLunId(int tid, int lun, const std::string& id) const {
    if (lun < 0)
        return Unsendable(NegativeLun(tid, lun), "LUN numbers start at 0");
    return send(LunRequest(Op::Update, tid, lun, "targetOps scsi_id=" + id + ","));
}

TgtdResult TgtdSocket::deleteLun(int tid, int lun) const {
    if (lun < 0)
        return Unsendable(NegativeLun(tid, lun), "LUN numbers start at 0");
    // With an empty body the target and LUN are given by the header fields alone.
    return send(LunRequest(Op::Delete, tid, lun, ""));
}

TgtdResult TgtdSocket::bind(int tid, const std::string& initiator) const {
    return send(Make(Mode::Target, Op::Bind, tid, "initiator-name=" + initiator));
}

TgtdResult TgtdSocket::unbind(int tid, const std::string& initiator) const {
    return send(Make(Mode::Target, Op::Unbind, tid, "initiator-name=" + initiator));
}

// An address goes under a key of its own; unbind() sends "initiator-name" instead.
TgtdResult TgtdSocket::unbindAddress(int tid, const std::string& address) const {
    return send(Make(Mode::Target, Op::Unbind, tid, "initiator-address=" + address));
}

TgtdResult TgtdSocket::dropConnection(int tid, long long session, int connection) const {
    // Checked before the casts below, which would turn -1 into the largest unsigned id and so name
    // some other connection. Session and connection 0 are accepted.
    if (tid < 0 || session < 0 || connection < 0)
        return Unsendable("tgtd request to drop connection " + std::to_string(connection) +
                              " of session " + std::to_string(session) + " of tid " +
                              std::to_string(tid),
                          "tids, session and connection ids are 0 or more");
    Request r = Make(Mode::Connection, Op::Delete, tid);
    r.sid = static_cast<uint64_t>(session);
    r.cid = static_cast<uint32_t>(connection);
    return send(r);
}

namespace {
// Takes only the user name, so the password cannot reach a message built from this.
std::string AccountWhat(const std::string& op, const std::string& user) {
    return "tgtd request to " + op + " account " + Shown(user);
}
// An empty result means the name may be sent. The comma matters because it separates the key=value
// pairs of the body.
std::string UserProblem(const std::string& user) {
    if (user.empty())
        return "the user name is empty";
    if (user.find(',') != std::string::npos)
        return "the user name holds a comma, where tgtd would cut it";
    return "";
}
// The role is sent in the header, so the body is the same "user=NAME" for an incoming and an
// outgoing account.
Request AccountRequest(Op op, int tid, const std::string& user, bool outgoing) {
    Request r = Make(Mode::Account, op, tid, "user=" + user);
    r.accountDirection = outgoing ? tgtproto::kAccountOutgoing : tgtproto::kAccountIncoming;
    return r;
}
}  // namespace

TgtdResult TgtdSocket::showAccounts() const {
    return send(Make(Mode::Account, Op::Show, -1));
}

TgtdResult TgtdSocket::newAccount(const std::string& user, const std::string& password) const {
    if (const std::string why = UserProblem(user); !why.empty())
        return Unsendable(AccountWhat("add", user), why);
    if (password.empty())
        return Unsendable(AccountWhat("add", user),
                          "its password is empty, which anyone could answer with");
    // The password must stay last, since tgtd takes everything after "password=" for it. A
    // password "a,b" therefore arrives whole, while a key placed behind it would become part of
    // it.
    return send(Make(Mode::Account, Op::New, -1, "user=" + user + ",password=" + password));
}

TgtdResult TgtdSocket::deleteAccount(const std::string& user) const {
    if (const std::string why = UserProblem(user); !why.empty())
        return Unsendable(AccountWhat("delete", user), why);
    // Names no target: the account is removed from tgtd's list as a whole, whereas unbindAccount()
    // acts on one target.
    return send(Make(Mode::Account, Op::Delete, -1, "user=" + user));
}

TgtdResult TgtdSocket::bindAccount(int tid, const std::string& user, bool outgoing) const {
    std::string why = UserProblem(user);
    // Sendable() does not look at the tid of account requests, so without this a tid of 0 would be
    // sent. A bad user name is reported first.
    if (why.empty() && tid < 1)
        why = "its tid is " + std::to_string(tid) + ", and tgt's tids start at 1";
    if (!why.empty())
        return Unsendable(AccountWhat("bind", user), why);
    return send(AccountRequest(Op::Bind, tid, user, outgoing));
}

// Applies the same checks as bindAccount(). `outgoing` defaults to false, so a caller that means
// the outgoing account must say so here too.
TgtdResult TgtdSocket::unbindAccount(int tid, const std::string& user, bool outgoing) const {
    std::string why = UserProblem(user);
    if (why.empty() && tid < 1)
        why = "its tid is " + std::to_string(tid) + ", and tgt's tids start at 1";
    if (!why.empty())
        return Unsendable(AccountWhat("unbind", user), why);
    return send(AccountRequest(Op::Unbind, tid, user, outgoing));
}

}  // namespace scsitarget
}  // namespace ksso
