// A service start that goes by the marks. The full listing grows with every
// target tgt holds (about 40 ms per 1,000 targets), and every plug-in call
// begins with a service start: when tgt was listed whole a short while ago
// by the same tgtd, nothing was left unfinished, and every recorded target
// still carries its mark and needs no settling, one short look per record
// tells the same.
#include <sys/stat.h>
#include <time.h>

#include "scsitarget/core/Settle.h"
#include "scsitarget/tgt/TgtBackend.h"
#include "scsitarget/tgt/TgtdSocket.h"

namespace ksso {
namespace scsitarget {
namespace {

// How long a full listing stands in for the next ones: access bound by hand
// inside one of our targets is removed at the latest by the first service
// start after that.
constexpr long long kFullListingStandsSeconds = 60;

long long BootSeconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long long>(ts.tv_sec);
}

}  // namespace

std::optional<RecordStore::FullListing> TgtBackend::tgtdNow() const {
    const std::string socket = TgtdSocket(settings_.controlPort, settings_.tgtadmTimeout).path();
    struct stat st;
    if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::nullopt;
    RecordStore::FullListing now;
    now.socketDev = static_cast<unsigned long long>(st.st_dev);
    now.socketIno = static_cast<unsigned long long>(st.st_ino);
    now.socketChangedNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL +
                          static_cast<long long>(st.st_ctim.tv_nsec);
    now.bootSeconds = BootSeconds();
    return now;
}

bool TgtBackend::quickStart() {
    if (!tgtadm_.direct() || !unfinished_.empty())
        return false;
    const std::optional<RecordStore::FullListing> now = tgtdNow();
    const std::optional<RecordStore::FullListing> last = store_.lastFullListing();
    if (!now || !last || !(*now == *last) || now->bootSeconds < last->bootSeconds ||
        now->bootSeconds - last->bootSeconds >= kFullListingStandsSeconds)
        return false;
    std::vector<std::string> problems;
    const std::vector<TargetRecord> records = store_.loadAll(problems);
    if (!problems.empty())
        return false;  // reported by the full path, at every service start
    for (const TargetRecord& record : records) {
        const SettledRecord settled =
            Settle(record, [&](const std::string& token) { return alive(token); });
        if (!settled.targetStays || FormatRecord(settled.record) != FormatRecord(record))
            return false;
        const std::optional<RecordStore::Mark> mark = store_.loadMark(record.name);
        if (!mark)
            return false;
        try {
            const std::optional<long long> count = tgtadm_.idleNopCount(mark->tid);
            if (!count || *count != mark->value)
                return false;
        } catch (const TgtadmError&) {
            return false;  // no such tid now, or no answer: the full path tells
        }
    }
    return true;
}

}  // namespace scsitarget
}  // namespace ksso
