/*
 * Turns each operation on a running tgtd into a request that travels one of two ways: over the
 * daemon's control socket when socket_ is set, or by running the tgtadm program. chooseTransport
 * and speakDirectly settle which, and later calls follow that choice. Each public operation hands
 * request() both spellings of the same thing, a call on the socket and a tgtadm argument list, and
 * gets back tgt's text or a TgtadmError. Listings come back as text either way, so the parsers
 * here do not depend on the transport.
 */
#include "scsitarget/tgt/Tgtadm.h"

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "config/ChapSecrets.h"
#include "os/RunReport.h"

namespace ksso {
namespace scsitarget {
namespace {

// Blank lines inside the text are kept as empty strings, while a closing newline adds none:
// "a\n\nb\n" gives "a", "" and "b". Callers have to cope with empty entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then lands past the end
        // and stops the loop.
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// tgtadm's message without its "tgtadm: " prefixes, one line.
std::string Words(const std::string& err) {
    std::string words;
    for (std::string& line : Lines(err)) {
        const std::string prefix = "tgtadm: ";
        if (line.compare(0, prefix.size(), prefix) == 0)
            line = line.substr(prefix.size());
        // Trimmed before the emptiness test, so that a line holding just the prefix or a carriage
        // return leaves no stray "; " in the result.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (line.empty())
            continue;
        if (!words.empty())
            words += "; ";
        words += line;
    }
    return words;
}

// Sorts refusals by tgt's English wording, since the answer's own number is not looked at here.
// The first match wins, and wording not listed becomes kTgtRefused. Both transports use this
// function, which lets callers such as IsNotFound test one code whichever way the request went.
int CodeForRefusal(const std::string& words) {
    if (words.find("already exists") != std::string::npos)
        return kExists;
    if (words.find("still active") != std::string::npos)
        return kBusy;
    if (words.find("can't find") != std::string::npos ||
        words.find("does not exist") != std::string::npos)
        return kNotFound;
    return kTgtRefused;
}

// For messages and the log only. Nothing is quoted, so the result must not be run as a command;
// run() passes its arguments as a list.
std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) {
        if (!s.empty())
            s += ' ';
        s += a;
    }
    return s;
}

}  // namespace

Tgtadm::Tgtadm(std::string program, int controlPort, std::chrono::milliseconds timeout,
               size_t listingCapBytes, std::shared_ptr<const os::PlatformLog> log)
    : program_(std::move(program)),
      controlPort_(controlPort),
      timeout_(timeout),
      listingCap_(listingCapBytes),
      log_(std::move(log)) {}

// Runs the program once and returns its standard output, or throws. The secrets are there solely
// to be blotted out of log lines and error texts; they do not change what is run.
std::string Tgtadm::run(const std::vector<std::string>& args, size_t outputCap,
                        const std::vector<std::string>& secrets) {
    std::vector<std::string> argv{program_};
    // Port 0 leaves -C out, so tgtadm falls back on its own default control port.
    if (controlPort_ != 0) {
        argv.push_back("-C");
        argv.push_back(std::to_string(controlPort_));
    }
    argv.push_back("--lld");
    argv.push_back("iscsi");
    argv.insert(argv.end(), args.begin(), args.end());
    os::RunOptions options;
    options.timeout = timeout_;
    options.maxOutputBytes = outputCap;
    std::function<void(const std::string&)> report;
    // The report stays empty unless debug logging is wanted. Each line passes through
    // RedactSecrets before it reaches the log, because a reported command line can carry a
    // password.
    if (log_ && log_->wants(os::LogLevel::Debug))
        report = [&](const std::string& line) {
            log_->debug(config::RedactSecrets(line, secrets));
        };
    os::RunResult r = os::RunAndReport(argv, options, report);
    const std::string what = "tgtadm " + config::RedactSecrets(Joined(args), secrets);
    // This shares kNotFound with a target or LUN that tgt does not know, so the code alone is not
    // enough: a caller that means the latter must also check that the kind is Refused.
    if (!r.started)
        throw TgtadmError(TgtadmError::CannotRun, kNotFound,
                          "cannot run tgtadm " + Shown(program_) + ": " + r.error, "");
    // A killed tgtadm may already have delivered its request, so the error must not be read as
    // "not done"; look at tgt's state before relying on either outcome.
    if (r.timedOut)
        throw TgtadmError(TgtadmError::TimedOut, kTimedOut,
                          what + " did not finish within " + std::to_string(timeout_.count()) +
                              " ms and was killed; whether tgt carried it out is unknown",
                          "");
    // Tested before r.ok(): a cut listing can come with exit code 0, and parsing it would make
    // targets past the cut look as if they did not exist.
    if (r.truncated)
        throw TgtadmError(TgtadmError::Unexpected, kIoError,
                          "the output of " + what + " exceeded " + std::to_string(outputCap) +
                              " bytes and was cut, so nothing was done on it; check that " +
                              Shown(program_) +
                              " is tgt's tgtadm and, if tgt holds that many targets, delete "
                              "those no longer needed; then retry",
                          "");
    if (r.ok())
        return r.out;
    // The explanation is taken from standard error, or from standard output when that is empty. It
    // is redacted too, since the program may repeat its arguments in a complaint.
    const std::string words = config::RedactSecrets(Words(r.err.empty() ? r.out : r.err), secrets);
    if (r.exitCode == 107) {
        std::string text = "tgtd does not answer";
        if (controlPort_ != 0)
            text += " on control port " + std::to_string(controlPort_);
        if (!words.empty())
            text += " (" + words + ")";
        throw TgtadmError(TgtadmError::NotAnswering, kServiceDown, text, words);
    }
    if (r.signal != 0)
        throw TgtadmError(TgtadmError::Unexpected, kIoError,
                          what + " died of signal " + std::to_string(r.signal), words);
    // Only this exit code counts as tgt's own refusal, and only here does the wording choose the
    // error code. Other failures end as Unexpected below, so they are not mistaken for an answer
    // about the target.
    if (r.exitCode == 22)
        throw TgtadmError(TgtadmError::Refused, CodeForRefusal(words),
                          what + ": tgt refused: " + words, words);
    throw TgtadmError(TgtadmError::Unexpected, kIoError,
                      what + " failed with exit code " + std::to_string(r.exitCode) + ": " + words,
                      words);
}

// Asks the daemon for its release through a trial socket and keeps that socket only on an exact
// match with kTestedVersion. A different or unknown release leads to the program instead. The
// returned sentence states the choice and its reason.
std::string Tgtadm::chooseTransport() {
    auto socket = std::make_unique<TgtdSocket>(controlPort_, timeout_, listingCap_);
    const TgtdSocket::Version v = socket->runningVersion();
    if (v.version == TgtdSocket::kTestedVersion) {
        // The local pointer is empty after this move, which is why the path below is read through
        // socket_.
        socket_ = std::move(socket);
        return "speaking to tgtd " + v.version + " through its control socket " +
               Shown(socket_->path());
    }
    // Drops a socket kept from an earlier choice; otherwise request() would go on speaking
    // directly to a daemon of another release.
    socket_.reset();
    return "running " + Shown(program_) + " for every request: " +
           (v.version.empty() ? "the running tgtd's release is not known (" + v.why + ")"
                              : "the running tgtd is " + v.version) +
           ", and only " + TgtdSocket::kTestedVersion + " is spoken to directly";
}

// Takes the socket without asking for the release, so the caller must already know that the daemon
// runs kTestedVersion. chooseTransport is the one that checks.
std::string Tgtadm::speakDirectly() {
    socket_ = std::make_unique<TgtdSocket>(controlPort_, timeout_, listingCap_);
    return "speaking to tgtd " + std::string(TgtdSocket::kTestedVersion) +
           " through its control socket " + Shown(socket_->path()) +
           " (the release that daemon was found to be)";
}

// Gives a socket result the same outcome run() gives a program result: text on success, else a
// TgtadmError with matching kind and code. The args were not run; they only name the request in
// the log and in errors.
std::string Tgtadm::answer(const TgtdResult& r, const std::vector<std::string>& args,
                           const std::vector<std::string>& secrets) {
    const std::string what = "tgtadm " + config::RedactSecrets(Joined(args), secrets);
    if (log_ && log_->wants(os::LogLevel::Debug))
        log_->debug("sent to tgtd: " + what + " (answer " + std::to_string(r.code) +
                    (r.ok() ? "" : ": " + r.words) + ")");
    if (r.ok())
        return r.text;
    // A positive code is tgt's refusal and is worded as in run(). The cases below are for failures
    // of the exchange itself.
    if (r.code > 0)
        throw TgtadmError(TgtadmError::Refused, CodeForRefusal(r.words),
                          what + ": tgt refused: " + r.words, r.words);
    switch (r.code) {
        case TgtdSocket::kNotAnswering:
            throw TgtadmError(TgtadmError::NotAnswering, kServiceDown, r.words, r.words);
        case TgtdSocket::kTimedOut:
            throw TgtadmError(TgtadmError::TimedOut, kTimedOut,
                              r.words + "; whether tgt carried it out is unknown", "");
        // Unlike the timeout above, this leaves no doubt about whether tgt acted, so the message
        // carries no such warning.
        case TgtdSocket::kNotSent:
            throw TgtadmError(TgtadmError::Unexpected, kInvalidRequest, r.words, "");
        default:
            throw TgtadmError(TgtadmError::Unexpected, kIoError, r.words, "");
    }
}

// The single point where the transport is picked. `direct` and `args` must describe the same
// operation, because just one of them is carried out. outputCap bounds the program's output alone;
// the socket was given its cap when it was made.
std::string Tgtadm::request(const Direct& direct, const std::vector<std::string>& args,
                            size_t outputCap, const std::vector<std::string>& secrets) {
    if (socket_)
        return answer(direct(*socket_), args, secrets);
    return run(args, outputCap, secrets);
}

// Uses the listing cap because this output grows with the number of targets, LUNs and sessions.
std::vector<ShownTarget> Tgtadm::showTargets() {
    return ParseShowTargets(request([](const TgtdSocket& s) { return s.showTargets(); },
                                    {"--op", "show", "--mode", "target"}, listingCap_));
}

void Tgtadm::newTarget(int tid, const std::string& name) {
    request([&](const TgtdSocket& s) { return s.newTarget(tid, name); },
            {"--op", "new", "--mode", "target", "--tid", std::to_string(tid), "-T", name});
}

void Tgtadm::setOffline(int tid) {
    request([&](const TgtdSocket& s) { return s.setOffline(tid); },
            {"--op", "update", "--mode", "target", "--tid", std::to_string(tid), "-n", "state",
             "-v", "offline"});
}

// The `true` given to the socket is the counterpart of --force; the two must stay in step, or the
// outcome would depend on the transport.
void Tgtadm::deleteTarget(int tid) {
    request([&](const TgtdSocket& s) { return s.deleteTarget(tid, true); },
            {"--op", "delete", "--force", "--mode", "target", "--tid", std::to_string(tid)});
}

void Tgtadm::newLun(int tid, int lun, const std::string& path) {
    request([&](const TgtdSocket& s) { return s.newLun(tid, lun, path); },
            {"--op", "new", "--mode", "logicalunit", "--tid", std::to_string(tid), "--lun",
             std::to_string(lun), "-b", path});
}

// Both the serial and the device id: tgt's defaults repeat across targets.
void Tgtadm::setLunSerial(int tid, int lun, const std::string& serial) {
    // Both values go in one request: serial "A1" is sent as "scsi_sn=A1,scsi_id=A1". A device id
    // set earlier by setLunId is therefore overwritten.
    request([&](const TgtdSocket& s) { return s.setLunSerial(tid, lun, serial); },
            {"--op", "update", "--mode", "logicalunit", "--tid", std::to_string(tid), "--lun",
             std::to_string(lun), "--params", "scsi_sn=" + serial + ",scsi_id=" + serial});
}

// The serial stays as it is.
void Tgtadm::setLunId(int tid, int lun, const std::string& id) {
    request([&](const TgtdSocket& s) { return s.setLunId(tid, lun, id); },
            {"--op", "update", "--mode", "logicalunit", "--tid", std::to_string(tid), "--lun",
             std::to_string(lun), "--params", "scsi_id=" + id});
}

void Tgtadm::deleteLun(int tid, int lun) {
    request([&](const TgtdSocket& s) { return s.deleteLun(tid, lun); },
            {"--op", "delete", "--mode", "logicalunit", "--tid", std::to_string(tid), "--lun",
             std::to_string(lun)});
}

// Admits by initiator name (-Q). With CHAP the accounts have to be bound first, as
// TgtBackend::grant does, or the name alone would let the initiator in for a moment.
void Tgtadm::bind(int tid, const std::string& initiator) {
    request([&](const TgtdSocket& s) { return s.bind(tid, initiator); },
            {"--op", "bind", "--mode", "target", "--tid", std::to_string(tid), "-Q", initiator});
}

// Takes away the name only. An address entry that also admits the initiator stays until
// unbindAddress removes it.
void Tgtadm::unbind(int tid, const std::string& initiator) {
    request([&](const TgtdSocket& s) { return s.unbind(tid, initiator); },
            {"--op", "unbind", "--mode", "target", "--tid", std::to_string(tid), "-Q", initiator});
}

void Tgtadm::unbindAddress(int tid, const std::string& address) {
    request([&](const TgtdSocket& s) { return s.unbindAddress(tid, address); },
            {"--op", "unbind", "--mode", "target", "--tid", std::to_string(tid), "-I", address});
}

// Ends one connection, not the whole session: a session with several connections needs a call for
// each, with the ids that showSessions reports.
void Tgtadm::dropConnection(int tid, long long session, int connection) {
    request([&](const TgtdSocket& s) { return s.dropConnection(tid, session, connection); },
            {"--op", "delete", "--mode", "conn", "--tid", std::to_string(tid), "--sid",
             std::to_string(session), "--cid", std::to_string(connection)});
}

std::vector<std::string> Tgtadm::showAccounts() {
    const std::string text = request([](const TgtdSocket& s) { return s.showAccounts(); },
                                     {"--op", "show", "--mode", "account"});
    // "Account list:", then one user name a line, indented.
    std::vector<std::string> users;
    for (std::string& line : Lines(text)) {
        // The heading starts in the first column and user names are indented, so the leading space
        // is what tells them apart.
        if (line.empty() || line[0] != ' ')
            continue;
        // On a line of spaces alone the search finds nothing and the whole line is erased, hence
        // the second test for emptiness.
        line.erase(0, line.find_first_not_of(' '));
        if (!line.empty())
            users.push_back(line);
    }
    return users;
}

void Tgtadm::newAccount(const std::string& user, const std::string& password) {
    // Only the program would put the password on a command line, so the check is skipped when the
    // socket is in use. It is made anew on each call and before anything is run, so a remount of
    // /proc counts from the next call on.
    if (!socket_) {
        const os::ProcVisibility proc = os::CheckProcVisibility(mountInfo_);
        if (!proc.hidden)
            throw TgtadmError(
                TgtadmError::Unexpected, kInvalidRequest,
                "adding the CHAP account " + Shown(user) + " to tgtd was refused: through " +
                    Shown(program_) +
                    " its secret would be on a command line, which every local user can read "
                    "while " +
                    proc.why +
                    "; nothing was run. Mount /proc so that users see only their own processes "
                    "(mount -o remount,hidepid=invisible /proc, and the same option on the proc "
                    "line of /etc/fstab), or run the tgtd release " +
                    TgtdSocket::kTestedVersion +
                    ", whose control socket is spoken to directly (sTgtTransport = auto)",
                "");
    }
    // The cap is spelt out just to reach the last parameter, which has the password blotted out of
    // the log and of error texts.
    request([&](const TgtdSocket& s) { return s.newAccount(user, password); },
            {"--op", "new", "--mode", "account", "--user", user, "--password", password},
            kReplyCapBytes, {password});
}

void Tgtadm::deleteAccount(const std::string& user) {
    request([&](const TgtdSocket& s) { return s.deleteAccount(user); },
            {"--op", "delete", "--mode", "account", "--user", user});
}

// With `outgoing` the account is the one the target proves itself with to the initiator (mutual
// CHAP); without it, one that initiators log in with.
void Tgtadm::bindAccount(int tid, const std::string& user, bool outgoing) {
    std::vector<std::string> args{
        "--op", "bind", "--mode", "account", "--tid", std::to_string(tid), "--user", user};
    if (outgoing)
        args.push_back("--outgoing");
    request([&](const TgtdSocket& s) { return s.bindAccount(tid, user, outgoing); }, args);
}

void Tgtadm::unbindAccount(int tid, const std::string& user, bool outgoing) {
    std::vector<std::string> args{
        "--op", "unbind", "--mode", "account", "--tid", std::to_string(tid), "--user", user};
    if (outgoing)
        args.push_back("--outgoing");
    request([&](const TgtdSocket& s) { return s.unbindAccount(tid, user, outgoing); }, args);
}

// "Target N: NAME", and under "    Account information:" one user a line at
// indent 8, the outgoing one followed by " (outgoing)".
std::vector<Tgtadm::BoundAccounts> Tgtadm::showBoundAccounts() {
    // Reads the same listing as showTargets but picks out the accounts itself. Indentation drives
    // the parse: column 0 opens a target, column 4 a section, and column 8 holds a section's
    // entries. A target without accounts still gets an entry, with both fields empty.
    const std::string text = request([](const TgtdSocket& s) { return s.showTargets(); },
                                     {"--op", "show", "--mode", "target"}, listingCap_);
    std::vector<BoundAccounts> all;
    bool inAccounts = false;
    for (const std::string& line : Lines(text)) {
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos)
            continue;
        const std::string content = line.substr(indent);
        if (indent == 0) {
            inAccounts = false;
            if (content.compare(0, 7, "Target ") != 0)
                continue;
            // Looks for a colon followed by a space, so colons inside an iSCSI name do not cut it:
            // "Target 3: iqn.2001-04.com.example:disk" gives tid 3 and the full name.
            const size_t colon = content.find(": ");
            if (colon == std::string::npos)
                continue;
            BoundAccounts b;
            b.tid = std::atoi(content.c_str() + 7);
            b.name = content.substr(colon + 2);
            all.push_back(b);
        } else if (indent == 4) {
            // Any other heading at this level switches the flag off again, which keeps LUN,
            // session and ACL entries at the same indent out of the account lists.
            inAccounts = content == "Account information:";
        } else if (indent == 8 && inAccounts && !all.empty()) {
            const std::string suffix = " (outgoing)";
            // The size test keeps the subtraction from wrapping below zero. "joe (outgoing)" has
            // 14 characters and the suffix 11, so the first 3, "joe", are kept.
            if (content.size() > suffix.size() &&
                content.compare(content.size() - suffix.size(), suffix.size(), suffix) == 0)
                all.back().outgoing = content.substr(0, content.size() - suffix.size());
            else
                all.back().incoming.push_back(content);
        }
    }
    return all;
}

namespace {

// Builds the raw request for operations that go through the socket's general send(); fields not
// set here keep the defaults of tgtproto::Request.
tgtproto::Request TargetRequest(tgtproto::Mode mode, tgtproto::Op op, int tid, std::string body) {
    tgtproto::Request r;
    r.mode = mode;
    r.op = op;
    r.tid = tid;
    r.body = std::move(body);
    return r;
}

// "name=value" lines, as tgt shows a target's parameters.
std::optional<long long> Parameter(const std::string& text, const std::string& name) {
    // The key has to stand at the start of a line, so a longer name that merely ends in it does
    // not match. In "nop_interval=0\nnop_count=5\n" the newline before nop_count is at 14, the key
    // starts at 15 and its value at 25, giving 5.
    const std::string key = name + "=";
    size_t at = text.rfind("\n" + key);
    // The first line has no newline before it and is tested separately. npos is passed on as it
    // is, because adding 1 would wrap it to 0 and pass for a match.
    at = text.compare(0, key.size(), key) == 0 ? 0 : (at == std::string::npos ? at : at + 1);
    if (at == std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const char* start = text.c_str() + at + key.size();
    // strtoll sets errno on overflow but does not clear it on success, so an old value would spoil
    // the test below.
    errno = 0;
    const long long v = std::strtoll(start, &end, 10);
    // Accepts a number only if it fills the line to its end: "5" passes, while "5s", no digits or
    // an overflow count as no value.
    if (end == start || errno != 0 || (*end != '\n' && *end != '\0'))
        return std::nullopt;
    return v;
}

}  // namespace

std::optional<long long> Tgtadm::idleNopCount(int tid) {
    const std::string text = request(
        [&](const TgtdSocket& s) {
            return s.send(TargetRequest(tgtproto::Mode::Target, tgtproto::Op::Show, tid, ""));
        },
        {"--op", "show", "--mode", "target", "--tid", std::to_string(tid)});
    // The count is returned only while the interval is 0. An empty result can mean a non-zero
    // interval or a parameter that is absent or unreadable, and the caller cannot tell which.
    const std::optional<long long> interval = Parameter(text, "nop_interval");
    if (!interval || *interval != 0)
        return std::nullopt;
    return Parameter(text, "nop_count");
}

// The socket takes name and value as one "nop_count=5" body, while the program wants them apart,
// as -n and -v.
void Tgtadm::setNopCount(int tid, long long count) {
    const std::string value = std::to_string(count);
    request(
        [&](const TgtdSocket& s) {
            return s.send(TargetRequest(tgtproto::Mode::Target, tgtproto::Op::Update, tid,
                                        "nop_count=" + value));
        },
        {"--op", "update", "--mode", "target", "--tid", std::to_string(tid), "-n", "nop_count",
         "-v", value});
}

// Session: S / Connection: C / Initiator: NAME / IP Address: A, indented.
std::vector<ShownNexus> Tgtadm::showSessions(int tid) {
    const std::string text = request(
        [&](const TgtdSocket& s) {
            return s.send(TargetRequest(tgtproto::Mode::Connection, tgtproto::Op::Show, tid, ""));
        },
        {"--op", "show", "--mode", "conn", "--tid", std::to_string(tid)});
    std::vector<ShownNexus> sessions;
    for (std::string& line : Lines(text)) {
        // Indentation is dropped, so lines are told apart by their key alone; those with other
        // keys, such as the IP address, fall through unused.
        line.erase(0, line.find_first_not_of(' '));
        auto value = [&](const char* key) -> std::optional<std::string> {
            const std::string k = key;
            if (line.compare(0, k.size(), k) != 0)
                return std::nullopt;
            return line.substr(k.size());
        };
        if (auto v = value("Session: ")) {
            ShownNexus n;
            n.id = std::atoll(v->c_str());
            // A repeated id directly after itself continues the same session: "Session: 5",
            // "Connection: 0", "Session: 5", "Connection: 1" gives one session with connections 0
            // and 1. Only the latest session is compared, so this relies on its lines standing
            // together.
            if (sessions.empty() || sessions.back().id != n.id)
                sessions.push_back(n);
        } else if (auto c = value("Connection: "); c && !sessions.empty()) {
            sessions.back().connections.push_back(std::atoi(c->c_str()));
        } else if (auto i = value("Initiator: "); i && !sessions.empty()) {
            sessions.back().initiator = *i;
        }
    }
    return sessions;
}

}  // namespace scsitarget
}  // namespace ksso
