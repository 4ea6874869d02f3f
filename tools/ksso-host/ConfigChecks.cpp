// The configuration files and the client records requests need.
#include <sys/stat.h>

#include <cerrno>

#include "Checks.h"
#include "config/ConfigFiles.h"

namespace ksso {
namespace harness {
namespace {

// compare cuts the length to what s holds, so an s shorter than head is simply unequal and needs
// no length check.
bool StartsWith(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

}  // namespace

// Leaves reading and schema checks to load and turns the outcome into one line. Only ConfigError
// is caught; any other exception reaches the caller.
CheckLine CheckConfigFile(const std::string& name, config::IniFile (*load)(),
                          std::optional<config::IniFile>& loaded) {
    const std::string path = config::ConfigDir() + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to nothing counts as present and is left to load to
    // judge. Errors other than ENOENT, such as a directory that may not be searched, do not count
    // as missing either.
    const bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    try {
        loaded = load();
    } catch (const config::ConfigError& e) {
        // When load throws, the assignment never happens, so a value from before would stay and
        // later checks would use it.
        loaded.reset();
        const std::string what = e.what();
        // Only a problem of one line has a line to correct; the others (a
        // link to nothing, a directory, a file that cannot be read) say
        // their own fix.
        const bool aboutALine = StartsWith(what, path + " line ");
        const std::string refused = name == "chap.ini"
                                        ? "every grant and login that reads it is refused"
                                        : "the plug-in refuses every request";
        return {Side::Both, Verdict::Problem,
                what + ": " + refused + " until it is fixed" +
                    (aboutALine ? "; correct that line (see ksso-" + name + "(5))"
                                : " (see ksso-" + name + "(5))")};
    }
    // Looked at only after load succeeded: a problem it throws is reported first, whatever lstat
    // said.
    if (missing)
        return {Side::Both, Verdict::Ok, path + " is missing: every setting takes its default"};
    return {Side::Both, Verdict::Ok, path + " is read and matches its schema"};
}

std::vector<CheckLine> CheckClientRecords(const config::IniFile& clients) {
    std::vector<CheckLine> lines;
    size_t count = 0;
    for (const auto& [section, body] : clients.sections()) {
        // The trailing space matters: a section called "clients" is not a client record and is not
        // counted.
        if (!StartsWith(section, "client "))
            continue;
        ++count;
        const std::string where = clients.at(body.line) + ": [" + section + "]";
        auto host = body.keys.find("hostname");
        // An empty hostname is as useless as none, so both get the same line.
        if (host == body.keys.end() || host->second.text.empty())
            lines.push_back({Side::Both, Verdict::Problem,
                             where + " has no hostname: a request that names this client cannot "
                                     "tell where it is on the network (the mount host logs in to "
                                     "the storage host's); add \"hostname = <its address>\""});
    }
    // With no records, lines is empty too, so this test has to come before the one that reports
    // success.
    if (count == 0)
        lines.push_back({Side::Both, Verdict::Warning,
                         "clients.ini holds no [client N] record: a mount host needs its storage "
                         "host's record (hostname, iscsi_port) to log in; add one per client id "
                         "the snapshot records name"});
    else if (lines.empty())
        lines.push_back({Side::Both, Verdict::Ok,
                         std::to_string(count) + " client record(s), each with a hostname"});
    return lines;
}

// Gives a line only when there is something to warn about; an absent section or key, 0, 1 or text
// that is not a number gives none.
std::vector<CheckLine> CheckRegistryValues(const config::IniFile& registry) {
    std::vector<CheckLine> lines;
    auto section = registry.sections().find("StorageCore");
    if (section == registry.sections().end())
        return lines;
    auto mbr = section->second.keys.find("nSCSIServerDevSnapUseMBR");
    if (mbr == section->second.keys.end())
        return lines;
    const std::optional<unsigned long long> n = config::ParseUnsigned(mbr->second.text);
    if (!n || *n <= 1)
        return lines;
    // The plug-in keeps the low 32 bits of the number and compares them with 1.
    const bool on = static_cast<unsigned int>(*n) == 1;
    lines.push_back({Side::StorageHost, Verdict::Warning,
                     registry.at(mbr->second.line) +
                         ": [StorageCore] nSCSIServerDevSnapUseMBR = " + mbr->second.text +
                         (on ? " is 1 in its low 32 bits, so developer-snapshot LUNs get the MBR "
                               "disk type"
                             : " leaves the MBR disk type off: only 1 turns it on") +
                         "; write 1 or 0 to say which"});
    return lines;
}

}  // namespace harness
}  // namespace ksso
