#include "scsitarget/core/RecordStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/StateFiles.h"
#include "scsitarget/core/StoreLayout.h"

namespace ksso {
namespace scsitarget {

using namespace store;

RecordStore::RecordStore(const std::string& stateDir, const std::string& backend)
    : stateDir_(stateDir), dir_(stateDir + "/" + backend), files_(ServiceFilesOf(backend)) {}

RecordStore::~RecordStore() {
    // The backends commit and report; this is only for one that did not get
    // that far. A failure leaves the newer versions for the next commit.
    try {
        commit(std::chrono::milliseconds(10000));
    } catch (const Failure&) {
    }
    if (tokenFd_ >= 0) {
        // A child forked after the token was made shares it; only its maker
        // may end it.
        if (::getpid() == tokenPid_)
            ::unlink((dir_ + "/" + kHolders + "/" + token_).c_str());
        ::close(tokenFd_);
    }
}

std::string RecordStore::recordPath(const std::string& target) const {
    // The suffix also keeps names like ".." from meaning a directory.
    return dir_ + "/" + target + kSuffix;
}

std::string RecordStore::pendingPath(const std::string& target) const {
    return dir_ + "/" + target + kPendingSuffix;
}

std::string RecordStore::confPath(const std::string& target) const {
    return dir_ + "/" + kConf + "/" + target + ".conf";
}

std::optional<TargetRecord> RecordStore::read(const std::string& path,
                                              const std::string& target) const {
    try {
        std::string text;
        if (!ReadOwnFile(path, text))
            return std::nullopt;
        TargetRecord record = ParseRecord(text);
        if (record.name != target)
            throw Failure(kIoError, "it names the target " + Shown(record.name));
        return record;
    } catch (const Failure& f) {
        throw Failure(f.code(), std::string(f.what()) + " (" + path + ")");
    }
}

std::optional<TargetRecord> RecordStore::loadDurable(const std::string& target) const {
    return read(recordPath(target), target);
}

// A pending version is never cut by a killed writer (it is renamed into
// place whole); one a machine crash left damaged gives way to the durable
// record, the state of the last call that ended well.
std::optional<TargetRecord> RecordStore::load(const std::string& target) const {
    requireTrusted();
    try {
        if (std::optional<TargetRecord> pending = read(pendingPath(target), target))
            return pending;
    } catch (const Failure& f) {
        if (f.code() == kWouldWidenAccess)
            throw;
    }
    return loadDurable(target);
}

std::vector<TargetRecord> RecordStore::loadAll(std::vector<std::string>& problems) const {
    requireTrusted();
    std::vector<TargetRecord> records;
    std::set<std::string> names;
    for (const std::string& file : Entries(dir_)) {
        if (file[0] == '.')
            continue;
        if (EndsWith(file, kSuffix))
            names.insert(file.substr(0, file.size() - std::strlen(kSuffix)));
        else if (EndsWith(file, kPendingSuffix))
            names.insert(file.substr(0, file.size() - std::strlen(kPendingSuffix)));
    }
    for (const std::string& name : names) {
        try {
            read(pendingPath(name), name);
        } catch (const Failure& f) {
            if (f.code() != kWouldWidenAccess)
                problems.push_back(std::string(f.what()) +
                                   ": a newer version that a machine crash cut short; the "
                                   "durable record is used");
        }
        try {
            if (auto r = load(name))
                records.push_back(std::move(*r));
        } catch (const Failure& f) {
            problems.push_back(f.what());
        }
    }
    return records;
}

// tgt's service may read the configuration files at any moment, also after a
// machine crash that lost what was not yet on the disk: no file may bring back
// more than a durable record grants. So a file is written at once only with
// what both the durable record and the new one grant (a grant that goes
// leaves it at once), and brought up to the record in commit(), once the
// record is durable.
void RecordStore::save(const TargetRecord& record) {
    RewriteWhole(pendingPath(record.name), FormatRecord(record));
    touched_.insert(record.name);
    if (files_ == nullptr)
        return;
    writeConf(record.name, [&]() -> std::optional<std::string> {
        if (record.deleting)
            return std::nullopt;
        std::optional<TargetRecord> durable;
        try {
            durable = loadDurable(record.name);
        } catch (const Failure&) {
            // A damaged record grants nothing.
        }
        if (!durable || durable->deleting)
            durable = TargetRecord(record.name);
        return files_->format(files_->common(*durable, record));
    });
}

// A missing file grants nothing: it is left for commit() to write.
void RecordStore::writeConf(const std::string& target,
                            const std::function<std::optional<std::string>()>& text) {
    const std::string path = confPath(target);
    std::string now;
    if (!ReadOwnFile(path, now))
        return;
    const std::optional<std::string> wanted = text();
    if (!wanted) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw IoFailure("cannot remove " + Shown(path));
        return;
    }
    if (now != *wanted)
        WriteAtomically(path, *wanted, false);
}

void RecordStore::remove(const std::string& target) {
    dropMark(target);
    if (files_ != nullptr)
        writeConf(target, [] { return std::optional<std::string>(); });
    for (const std::string& path : {pendingPath(target), recordPath(target)})
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw IoFailure("cannot remove " + Shown(path));
    touched_.insert(target);
}

void RecordStore::adoptPending() {
    for (const std::string& file : Entries(dir_)) {
        if (file[0] == '.' || !EndsWith(file, kPendingSuffix))
            continue;
        const std::string target = file.substr(0, file.size() - std::strlen(kPendingSuffix));
        if (touched_.insert(target).second)
            adopted_.insert(target);
    }
}

}  // namespace scsitarget
}  // namespace ksso
