// At the service start: the kernel's target made usable, the exports it has
// lost brought back (the kernel keeps nothing across a reboot or a module
// reload, our records do), and every other target we keep records of settled.
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Restore.h"
#include "scsitarget/core/Settle.h"
#include "scsitarget/lio/LioBackend.h"
#include "scsitarget/lio/LioLayout.h"

namespace ksso {
namespace scsitarget {
std::string LioBackend::startService() {
    RecordStore::Lock held = store_.lock(kLockWait);
    chap_.reset();
    if (prepare_)
        prepare_();
    store_.sweep();
    // What killed clients saved is made durable with this connection's work.
    store_.adoptPending();
    fs_->makeDir(lio::kIscsiDir);
    return restoreAll();
}

void LioBackend::restore(const TargetRecord& kept) {
    makeTarget(kept.name);
    for (const LunRecord& l : kept.luns) {
        // A storage object the kernel kept while the target went would
        // refuse to be configured again.
        removeObject(l);
        makeObject(l);
        exportLun(kept.name, l);
    }
    for (const LunRecord& l : kept.luns)
        for (const std::string& g : l.grants)
            mapLun(kept.name, g, l.number);
}

std::string LioBackend::restoreAll() {
    StartReport report(*log_);
    std::vector<std::string> damaged;
    std::vector<TargetRecord> records = store_.loadAll(damaged);
    report.damaged(damaged);
    for (const TargetRecord& record : records) {
        Target t;
        t.name = record.name;
        t.record = record;
        reread(t);
        if (t.seen.exists) {
            try {
                settle(t);
            } catch (const Failure& f) {
                report.trouble(f.code(), f.what());
            }
            continue;
        }
        SettledRecord settled =
            Settle(record, [&](const std::string& token) { return alive(token); });
        if (!settled.targetStays) {
            settle(t);  // removes the record and any storage object left
            if (!record.luns.empty())
                report.action("removed the record of " + Shown(record.name) +
                              ", which an interrupted request left without a LUN in use");
            continue;
        }
        // Only what successful requests set up comes back.
        std::optional<TargetRecord> comesBack =
            KeptForRestore(settled.record, nullptr, store_, report);
        if (!comesBack)
            continue;
        const TargetRecord& kept = *comesBack;
        try {
            restore(kept);
            if (FormatRecord(kept) != FormatRecord(record))
                store_.save(kept);
            log_->info("service start: restored the target " + Shown(record.name) +
                       ", which the kernel's target did not have: " + Contents(kept));
            report.noted("restored " + Shown(record.name));
        } catch (const Failure& f) {
            // All or nothing per target, so the next start tries it again.
            std::string left = "; its record is kept for the next service start";
            try {
                reread(t);
                if (t.seen.exists)
                    removeTarget(t.seen);
                for (const LunRecord& l : kept.luns)
                    removeObject(l);
            } catch (const Failure& g) {
                left = "; a partial target is left in configfs (" + std::string(g.what()) + ")";
            }
            report.trouble(f.code(),
                           "could not restore " + Shown(record.name) + ": " + f.what() + left);
        }
    }
    return report.answer();
}

}  // namespace scsitarget
}  // namespace ksso
