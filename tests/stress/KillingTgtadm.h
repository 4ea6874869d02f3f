// A tgtadm that kills the process running it at a chosen run: a shell
// script standing in for tgtadm (sTgtadm), which counts its runs and, at run
// N, sends SIGKILL to its parent (the host process) either before the real
// tgtadm runs or right after it. Every run's arguments are logged, so a test
// can tell what the killed request had got to. The killing run is orphaned by
// its own kill; it leaves its process id, so that the test process (made a
// subreaper, see ReapOrphans) can reap it.
#pragma once

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "StressSupport.h"

namespace stress {

enum class KillMoment { BeforeTgtadm, AfterTgtadm };

inline const char* Name(KillMoment m) {
    return m == KillMoment::BeforeTgtadm ? "before" : "after";
}

// Orphans of this process's children become its children, so it can reap
// them: the killing run would otherwise stay a zombie under an init that
// does not reap.
class ReapOrphans {
public:
    ReapOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~ReapOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    ReapOrphans(const ReapOrphans&) = delete;
    ReapOrphans& operator=(const ReapOrphans&) = delete;
};

class KillingTgtadm {
public:
    KillingTgtadm(const std::string& dir, std::string realTgtadm)
        : path_(dir + "/tgtadm-killing"),
          count_(dir + "/tgtadm-runs"),
          log_(dir + "/tgtadm-args"),
          killer_(dir + "/tgtadm-killer"),
          real_(std::move(realTgtadm)) {}

    // Arms the wrapper for run `n` (counted from 1) and clears the count and log.
    void arm(int n, KillMoment moment) {
        WriteFile(count_, "0\n");
        WriteFile(log_, "");
        ::unlink(killer_.c_str());
        const std::string kill = moment == KillMoment::BeforeTgtadm
                                     ? "kill -9 $PPID\nexit 1\n"
                                     : real_ + " \"$@\"\nstatus=$?\nkill -9 $PPID\nexit $status\n";
        std::string script = "#!/bin/sh\n";
        script += "n=$(($(cat " + count_ + ") + 1))\necho $n > " + count_ + "\n";
        script += "echo \"$*\" >> " + log_ + "\n";
        script += "[ $n -eq " + std::to_string(n) + " ] || exec " + real_ + " \"$@\"\n";
        script += "echo $$ > " + killer_ + "\n" + kill;
        WriteFile(path_, script);
        ::chmod(path_.c_str(), 0755);
    }

    const std::string& path() const { return path_; }

    // Waits for the run that killed its parent, once it is this process's
    // child; a no-op when no run killed.
    void reapKiller() const {
        std::ifstream in(killer_);
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            ::waitpid(pid, nullptr, 0);
    }

    // Each run's arguments, in order.
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The names of the targets the runs tried to create, each once, in order.
    std::vector<std::string> targetsCreated() const {
        std::vector<std::string> names;
        for (const std::string& run : runs()) {
            if (run.find("--op new --mode target") == std::string::npos)
                continue;
            std::istringstream words(run);
            for (std::string w; words >> w;) {
                if (w == "-T" && words >> w) {
                    if (std::find(names.begin(), names.end(), w) == names.end())
                        names.push_back(w);
                    break;
                }
            }
        }
        return names;
    }

private:
    std::string path_;
    std::string count_;
    std::string log_;
    std::string killer_;
    std::string real_;
};

}  // namespace stress
