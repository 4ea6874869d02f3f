// The small caches beside the records: tid marks, targets left to other
// clients, unfinished work, what tgtd was last seen as, and the tid hint.
#include "scsitarget/core/RecordStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/StateFiles.h"
#include "scsitarget/core/StoreLayout.h"

namespace ksso {
namespace scsitarget {

using namespace store;

std::optional<RecordStore::Mark> RecordStore::loadMark(const std::string& target) const {
    std::string body;
    try {
        if (ReadInPlace(dir_ + "/" + kMarks + "/" + target, body) != InPlace::Whole)
            return std::nullopt;
    } catch (const Failure&) {
        return std::nullopt;  // unreadable: tgt is listed instead
    }
    Mark m;
    char end = 0;
    // The %c must take the line break: "3 1700\n" converts three items, a cut "3 1700" only two,
    // and "3 17x" ends in the wrong character. Zero or negative numbers are no mark either.
    if (std::sscanf(body.c_str(), "%d %lld%c", &m.tid, &m.value, &end) != 3 || end != '\n' ||
        m.tid <= 0 || m.value <= 0)
        return std::nullopt;
    return m;
}

// The directory of marks must exist already; lock() makes it on a store's first call. Without it,
// this throws.
void RecordStore::saveMark(const std::string& target, const Mark& mark) {
    WriteInPlace(dir_ + "/" + kMarks + "/" + target,
                 std::to_string(mark.tid) + " " + std::to_string(mark.value) + "\n");
}

// The result is ignored: a mark that is not there is as good as dropped.
void RecordStore::dropMark(const std::string& target) {
    ::unlink((dir_ + "/" + kMarks + "/" + target).c_str());
}

// Unlike loadMark, this lets failures through, so a caller does not take an unreadable entry for
// "not left". A missing or damaged entry does count as not left.
bool RecordStore::leftToOthers(const std::string& target) const {
    requireTrusted();
    std::string body;
    return ReadInPlace(dir_ + "/" + kLeft + "/" + target, body) == InPlace::Whole;
}

// The entry itself is the flag: any whole, non-empty content means left. The directory is made on
// first use, because lock() does not create it.
void RecordStore::setLeftToOthers(const std::string& target, bool left) {
    const std::string dir = dir_ + "/" + kLeft;
    if (!left) {
        ::unlink((dir + "/" + target).c_str());
        return;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw IoFailure("cannot create " + Shown(dir));
    // mkdir accepts whatever already has this name, so its type, owner and mode are checked before
    // a file goes into it.
    RequireOwnDir(dir);
    WriteInPlace(dir + "/" + target, "left\n");
}

// An absent or empty file means no unfinished work, but a damaged one gives "*", which stands for
// all targets: losing the list must not look like having none.
std::vector<std::string> RecordStore::unfinished() const {
    std::string body;
    std::vector<std::string> targets;
    try {
        switch (ReadInPlace(dir_ + "/" + kUnfinished, body)) {
            case InPlace::Absent:
                return targets;
            case InPlace::Damaged:
                return {"*"};
            case InPlace::Whole:
                break;
        }
    } catch (const Failure&) {
        return {"*"};  // unreadable: as if every target were
    }
    size_t start = 0;
    // Empty lines are skipped and the last line needs no line break: "a\n\nb" gives "a" and "b".
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        if (end > start)
            targets.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return targets;
}

// Not made durable: after a crash of the machine, tgtd starts empty and the
// service start lists it whole anyway.
void RecordStore::setUnfinished(const std::vector<std::string>& targets) {
    // An empty list makes an empty body, which unfinished() reads as no work. Names are split at
    // line breaks, so none may contain one.
    std::string body;
    for (const std::string& t : targets)
        body += t + "\n";
    WriteInPlace(dir_ + "/" + kUnfinished, body);
}

namespace {

// Reads the format shared by "listed" and "direct". All four numbers and the line break must
// convert, five items in all; anything less, or a failed read, counts as never seen.
std::optional<RecordStore::FullListing> ReadTgtdSeen(const std::string& path) {
    std::string body;
    try {
        if (ReadInPlace(path, body) != InPlace::Whole)
            return std::nullopt;
    } catch (const Failure&) {
        return std::nullopt;
    }
    RecordStore::FullListing l;
    char end = 0;
    if (std::sscanf(body.c_str(), "%llu %llu %lld %lld%c", &l.socketDev, &l.socketIno,
                    &l.socketChangedNs, &l.bootSeconds, &end) != 5 ||
        end != '\n')
        return std::nullopt;
    return l;
}

// The order of the four numbers has to match the sscanf in ReadTgtdSeen.
void WriteTgtdSeen(const std::string& path, const RecordStore::FullListing& l) {
    WriteInPlace(path, std::to_string(l.socketDev) + " " + std::to_string(l.socketIno) + " " +
                           std::to_string(l.socketChangedNs) + " " + std::to_string(l.bootSeconds) +
                           "\n");
}

}  // namespace

std::optional<RecordStore::FullListing> RecordStore::lastFullListing() const {
    return ReadTgtdSeen(dir_ + "/listed");
}

void RecordStore::setLastFullListing(const FullListing& l) {
    WriteTgtdSeen(dir_ + "/listed", l);
}

std::optional<RecordStore::FullListing> RecordStore::directTgtd() const {
    return ReadTgtdSeen(dir_ + "/direct");
}

// No value empties the file instead of removing it, so it reads as Absent and the inode is kept
// for the next write.
void RecordStore::setDirectTgtd(const std::optional<FullListing>& tgtd) {
    if (tgtd)
        WriteTgtdSeen(dir_ + "/direct", *tgtd);
    else
        WriteInPlace(dir_ + "/direct", "");
}

// 0 means no hint, also for a damaged or unreadable file. Callers cannot tell these cases apart
// and need not.
int RecordStore::tidHint() const {
    std::string body;
    try {
        if (ReadInPlace(dir_ + "/tid-hint", body) != InPlace::Whole)
            return 0;
    } catch (const Failure&) {
        return 0;
    }
    int tid = std::atoi(body.c_str());
    return tid > 0 ? tid : 0;
}

void RecordStore::setTidHint(int tid) {
    // A lost hint only costs one more request later: no fsync.
    WriteInPlace(dir_ + "/tid-hint", std::to_string(tid) + "\n");
}

}  // namespace scsitarget
}  // namespace ksso
