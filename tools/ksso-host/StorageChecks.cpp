// The storage host's side: tgt, and the state directory the target backend
// keeps its grant records in.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Checks.h"
#include "StateDirCheck.h"
#include "scsitarget/core/BackingStore.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Programs.h"
#include "scsitarget/tgt/TgtBackend.h"
#include "scsitarget/tgt/Tgtadm.h"

namespace ksso {
namespace harness {
namespace {

// Turns the storage host's settings into an ordered report, one line with a verdict for each
// question asked. Whether tgtadm can be run decides whether tgtd is queried at all, while the
// state directory and tgt's configuration are looked at whatever came before. The helpers hand
// back an empty string for "nothing wrong" or "nothing found", and the checks turn any other text
// into advice for the administrator. Nothing is kept between calls: what a check needs comes in
// through the settings and the configuration directory.
constexpr size_t kMaxConfBytes = 1 << 20;

CheckLine Storage(Verdict verdict, const std::string& text) {
    return {Side::StorageHost, verdict, text};
}

// Port 0 gets words instead of a number because it stands for tgt's own default; 5 gives "control
// port 5". The text fits in mid-sentence, as both callers use it.
std::string ControlPortText(int port) {
    return port == 0 ? std::string("tgt's default control port")
                     : "control port " + std::to_string(port);
}

// An Ok here is also the gate for CheckTgtd, so a change of verdict changes whether tgtd is asked.
CheckLine CheckTgtadm(const scsitarget::Settings& s) {
    if (std::string problem = scsitarget::ProgramProblem(s.tgtadm); !problem.empty())
        return Storage(Verdict::Problem,
                       "registry.ini [ScsiTarget] sTgtadm: " + problem +
                           ", so the plug-in cannot connect to tgt; install tgt (apt-get install "
                           "tgt) or set sTgtadm to tgt's tgtadm");
    return Storage(Verdict::Ok, "tgtadm " + scsitarget::Shown(s.tgtadm) + " can be run");
}

// The number of targets is only shown: zero targets is still Ok, since the answer itself proves
// that tgtd runs. TgtadmError and Failure become report lines; an exception of another type passes
// through to the caller.
CheckLine CheckTgtd(const scsitarget::Settings& s) {
    scsitarget::Tgtadm tgtadm(s.tgtadm, s.controlPort, s.tgtadmTimeout);
    try {
        const size_t targets = tgtadm.showTargets().size();
        return Storage(Verdict::Ok, "tgtd answers on " + ControlPortText(s.controlPort) + " (" +
                                        std::to_string(targets) + " target(s))");
    } catch (const scsitarget::TgtadmError& e) {
        // The test for an empty command must come before the [0] below. A silent tgtd is only a
        // warning when its launch command can be run, because a request then brings it up.
        if (e.kind() == scsitarget::TgtadmError::NotAnswering && !s.tgtdCommand.empty()) {
            if (std::string problem = scsitarget::ProgramProblem(s.tgtdCommand[0]);
                !problem.empty())
                return Storage(Verdict::Problem, std::string(e.what()) +
                                                     ", and registry.ini [ScsiTarget] "
                                                     "sTgtdCommand cannot launch it: " +
                                                     problem +
                                                     "; correct sTgtdCommand or start tgtd");
            return Storage(
                Verdict::Warning,
                std::string(e.what()) + "; the next request launches it with sTgtdCommand");
        }
        if (e.kind() == scsitarget::TgtadmError::NotAnswering)
            return Storage(Verdict::Problem,
                           std::string(e.what()) +
                               ", so every storage-host request fails; start tgtd on " +
                               ControlPortText(s.controlPort) +
                               " (systemctl start tgt), or set registry.ini [ScsiTarget] "
                               "sTgtdCommand so that requests launch it");
        // Reached for kinds other than NotAnswering, where launching tgtd would be no remedy, so
        // the advice turns to tgtadm and tgtd themselves.
        return Storage(Verdict::Problem,
                       std::string(e.what()) +
                           "; check that sTgtadm is tgt's tgtadm and that tgtd is healthy");
    } catch (const scsitarget::Failure& e) {
        return Storage(Verdict::Problem, std::string(e.what()) +
                                             "; check that registry.ini [ScsiTarget] sTgtadm "
                                             "names tgt's tgtadm");
    }
}

// The order matters: trust first, then whether a missing directory can be created, then whether
// its file system takes writes. Only after all three does a missing directory count as Ok.
CheckLine CheckStateDir(const scsitarget::Settings& s) {
    const StateDirLook look = LookAtStateDir(s.stateDir);
    if (!look.problem.empty())
        return Storage(Verdict::Problem, look.problem);
    if (!look.creationProblem.empty())
        return Storage(Verdict::Problem, look.creationProblem);
    if (std::string problem = StateDirWriteProblem(s.stateDir); !problem.empty())
        return Storage(Verdict::Problem, problem);
    if (!look.exists)
        return Storage(Verdict::Ok, "the state directory " + scsitarget::Shown(s.stateDir) +
                                        " does not exist yet; the first request creates it");
    return Storage(Verdict::Ok, "the state directory " + scsitarget::Shown(s.stateDir) +
                                    " is the effective user's, private and writable");
}

// Whether a line of tgt's configuration includes `pattern`.
bool IncludesPattern(const std::string& line, const std::string& pattern) {
    std::istringstream words(line);
    std::string keyword, path, rest;
    if (!(words >> keyword >> path) || (words >> rest && rest[0] != '#'))
        return false;
    // The pattern is compared as a path and not expanded, so a line naming a single exported file
    // does not count. "#include" is a different keyword, which rules out commented lines.
    return keyword == "include" && scsitarget::SamePath(path, pattern);
}

std::vector<std::string> ConfFiles(const std::string& dir, std::string& error) {
    std::vector<std::string> files;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        // Read at once, before another call can overwrite errno. An empty error with an empty list
        // means the directory was readable but held no matching name.
        error = std::strerror(errno);
        return files;
    }
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // More than five characters, so a file called just ".conf" is left out while "a.conf" is
        // taken.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
            files.push_back(dir + "/" + name);
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the file named in the report the same from run to
    // run.
    std::sort(files.begin(), files.end());
    return files;
}

std::string FirstIncluding(const std::vector<std::string>& files, const std::string& pattern) {
    for (const std::string& file : files) {
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is read. Pipes and devices are
        // passed over before the open, which could block on them. A file of exactly 1048576 bytes
        // is still read.
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<size_t>(st.st_size) > kMaxConfBytes)
            continue;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (IncludesPattern(line, pattern))
                return file;
    }
    return std::string();
}

CheckLine CheckTgtInclude(const scsitarget::Settings& s, const std::string& confDir) {
    if (!scsitarget::ProgramProblem("tgt-admin").empty())
        return Storage(Verdict::Ok,
                       "tgt-admin is not installed, so no tgt configuration needs to include the "
                       "exports");
    const std::string pattern = s.stateDir + "/tgt/conf/*.conf";
    std::string error;
    // ConfFiles fills error before the search runs; it is used below only to explain why no file
    // was found.
    const std::string file = FirstIncluding(ConfFiles(confDir, error), pattern);
    if (!file.empty())
        return Storage(Verdict::Ok, file + " includes " + pattern +
                                        ": tgt's service keeps the exports when it reloads");
    return Storage(Verdict::Problem,
                   "no file in " + confDir + (error.empty() ? "" : " (" + error + ")") +
                       " includes " + pattern +
                       ": a reload of tgt's service (tgt-admin --update ALL) deletes every "
                       "target its configuration does not name, the plug-in's included; add " +
                       confDir + "/ksso.conf with the line \"include " + pattern + "\"");
}

}  // namespace

// The result has four lines in a fixed order, as a tgtd check that cannot be made leaves a Skipped
// line in its place.
std::vector<CheckLine> CheckStorageHost(const scsitarget::Settings& settings,
                                        const std::string& tgtConfDir) {
    std::vector<CheckLine> lines;
    lines.push_back(CheckTgtadm(settings));
    // lines.back() is still CheckTgtadm's line here; a line pushed in between would break the
    // gate.
    if (lines.back().verdict == Verdict::Ok)
        lines.push_back(CheckTgtd(settings));
    else
        lines.push_back(Storage(Verdict::Skipped, "whether tgtd answers: tgtadm cannot be run"));
    lines.push_back(CheckStateDir(settings));
    lines.push_back(CheckTgtInclude(settings, tgtConfDir));
    return lines;
}

}  // namespace harness
}  // namespace ksso
