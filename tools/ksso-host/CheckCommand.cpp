/*
 * Runs the host's checks and turns their verdicts into printed lines and an exit status. The ini
 * files are loaded first, and what they hold is handed to the checks that need it; where a file is
 * broken, skipped lines name what could not be checked. Checking and reporting are separate
 * passes: the first collects each finding with the side it belongs to, and the second decides from
 * the options whether a problem on that side counts.
 */
#include "CheckCommand.h"

#include "Printer.h"
#include "config/ChapSecrets.h"
#include "config/ConfigFiles.h"

namespace ksso {
namespace harness {
namespace {

bool Counts(Side side, const Options& o) {
    // Equal flags mean neither or both were given, and then each side counts. With only the mount
    // host asked for, a storage-host problem does not count, while one of Side::Both still does.
    const bool both = o.storageHost == o.mountHost;
    switch (side) {
        case Side::StorageHost:
            return both || o.storageHost;
        case Side::MountHost:
            return both || o.mountHost;
        case Side::Both:
            break;
    }
    return true;
}

// chap.ini holds no settings a later check reads: only whether it loads.
config::IniFile LoadChap() {
    config::ChapSecrets::Load();
    return config::IniFile();
}

// Needed only for problems that do not count. Side::Both always counts, so two names are enough.
const char* SideName(Side side) {
    return side == Side::StorageHost ? "a storage-host check" : "a mount-host check";
}

}  // namespace

std::vector<CheckLine> RunChecks(const Options& options) {
    std::vector<CheckLine> lines;
    // Each stays empty when its file does not load, and the branches below test for that before
    // reading it.
    std::optional<config::IniFile> registry, clients;
    lines.push_back(CheckConfigFile("registry.ini", config::LoadRegistry, registry));
    lines.push_back(CheckConfigFile("clients.ini", config::LoadClients, clients));
    std::optional<config::IniFile> chap;
    lines.push_back(CheckConfigFile("chap.ini", LoadChap, chap));
    if (clients) {
        for (CheckLine& line : CheckClientRecords(*clients))
            lines.push_back(std::move(line));
    } else {
        lines.push_back(
            {Side::Both, Verdict::Skipped, "the client records: clients.ini is broken"});
    }
    // Nothing below may run without the registry, because the settings are read from it; hence the
    // early return.
    if (!registry) {
        lines.push_back({Side::StorageHost, Verdict::Skipped,
                         "tgtadm, tgtd, the state directory and tgt's include: registry.ini is "
                         "broken, and its settings say where they are"});
        lines.push_back({Side::MountHost, Verdict::Skipped, "iscsiadm: registry.ini is broken"});
        return lines;
    }
    const scsitarget::Settings settings = scsitarget::ReadSettings(*registry);
    for (CheckLine& line : CheckRegistryValues(*registry))
        lines.push_back(std::move(line));
    lines.push_back(CheckPlatformLog(settings.log));
    for (CheckLine& line : CheckStorageHost(settings, options.tgtConfDir))
        lines.push_back(std::move(line));
    // The portal check needs both files. The registry is certain to be loaded here, so only the
    // clients are tested.
    if (clients) {
        for (CheckLine& line : CheckPortals(settings, *registry, *clients))
            lines.push_back(std::move(line));
    } else {
        lines.push_back({Side::StorageHost, Verdict::Skipped,
                         "whether mount hosts find the target service at this host's client "
                         "record: clients.ini is broken"});
    }
    lines.push_back(CheckMountHost(*registry));
    lines.push_back(CheckIscsid(options.iscsidSocket));
    return lines;
}

int ReportChecks(const std::vector<CheckLine>& lines, const Options& options, std::ostream& out) {
    size_t problems = 0, warnings = 0;
    for (const CheckLine& line : lines) {
        const std::string text = OneLine(line.text);
        switch (line.verdict) {
            case Verdict::Ok:
                out << "ok: " << text << "\n";
                break;
            case Verdict::Skipped:
                out << "skipped: " << text << "\n";
                break;
            case Verdict::Warning:
                ++warnings;
                out << "warning: " << text << "\n";
                break;
            case Verdict::Problem:
                if (Counts(line.side, options)) {
                    ++problems;
                    out << "problem: " << text << "\n";
                } else {
                    // Counted as a warning, so it cannot fail the run: a lone storage-host problem
                    // under --mount-host ends in "0 problem(s), 1 warning(s)" and the passing
                    // status.
                    ++warnings;
                    out << "warning: " << text << " (" << SideName(line.side)
                        << ", not counted on this host)\n";
                }
                break;
        }
    }
    out << "check: " << problems << " problem(s), " << warnings << " warning(s)\n";
    out.flush();
    // Warnings and skipped lines leave the exit status alone.
    return problems == 0 ? kExitChecksPassed : kExitChecksFailed;
}

int RunCheck(const Options& options, std::ostream& out) {
    return ReportChecks(RunChecks(options), options, out);
}

}  // namespace harness
}  // namespace ksso
