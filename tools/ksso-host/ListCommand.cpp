#include "ListCommand.h"

#include <stdexcept>

#include "ExportView.h"
#include "KSSnapSCSIServerUtils.h"
#include "ListOutput.h"
#include "StateDirCheck.h"
#include "config/ConfigFiles.h"
#include "scsitarget/RecordStore.h"
#include "scsitarget/Settings.h"
#include "scsitarget/Tgtadm.h"

namespace ksso {
namespace harness {
namespace {

// What to do when tgt's listing could not be had.
std::string TgtadmAdvice(const scsitarget::TgtadmError& e) {
    switch (e.kind()) {
        case scsitarget::TgtadmError::NotAnswering:
            return "start tgtd (systemctl start tgt, or the command of registry.ini [ScsiTarget] "
                   "sTgtdCommand) so that it answers on the configured control port, then list "
                   "again";
        case scsitarget::TgtadmError::CannotRun:
            return "install tgt, or set registry.ini [ScsiTarget] sTgtadm to tgt's tgtadm";
        case scsitarget::TgtadmError::TimedOut:
            return "tgtd is stuck or overloaded; look at it, or raise nTgtadmTimeoutMs";
        case scsitarget::TgtadmError::Refused:
        case scsitarget::TgtadmError::Unexpected:
            break;
    }
    return "check that registry.ini [ScsiTarget] sTgtadm names tgt's tgtadm";
}

struct Look {
    ExportSources sources;
    ExportView view;
};

// Why a look could not be taken, with what to do about it.
struct CannotLook : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One look at both sides: the records first, so that whatever a request
// adds meanwhile is in the record before it is in tgt.
Look TakeLook(const scsitarget::RecordStore& store, scsitarget::Tgtadm& tgtadm) {
    Look look;
    look.sources.recordDir = store.dir();
    look.sources.namePrefix = ScsiServerTargetIqnBase;
    look.sources.alive = [&store](const std::string& token) { return store.alive(token); };
    try {
        look.sources.records = store.loadAll(look.sources.recordProblems);
    } catch (const scsitarget::Failure& e) {
        throw CannotLook(std::string(e.what()) + "; make the state directory " +
                         scsitarget::Shown(store.dir()) + " readable, then list again");
    }
    try {
        look.sources.shown = tgtadm.showTargets();
    } catch (const scsitarget::TgtadmError& e) {
        throw CannotLook(std::string(e.what()) + "; " + TgtadmAdvice(e));
    } catch (const scsitarget::Failure& e) {
        throw CannotLook(std::string(e.what()) +
                         "; check that registry.ini [ScsiTarget] sTgtadm names tgt's tgtadm");
    }
    look.view = CompareExports(look.sources);
    return look;
}

}  // namespace

int RunList(const Options& options, std::ostream& out, std::ostream& err) {
    const char* cannot = "ksso-host list: cannot look at the exports: ";
    scsitarget::Settings settings;
    try {
        settings = scsitarget::ReadSettings(config::LoadRegistry());
    } catch (const config::ConfigError& e) {
        err << cannot << e.what() << "; fix that line (ksso-host check shows every problem)\n";
        return kExitListCannotLook;
    }
    const StateDirLook dir = LookAtStateDir(settings.stateDir);
    if (!dir.problem.empty()) {
        err << cannot << dir.problem << "\n";
        return kExitListCannotLook;
    }
    scsitarget::RecordStore store(settings.stateDir);
    scsitarget::Tgtadm tgtadm(settings.tgtadm, settings.controlPort, settings.tgtadmTimeout);
    Look look;
    try {
        look = TakeLook(store, tgtadm);
        if (!look.view.inconsistencies.empty()) {
            // A request that ran between reading the records and tgt's
            // listing can look like an inconsistency: only what a second
            // look shows again is one.
            Look again = TakeLook(store, tgtadm);
            again.view.inconsistencies =
                SeenInBoth(look.view.inconsistencies, again.view.inconsistencies);
            look = std::move(again);
        }
    } catch (const CannotLook& e) {
        err << cannot << e.what() << "\n";
        return kExitListCannotLook;
    }
    if (options.json)
        out << ExportJson(look.view, settings.stateDir);
    else
        PrintExportTable(out, look.view, store.dir());
    out.flush();
    return look.view.inconsistencies.empty() ? kExitListConsistent : kExitListInconsistent;
}

}  // namespace harness
}  // namespace ksso
