// Whether the target backend's state directory can be trusted, looked at
// without changing anything. The backend checks the same things when it takes
// its lock, but that creates the directories, the lock file and a client
// token: a listing or a check must leave no trace while requests run.
#pragma once

#include <string>

namespace ksso {
namespace harness {

struct StateDirLook {
    bool exists = false;          // sStateDir is there (else the first request creates it)
    std::string problem;          // empty: trusted, or missing
    std::string creationProblem;  // missing, and the first request could not create it
};

// The rules: sStateDir and its tgt/, conf/ and holders/ directories, where
// they exist, are directories (no symbolic links) owned by the effective user
// and not writable by group or others, and so is the lock file; the
// directories above sStateDir are owned by root or the effective user and
// writable by others only with the sticky bit. A missing sStateDir must be
// creatable: its nearest existing parent is a directory the effective user
// may write in. A problem says what is wrong and what to do.
StateDirLook LookAtStateDir(const std::string& stateDir);

// Whether requests can write their records there: the file system of
// sStateDir (of its nearest existing parent while it is missing) is mounted
// read-write and has room left. Empty when so; else what is wrong and what to do.
std::string StateDirWriteProblem(const std::string& stateDir);

}  // namespace harness
}  // namespace ksso
