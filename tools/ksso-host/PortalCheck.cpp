// Whether mount hosts find the target service where this host's client
// record sends them: a record's iscsi_port (or the portal sTgtdCommand
// launches tgtd on) where tgtd does not listen fails every later login, on
// the mount host and far from the cause.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

#include "Checks.h"
#include "os/ProcessRunner.h"
#include "scsitarget/core/Failure.h"

namespace ksso {
namespace harness {
namespace {

// The port used when sTgtdCommand names no portal and when no client record gives one.
constexpr int kIscsiPort = 3260;

struct Portal {
    std::string address;  // without brackets; empty or a wildcard: every address
    int port = 0;
};

// An address with a colon in it is IPv6 and gets its brackets back, so that the port stays
// readable: "::1" and 3260 become "[::1]:3260".
std::string Text(const Portal& p) {
    return (p.address.find(':') != std::string::npos ? "[" + p.address + "]" : p.address) + ":" +
           std::to_string(p.port);
}

// "ADDRESS:PORT", "[IPv6]:PORT", with tgt's ",TPGT" after it or not.
std::optional<Portal> ParsePortal(std::string text) {
    // Without a comma find returns npos and substr keeps the whole text.
    text = text.substr(0, text.find(','));
    // The last colon splits off the port because an IPv6 address has colons of its own:
    // "[::1]:3260,1" becomes address "::1" and port 3260. A text with no colon, or with nothing
    // after it, is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        return std::nullopt;
    Portal p;
    p.address = text.substr(0, colon);
    if (p.address.size() >= 2 && p.address.front() == '[' && p.address.back() == ']')
        p.address = p.address.substr(1, p.address.size() - 2);
    const std::string port = text.substr(colon + 1);
    // Digits only, and at most five of them, so stoi below can neither throw nor overflow.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)
        return std::nullopt;
    p.port = std::stoi(port);
    return p;
}

bool IsWildcard(const std::string& address) {
    return address.empty() || address == "0.0.0.0" || address == "::";
}

// inet_pton only parses and looks nothing up, so a host name simply gives false. The buffer has
// room for the larger, IPv6 form.
bool IsNumeric(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Whether a login to host:port reaches one of `portals`.
bool Serves(const std::vector<Portal>& portals, const std::string& host, int port) {
    // The port must match in every case. The address decides only when the portal has a specific
    // one and the host is numeric; a host name is not resolved, so its port alone counts. An empty
    // host is not numeric either, which callers use to ask about the port only.
    return std::any_of(portals.begin(), portals.end(), [&](const Portal& p) {
        return p.port == port && (IsWildcard(p.address) || !IsNumeric(host) || p.address == host);
    });
}

std::string List(const std::vector<Portal>& portals) {
    std::string text;
    for (const Portal& p : portals)
        text += (text.empty() ? "" : ", ") + Text(p);
    return text;
}

// tolower is defined only for unsigned char values and EOF, hence the lambda's parameter type.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The names and addresses by which a client record can mean this machine.
// Nothing is looked up on the network: a name counts when it is this host's
// own (or the [Platform] names of registry.ini), an address when one of this
// machine's interfaces has it.
class ThisHost {
public:
    explicit ThisHost(const config::IniFile& registry) {
        // The array starts zeroed and gethostname gets one byte less than its size, so the name is
        // terminated even if it was cut.
        char name[HOST_NAME_MAX + 1] = {};
        if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0')
            names_.push_back(Lower(name));
        for (const char* key : {"sPhysicalMachine", "sClientHostName"})
            if (auto v = registry.get("Platform", key); v && !v->empty())
                names_.push_back(Lower(*v));
        names_.push_back("localhost");
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) {
            for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
                // Stays empty for an interface entry of another family, which is then not
                // recorded.
                char text[INET6_ADDRSTRLEN] = {};
                // getifaddrs lists interfaces without an address with a null ifa_addr.
                if (a->ifa_addr == nullptr)
                    continue;
                if (a->ifa_addr->sa_family == AF_INET)
                    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr,
                                text, sizeof text);
                else if (a->ifa_addr->sa_family == AF_INET6)
                    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr,
                                text, sizeof text);
                if (text[0] != '\0')
                    addresses_.push_back(text);
            }
            ::freeifaddrs(list);
        }
    }

    // Numeric hosts are compared as text with the interface addresses, names in lower case with
    // names_. The IsNumeric test beside "127." keeps a name that merely begins that way out of the
    // loopback rule.
    bool named(const std::string& host) const {
        if (host.compare(0, 4, "127.") == 0 && IsNumeric(host))
            return true;  // all of 127.0.0.0/8 is this machine's
        if (IsNumeric(host))
            return std::find(addresses_.begin(), addresses_.end(), host) != addresses_.end() ||
                   host == "::1";
        const std::string h = Lower(host);
        const std::string shortName = h.substr(0, h.find('.'));
        // A short name matches a full one in either direction: "store1" fits "store1.lab" and the
        // reverse. Two full names must be equal, so "store1.lab" does not fit "store1.test".
        return std::any_of(names_.begin(), names_.end(), [&](const std::string& n) {
            return n == h || n == shortName || n.substr(0, n.find('.')) == h;
        });
    }

private:
    std::vector<std::string> names_;
    std::vector<std::string> addresses_;
};

// The portals tgtd listens on, from tgtadm; nullopt when it does not answer.
std::optional<std::vector<Portal>> TgtdPortals(const scsitarget::Settings& s, std::string& why) {
    std::vector<std::string> argv = {s.tgtadm};
    // A control port of 0 leaves the option out, so tgtadm uses its own default.
    if (s.controlPort != 0)
        argv.insert(argv.end(), {"-C", std::to_string(s.controlPort)});
    argv.insert(argv.end(), {"--lld", "iscsi", "--mode", "portal", "--op", "show"});
    os::RunOptions options;
    options.timeout = s.tgtadmTimeout;
    options.maxOutputBytes = 1 << 20;
    const os::RunResult r = os::RunProcess(argv, options);
    // Cut output counts as no answer, since a portal lost from the list would be reported as one
    // tgtd does not listen on.
    if (!r.ok() || r.truncated) {
        // The runner's own error comes first; otherwise the first line of stderr keeps the reason
        // on one line.
        why = r.error.empty() ? r.err.substr(0, r.err.find('\n')) : r.error;
        return std::nullopt;
    }
    std::vector<Portal> portals;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string head = "Portal: ";
        if (line.compare(0, head.size(), head) == 0)
            if (auto p = ParsePortal(line.substr(head.size())))
                portals.push_back(*p);
    }
    return portals;
}

// Where sTgtdCommand's tgtd listens: its "portal=" option, else tgt's
// default, every address on 3260.
std::vector<Portal> CommandPortals(const std::vector<std::string>& command) {
    std::vector<Portal> portals;
    for (const std::string& word : command) {
        // One word can hold several comma-separated options, so the search goes on after each hit.
        for (size_t at = word.find("portal="); at != std::string::npos;
             at = word.find("portal=", at + 1)) {
            // Only a whole option name counts: "portal=" must start the word or follow a comma,
            // not end a longer name.
            if (at != 0 && word[at - 1] != ',')
                continue;
            // Skips the 7 characters of "portal="; ParsePortal stops at the next comma, so options
            // after the portal do no harm.
            if (auto p = ParsePortal(word.substr(at + 7)))
                portals.push_back(*p);
        }
    }
    // Makes the result never empty; the empty address stands for every address.
    if (portals.empty())
        portals.push_back({"", kIscsiPort});
    return portals;
}

CheckLine Storage(Verdict verdict, const std::string& text) {
    return {Side::StorageHost, verdict, text};
}

struct HostRecord {
    std::string section;
    std::string where;  // "clients.ini line N"
    std::string host;
    int port = 0;
};

// This host's client records that give a port (0 or less gives none).
std::vector<HostRecord> RecordsOfThisHost(const config::IniFile& clients, const ThisHost& self) {
    std::vector<HostRecord> records;
    for (const auto& [section, body] : clients.sections()) {
        auto host = body.keys.find("hostname");
        auto port = body.keys.find("iscsi_port");
        // Both keys must be present before host is dereferenced for the name test, so the order of
        // these conditions matters.
        if (section.compare(0, 7, "client ") != 0 || host == body.keys.end() ||
            port == body.keys.end() || !self.named(host->second.text))
            continue;
        std::optional<long long> n = config::ParseNumber(port->second.text);
        // The range test comes before the cast, so the number fits an int and is a real TCP port.
        if (n && *n > 0 && *n <= 65535)
            records.push_back(
                {section, clients.at(port->second.line), host->second.text, static_cast<int>(*n)});
    }
    return records;
}

}  // namespace

// First settles where the target service listens, then holds this host's client records against
// that list. For tgtd the running daemon's answer comes first; the portals of sTgtdCommand stand
// in only when it does not answer. The settings are read and tgtadm only shows portals, so nothing
// is changed.
std::vector<CheckLine> CheckPortals(const scsitarget::Settings& settings,
                                    const config::IniFile& registry,
                                    const config::IniFile& clients) {
    std::vector<CheckLine> lines;
    const bool lio = settings.backend == "lio";
    std::string why;
    std::optional<std::vector<Portal>> listening;
    std::string listener;
    if (lio) {
        if (auto p = ParsePortal(settings.lioPortal))
            listening = std::vector<Portal>{*p};
        listener = "the kernel target (registry.ini [ScsiTarget] sLioPortal)";
    } else {
        listening = TgtdPortals(settings, why);
        listener = "tgtd";
        if (listening && !settings.tgtdCommand.empty()) {
            // The running tgtd and the configured command can differ, for example when tgtd was
            // started by other means. Login checks below still use the running one's portals.
            const std::vector<Portal> launched = CommandPortals(settings.tgtdCommand);
            std::vector<Portal> missing;
            for (const Portal& p : launched)
                if (!Serves(*listening, IsWildcard(p.address) ? "" : p.address, p.port))
                    missing.push_back(p);
            if (!missing.empty())
                lines.push_back(Storage(
                    Verdict::Problem,
                    "registry.ini [ScsiTarget] sTgtdCommand launches tgtd on " + List(missing) +
                        ", but the running tgtd listens on " + List(*listening) +
                        ": once the plug-in launches it again, mount hosts no longer find it "
                        "where they log in; give sTgtdCommand the portal tgtd listens on "
                        "(--iscsi portal=ADDRESS:PORT)"));
        } else if (!listening && !settings.tgtdCommand.empty()) {
            // tgtd is not up yet, so the check judges the portals it will have once launched.
            listening = CommandPortals(settings.tgtdCommand);
            listener = "the tgtd that sTgtdCommand launches";
        }
    }
    // On the tgtd side this is reached when tgtd gives no answer and there is no sTgtdCommand to
    // go by; with nothing to compare, the result is Skipped rather than a problem.
    if (!listening) {
        lines.push_back(Storage(Verdict::Skipped,
                                "whether mount hosts find tgtd at this host's client record: "
                                "tgtd does not answer (" +
                                    why + ")"));
        return lines;
    }

    const std::vector<HostRecord> records = RecordsOfThisHost(clients, ThisHost(registry));
    for (const HostRecord& r : records) {
        const std::string portal = r.host + ":" + std::to_string(r.port);
        // Each record gets its own line, so one host with two records can show an Ok and a Problem
        // together.
        if (Serves(*listening, r.host, r.port)) {
            lines.push_back(Storage(Verdict::Ok, "clients.ini [" + r.section +
                                                     "], this host, sends mount hosts to " +
                                                     portal + ", where " + listener + " listens"));
            continue;
        }
        std::vector<int> seen;
        std::string ports;
        for (const Portal& p : *listening) {
            if (std::find(seen.begin(), seen.end(), p.port) != seen.end())
                continue;
            seen.push_back(p.port);
            ports += (ports.empty() ? "" : " or ") + std::to_string(p.port);
        }
        lines.push_back(Storage(
            Verdict::Problem,
            r.where + ": [" + r.section + "], this host, sends mount hosts to " + portal +
                ", but " + listener + " listens on " +
                (listening->empty() ? std::string("no portal") : List(*listening)) +
                ": every mount host's login to this host fails there; set iscsi_port = " +
                (ports.empty() ? std::string("<its port>") : ports) + " in that record, or make " +
                listener + " listen on port " + std::to_string(r.port)));
    }
    // Records without a usable port were left out earlier, so this also covers a record of this
    // host whose iscsi_port is 0.
    if (records.empty()) {
        // No record means no host to compare, so the empty host asks whether 3260 is served on any
        // address. If not, it is a Warning, not a Problem.
        const bool default3260 = Serves(*listening, "", kIscsiPort);
        lines.push_back(Storage(
            default3260 ? Verdict::Ok : Verdict::Warning,
            "no clients.ini record with this host's name or address gives an iscsi_port, so "
            "mount hosts log in on 3260" +
                std::string(default3260 ? ", where " + listener + " listens"
                                        : ", but " + listener + " listens on " + List(*listening) +
                                              "; give this host's record iscsi_port = " +
                                              std::to_string(listening->empty()
                                                                 ? kIscsiPort
                                                                 : listening->front().port))));
    }
    return lines;
}

}  // namespace harness
}  // namespace ksso
