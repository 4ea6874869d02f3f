/*
 * Loads the settings, gathers what the records say and what the target service shows, compares the
 * two and prints the outcome. ReadRecords starts an ExportSources, TakeLook or TakeLioLook adds
 * the service's side, and the comparison turns it into the ExportView that is printed. What stops
 * a look is rethrown as CannotLook with advice in its text, so RunList turns it into an exit
 * status in one place. A difference is reported only after a second look shows it too.
 */
#include "ListCommand.h"

#include <sys/stat.h>

#include <set>
#include <stdexcept>

#include "ExportView.h"
#include "KSSnapSCSIServerUtils.h"
#include "ListOutput.h"
#include "StateDirCheck.h"
#include "config/ConfigFiles.h"
#include "scsitarget/core/RecordStore.h"
#include "scsitarget/core/Settings.h"
#include "scsitarget/core/StateFiles.h"
#include "scsitarget/lio/ConfigFs.h"
#include "scsitarget/lio/LioLayout.h"
#include "scsitarget/lio/LioView.h"
#include "scsitarget/tgt/Tgtadm.h"

namespace ksso {
namespace harness {
namespace {

// What to do when tgt's listing could not be had.
std::string TgtadmAdvice(const scsitarget::TgtadmError& e) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a kind is added. Kinds without advice of their own break out to the shared return
    // below.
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

// The view is computed from the sources beside it, so replace the two together and never mix them
// from different looks.
struct Look {
    ExportSources sources;
    ExportView view;
};

// Why a look could not be taken, with what to do about it.
struct CannotLook : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The records first, so that whatever a request adds meanwhile is in the
// record before it is in the service.
void ReadRecords(const scsitarget::RecordStore& store, ExportSources& sources) {
    sources.recordDir = store.dir();
    sources.namePrefix = ScsiServerTargetIqnBase;
    // The lambda holds the store by reference, so the store must outlive every Look made from it.
    // RunList declares the store before its looks for that reason.
    sources.alive = [&store](const std::string& token) { return store.alive(token); };
    try {
        struct stat st;
        // lstat does not follow a symbolic link, so a link in place of the directory counts as not
        // a directory and is refused. A failing lstat is no error here; loadAll then deals with
        // the path.
        if (::lstat(store.dir().c_str(), &st) == 0) {
            std::string problem = S_ISDIR(st.st_mode) ? scsitarget::OwnershipProblem(st)
                                                      : std::string("is not a directory");
            if (!problem.empty())
                throw scsitarget::Untrusted("the directory", store.dir(), problem);
        }
        sources.records = store.loadAll(sources.recordProblems);
    } catch (const scsitarget::Failure& e) {
        throw CannotLook(std::string(e.what()) + "; make the state directory " +
                         scsitarget::Shown(store.dir()) + " readable, then list again");
    }
}

// tgt's configuration files, which its service reads when it starts.
void ReadConfFiles(const scsitarget::RecordStore& store, ExportSources& sources) {
    sources.confDir = store.dir() + "/conf";
    const std::string suffix = ".conf";
    try {
        for (const std::string& file : scsitarget::Entries(sources.confDir)) {
            // The size test keeps the subtraction from wrapping on short names and rules out a
            // bare ".conf", which would give an empty key. "a.conf" passes and is stored under
            // "a"; names starting with a dot are skipped.
            if (file.size() <= suffix.size() || file[0] == '.' ||
                file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            std::string text;
            // A false return leaves the file out of confFiles and the loop goes on, while a
            // Failure ends the whole look.
            if (scsitarget::ReadOwnFile(sources.confDir + "/" + file, text))
                sources.confFiles[file.substr(0, file.size() - suffix.size())] = text;
        }
    } catch (const scsitarget::Failure& e) {
        throw CannotLook(std::string(e.what()) + "; make tgt's configuration files in " +
                         scsitarget::Shown(sources.confDir) +
                         " the state directory owner's, "
                         "then list again");
    }
}

// One look at both sides.
Look TakeLook(const scsitarget::RecordStore& store, scsitarget::Tgtadm& tgtadm) {
    Look look;
    ReadRecords(store, look.sources);
    ReadConfFiles(store, look.sources);
    try {
        look.sources.shown = tgtadm.showTargets();
    } catch (const scsitarget::TgtadmError& e) {
        // Handlers are tried in order, so this one stays ahead of the Failure handler: only
        // TgtadmError carries the kind that picks the advice.
        throw CannotLook(std::string(e.what()) + "; " + TgtadmAdvice(e));
    } catch (const scsitarget::Failure& e) {
        throw CannotLook(std::string(e.what()) +
                         "; check that registry.ini [ScsiTarget] sTgtadm names tgt's tgtadm");
    }
    look.view = CompareExports(look.sources);
    return look;
}

// Initiators with a session, as each ACL's info tells.
std::vector<std::string> LioSessions(const scsitarget::ConfigFs& fs,
                                     const scsitarget::LioTarget& t) {
    std::vector<std::string> with;
    for (const auto& acl : t.acls) {
        try {
            // A session is recognised by the text "LIO Session ID" in the ACL's info, so an
            // initiator that is allowed but not logged in is not listed.
            const std::string info = fs.read(scsitarget::lio::AclDir(t.name, acl.first) + "/info");
            if (info.find("LIO Session ID") != std::string::npos)
                with.push_back(acl.first);
        } catch (const scsitarget::Failure&) {
            // An ACL going away meanwhile has no session to show.
        }
    }
    return with;
}

// The same on the kernel's target: configfs as its driver sees it.
Look TakeLioLook(const scsitarget::RecordStore& store, const std::string& configfsRoot,
                 const std::string& portal) {
    Look look;
    ReadRecords(store, look.sources);
    look.sources.configfsRoot = configfsRoot;
    look.sources.lioPortal = portal;
    const scsitarget::ConfigFs fs(configfsRoot);
    // Tested before any target is listed, so a kernel target that is not loaded ends as a failed
    // look and not as a difference between records and service.
    if (!fs.isDir(scsitarget::lio::kCoreDir))
        throw CannotLook("configfs at " + scsitarget::Shown(configfsRoot) +
                         " has no target/core: the kernel's target is not loaded there (is "
                         "configfs mounted, and target_core_mod loaded?); the plug-in's service "
                         "start loads it, or load it by hand (modprobe iscsi_target_mod), then "
                         "list again");
    std::set<std::string> recorded;
    for (const scsitarget::TargetRecord& r : look.sources.records)
        recorded.insert(r.name);
    for (const std::string& name : fs.subdirs(scsitarget::lio::kIscsiDir)) {
        // A target is passed over as someone else's only when it has no record and its name lacks
        // the prefix. A recorded target with another name is still read, and so is a prefixed one
        // without a record, which lets the comparison see leftovers on either side.
        if (recorded.count(name) == 0 &&
            name.compare(0, look.sources.namePrefix.size(), look.sources.namePrefix) != 0) {
            ++look.sources.lioOtherTargets;
            continue;
        }
        scsitarget::LioTarget t = scsitarget::ReadLioTarget(fs, name);
        if (!t.exists)
            continue;  // removed meanwhile
        // This needs the ACLs in t, so it has to run before t is moved into the list on the next
        // line.
        look.sources.lioSessions[name] = LioSessions(fs, t);
        look.sources.lio.push_back(std::move(t));
    }
    look.view = CompareLioExports(look.sources);
    return look;
}

}  // namespace

// Nothing is written to out until the looks are done. On every early return the reason goes to err
// and out stays empty, so a program reading the JSON does not get half an answer.
int RunList(const Options& options, std::ostream& out, std::ostream& err) {
    const char* cannot = "ksso-host list: cannot look at the exports: ";
    scsitarget::Settings settings;
    try {
        settings = scsitarget::ReadSettings(config::LoadRegistry());
    } catch (const config::ConfigError& e) {
        err << cannot << e.what() << "; fix that line (ksso-host check shows every problem)\n";
        return kExitListCannotLook;
    }
    // The state directory is judged before the store is used or the service is asked, so its own
    // message comes out first.
    const StateDirLook dir = LookAtStateDir(settings.stateDir);
    if (!dir.problem.empty()) {
        err << cannot << dir.problem << "\n";
        return kExitListCannotLook;
    }
    // Any value other than "lio" is handled as tgt from here on.
    const bool lio = settings.backend == "lio";
    scsitarget::RecordStore store(settings.stateDir, lio ? "lio" : "tgt");
    // Made for both backends, though only TakeLook asks it; the kernel's target is read through
    // configfs alone.
    scsitarget::Tgtadm tgtadm(settings.tgtadm, settings.controlPort, settings.tgtadmTimeout);
    // Both looks go through this lambda, so the second reads everything afresh in the same way as
    // the first.
    const auto take = [&] {
        return lio ? TakeLioLook(store, settings.configfsRoot, settings.lioPortal)
                   : TakeLook(store, tgtadm);
    };
    Look look;
    try {
        look = take();
        if (!look.view.inconsistencies.empty()) {
            // A request that ran between reading the records and the
            // service's view can look like an inconsistency: only what a
            // second look shows again is one.
            Look again = take();
            // If the first look finds A and B and the second finds B and C, only B stays. C may be
            // a request caught halfway, just as A was.
            again.view.inconsistencies =
                SeenInBoth(look.view.inconsistencies, again.view.inconsistencies);
            // The newer look is the one printed, with its list already cut down. If the second
            // look throws instead, the command fails even though the first one succeeded.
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
    // The status comes from the same filtered list that was printed, so it agrees with the
    // "consistent" key of the JSON.
    return look.view.inconsistencies.empty() ? kExitListConsistent : kExitListInconsistent;
}

}  // namespace harness
}  // namespace ksso
