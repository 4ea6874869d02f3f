// At the service start: the kernel's target made usable, the exports it has
// lost brought back (the kernel keeps nothing across a reboot or a module
// reload, our records do), and every other target we keep records of settled.
#include "scsitarget/AccessRule.h"
#include "scsitarget/BackingStore.h"
#include "scsitarget/Failure.h"
#include "scsitarget/Settle.h"
#include "scsitarget/lio/LioBackend.h"
#include "scsitarget/lio/LioLayout.h"

namespace ksso {
namespace scsitarget {
namespace {

std::string Joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts)
        s += (s.empty() ? "" : "; ") + p;
    return s;
}

std::string Contents(const TargetRecord& record) {
    std::string s;
    for (const LunRecord& l : record.luns) {
        std::string granted;
        for (const std::string& g : l.grants)
            granted += (granted.empty() ? ", granted to " : ", ") + Shown(g);
        s += (s.empty() ? "" : ", ") +
             ("LUN " + std::to_string(l.number) + " (serial " + Shown(l.serial) + ", backed by " +
              Shown(l.path) + granted + ")");
    }
    return s.empty() ? "no LUN yet" : s;
}

}  // namespace

std::string LioBackend::RestoreProblem(const LunRecord& l) {
    if (std::string problem = BackingPathProblem(l.path); !problem.empty())
        return problem;
    // The grants were for the data the path named when the LUN was made.
    if (LunData(l) != BackingIdentity(l.path))
        return "the backing path " + Shown(l.path) +
               " now names other data than the LUN was made with (replaced since)";
    return std::string();
}

std::string LioBackend::startService() {
    RecordStore::Lock held = lock();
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

// Each action is logged at info and each problem at warning as it happens;
// the answer (or the failure) sums them up.
std::string LioBackend::restoreAll() {
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    int firstCode = 0;
    const auto action = [&](const std::string& text) {
        log_->info("service start: " + text);
        notes.push_back(text);
    };
    const auto trouble = [&](int code, const std::string& text) {
        log_->warning("service start: " + text);
        problems.push_back(text);
        if (firstCode == 0)
            firstCode = code;
    };
    std::vector<TargetRecord> records = store_.loadAll(problems);
    for (const std::string& damaged : problems)
        log_->warning("service start: " + damaged);
    for (const TargetRecord& record : records) {
        Target t;
        t.name = record.name;
        t.record = record;
        reread(t);
        if (t.seen.exists) {
            try {
                settle(t);
            } catch (const Failure& f) {
                trouble(f.code(), f.what());
            }
            continue;
        }
        SettledRecord settled =
            Settle(record, [&](const std::string& token) { return alive(token); });
        if (!settled.targetStays) {
            settle(t);  // removes the record and any storage object left
            if (!record.luns.empty())
                action("removed the record of " + Shown(record.name) +
                       ", which an interrupted request left without a LUN in use");
            continue;
        }
        // Only what successful requests set up comes back.
        TargetRecord kept = settled.record;
        for (LunRecord& l : kept.luns)
            l.pendingGrants.clear();
        for (const LunRecord& l : settled.record.luns) {
            if (std::string problem = RestoreProblem(l); !problem.empty()) {
                kept.removeLun(l.number);
                action("dropped LUN " + std::to_string(l.number) + " of " + Shown(record.name) +
                       ": " + problem);
            }
        }
        if (kept.luns.empty() && !settled.record.luns.empty()) {
            store_.remove(record.name);
            action("dropped the target " + Shown(record.name));
            continue;
        }
        try {
            restore(kept);
            if (FormatRecord(kept) != FormatRecord(record))
                store_.save(kept);
            log_->info("service start: restored the target " + Shown(record.name) +
                       ", which the kernel's target did not have: " + Contents(kept));
            notes.push_back("restored " + Shown(record.name));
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
            trouble(f.code(), "could not restore " + Shown(record.name) + ": " + f.what() + left);
        }
    }
    if (!problems.empty())
        throw Failure(firstCode != 0 ? firstCode : kIoError,
                      Joined(problems) + (notes.empty() ? "" : "; also " + Joined(notes)));
    return Joined(notes);
}

}  // namespace scsitarget
}  // namespace ksso
