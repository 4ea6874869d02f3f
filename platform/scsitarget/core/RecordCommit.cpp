// Making a call's record writes durable together when the call ends.
#include "scsitarget/core/RecordStore.h"

#include <unistd.h>

#include <cstdio>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/StateFiles.h"
#include "scsitarget/core/StoreLayout.h"

namespace ksso {
namespace scsitarget {

using namespace store;

std::vector<std::string> RecordStore::commit(std::chrono::milliseconds wait) {
    if (touched_.empty())
        return {};
    Lock held = lock(wait);
    try {
        return commitLocked();
    } catch (const Failure& f) {
        throw Failure(f.code(), "the records of this call could not be made durable: " +
                                    std::string(f.what()) +
                                    "; what the call set up is in effect and its records are "
                                    "in place, but a crash of this machine before the next "
                                    "call ends well may lose them");
    }
}

// Three steps, each on the disk before the next begins: configuration files
// that shrank, the records, then the configuration files grown up to them.
// Only a failure with this store's own records fails the commit; one with
// what another client left, or a configuration file that stays behind its
// record (it grants less), is reported.
std::vector<std::string> RecordStore::commitLocked() {
    std::vector<std::string> problems;
    std::set<std::string> durable;
    auto failed = [&](const std::string& t, const Failure& f, const std::string& consequence) {
        if (adopted_.count(t) == 0)
            throw f;
        problems.push_back(std::string(f.what()) + consequence);
    };
    const std::string confDir = dir_ + "/" + kConf;
    for (const std::string& t : touched_) {
        try {
            if (files_ != nullptr)
                SyncFile(confPath(t));
        } catch (const Failure& f) {
            failed(t, f, "; the record of " + Shown(t) + " was not made durable");
            continue;
        }
        durable.insert(t);
    }
    if (files_ != nullptr)
        SyncDir(confDir);
    for (const std::string& t : durable) {
        const std::string pending = pendingPath(t);
        try {
            if (!read(pending, t))
                continue;
        } catch (const Failure& f) {
            if (f.code() == kWouldWidenAccess)
                throw;
            problems.push_back(std::string(f.what()) +
                               ": a newer version that a machine crash cut short was removed; "
                               "the durable record stays");
            ::unlink(pending.c_str());
            continue;
        }
        try {
            SyncFile(pending);
            if (::rename(pending.c_str(), recordPath(t).c_str()) != 0)
                throw IoFailure("cannot replace " + Shown(recordPath(t)));
        } catch (const Failure& f) {
            failed(t, f, "; the record of " + Shown(t) + " was not made durable");
        }
    }
    SyncDir(dir_);
    if (files_ != nullptr)
        growConf(durable, problems);
    touched_.clear();
    adopted_.clear();
    return problems;
}

// A file left behind grants less than its record, which the service start
// makes up for after a reboot: reported, not failed.
void RecordStore::growConf(const std::set<std::string>& targets,
                           std::vector<std::string>& problems) {
    bool grown = false;
    for (const std::string& t : targets) {
        try {
            std::optional<TargetRecord> record = loadDurable(t);
            if (!record || record->deleting)
                continue;
            const std::string text = files_->format(*record);
            std::string now;
            if (ReadOwnFile(confPath(t), now) && now == text)
                continue;
            WriteAtomically(confPath(t), text, true, false);
            grown = true;
        } catch (const Failure& f) {
            problems.push_back(std::string(f.what()) + "; tgt's configuration file of " + Shown(t) +
                               " stays behind its record (tgt's service brings back less after "
                               "a reboot, and the service start restores the rest); the next "
                               "call that changes the target writes it");
        }
    }
    if (grown)
        SyncDir(dir_ + "/" + kConf);
}

}  // namespace scsitarget
}  // namespace ksso
