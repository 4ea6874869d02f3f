/*
 * Carries one request from loading to saving: it reads the records and the plug-in, wraps each
 * record in a host object, makes a single call into the plug-in, then judges, prints and writes
 * back what the call left. Problems before the call return kExitHarnessError with nothing written.
 * After the call the order counts: the ends are read while the host objects exist, and those are
 * destroyed before the library is unloaded.
 */
#include "Run.h"

#include <memory>
#include <vector>

#include "HostOSUtil.h"
#include "HostSnapInfo.h"
#include "Outcome.h"
#include "Plugin.h"
#include "Printer.h"
#include "SnapshotSet.h"

namespace ksso {
namespace harness {

int RunRequest(const Options& options, const std::string& defaultPlugin, std::ostream& out,
               std::ostream& err) {
    SnapshotSet set;
    std::string error;
    if (!LoadSnapshotSet(options.snapshots, set, error)) {
        err << "ksso-host: " << error << "\n";
        return kExitHarnessError;
    }
    const std::string pluginPath = options.plugin.empty() ? defaultPlugin : options.plugin;
    std::unique_ptr<Plugin> plugin = Plugin::Load(pluginPath, error);
    if (!plugin) {
        err << "ksso-host: " << error << "\n";
        return kExitHarnessError;
    }

    RequestFlags flags;
    // The reader refuses a file that sets either of these two bits, so the command line alone
    // decides them. The result goes into flags and not into set.request, because a saved file
    // holding them could not be loaded again.
    flags.volumeFlags = set.request.volumeFlags | (options.targetSide ? kVolumeFlagTargetSide : 0);
    flags.actionFlags = set.request.actionFlags | (options.remap ? kActionFlagRemap : 0);

    ConsolePrinter printer(out);
    const bool map = options.command == Command::Map;
    const char* entry = map ? "ksso_mapSnaps" : "ksso_unmapSnaps";
    std::string road = options.remap ? "remap" : options.targetSide ? "target side" : "mount host";
    printer.HostNote(std::string(entry) + ", " + road + ", " +
                     std::to_string(set.snapshots.size()) + " snapshot record(s) from " +
                     options.snapshots + ", plug-in " + pluginPath);

    // records owns the host objects and pointers is the plain array the entry point takes. The
    // objects sit behind unique_ptr, so growing the vector does not move them and the pointers
    // stay valid.
    std::vector<std::unique_ptr<HostSnapInfo>> records;
    std::vector<KSSO::SnapInfo*> pointers;
    for (size_t i = 0; i < set.snapshots.size(); ++i) {
        records.push_back(std::make_unique<HostSnapInfo>(set.snapshots[i], i, flags, printer));
        pointers.push_back(records.back().get());
    }
    HostOSUtilOptions osOptions;
    osOptions.initiatorName = options.initiatorName;
    osOptions.iscsiadm = options.iscsiadm;
    osOptions.serviceNumber = set.request.serviceNumber;
    HostOSUtil osUtil(osOptions, printer);

    const short count = static_cast<short>(pointers.size());  // at most kMaxSnapshots
    const SnapsFn call = map ? plugin->api().mapSnaps : plugin->api().unmapSnaps;
    int answer = call(pointers.data(), count, &osUtil);
    printer.HostNote(std::string(entry) + " answered " + std::to_string(answer));

    // Collected even when the answer is a failure: the table, the summary and the write-back
    // follow in either case.
    std::vector<RecordEnd> ends;
    for (const auto& record : records)
        ends.push_back(
            {record->getSnapStatus(), record->wroteMetadata(KSSO::SM_MDT_SCSI_LUN_PROP)});
    const Road roadTaken = RoadOf(options);
    const Outcome outcome = Tally(roadTaken, ends);
    records.clear();
    plugin.reset();  // a host unloads the plug-in when its request is done
    PrintStatusTable(out, set);
    printer.HostNote(SummaryLine(roadTaken, outcome));
    for (const std::string& remark : FailureRemarks(roadTaken, outcome))
        printer.HostNote(remark);

    // A failed write-back decides the exit status whatever the plug-in answered, so the message
    // carries that answer.
    if (!SaveSnapshotSet(options.snapshots, set, error)) {
        err << "ksso-host: the plug-in answered " << answer
            << " but the records could not be written back: " << error << "\n";
        return kExitHarnessError;
    }
    printer.HostNote("wrote the records back to " + options.snapshots);
    return RequestExitStatus(answer, outcome);
}

}  // namespace harness
}  // namespace ksso
