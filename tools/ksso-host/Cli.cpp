#include "Cli.h"

namespace ksso {
namespace harness {

bool ParseCommandLine(const std::vector<std::string>& args, Options& out, std::string& error) {
    Options o;
    bool commandSeen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string value;
        bool hasInlineValue = false;
        if (arg.compare(0, 2, "--") == 0) {
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                hasInlineValue = true;
            }
        }
        auto takeValue = [&](std::string& slot) {
            if (!hasInlineValue) {
                if (i + 1 >= args.size()) {
                    error = arg + " needs a value";
                    return false;
                }
                value = args[++i];
            }
            if (value.empty()) {
                error = arg + " needs a non-empty value";
                return false;
            }
            slot = value;
            return true;
        };
        auto noValue = [&]() {
            if (hasInlineValue) {
                error = arg + " takes no value";
                return false;
            }
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            out = Options{};
            out.command = Command::Help;
            return true;
        } else if (arg == "--version") {
            out = Options{};
            out.command = Command::Version;
            return true;
        } else if (arg == "--snapshots") {
            if (!takeValue(o.snapshots))
                return false;
        } else if (arg == "--plugin") {
            if (!takeValue(o.plugin))
                return false;
        } else if (arg == "--initiator-name") {
            if (!takeValue(o.initiatorName))
                return false;
        } else if (arg == "--iscsiadm") {
            if (!takeValue(o.iscsiadm))
                return false;
        } else if (arg == "--target-side") {
            if (!noValue())
                return false;
            o.targetSide = true;
        } else if (arg == "--remap") {
            if (!noValue())
                return false;
            o.remap = true;
        } else if (!arg.empty() && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        } else if (!commandSeen) {
            commandSeen = true;
            if (arg == "map")
                o.command = Command::Map;
            else if (arg == "unmap")
                o.command = Command::Unmap;
            else if (arg == "demo")
                o.command = Command::Demo;
            else if (arg == "help")
                o.command = Command::Help;
            else {
                error = "unknown command " + arg + " (map, unmap, demo or --help)";
                return false;
            }
        } else {
            error = "unexpected argument " + arg;
            return false;
        }
    }
    if (!commandSeen) {
        error = "no command given (map, unmap, demo or --help)";
        return false;
    }
    if (o.command == Command::Map || o.command == Command::Unmap) {
        if (o.snapshots.empty()) {
            error = "--snapshots FILE is needed";
            return false;
        }
        if (o.remap && o.command == Command::Unmap) {
            error = "--remap belongs to map: unmap has no remap road";
            return false;
        }
    } else if (o.command == Command::Demo) {
        if (!o.snapshots.empty() || o.targetSide || o.remap || !o.initiatorName.empty()) {
            error = "demo takes only --plugin and --iscsiadm";
            return false;
        }
    }
    out = o;
    return true;
}

std::string HelpText(const std::string& defaultPlugin) {
    return R"(ksso-host: a host snapshot framework in miniature, for trying the plug-in.

Usage:
  ksso-host map   --snapshots FILE [--target-side] [--remap] [options]
  ksso-host unmap --snapshots FILE [--target-side] [options]
  ksso-host demo  [--plugin PATH] [--iscsiadm PATH]
  ksso-host --help
  ksso-host --version

map and unmap load the plug-in, build one host snapshot record per entry of
the snapshot-set FILE (JSON), call ksso_mapSnaps or ksso_unmapSnaps once for
all of them, print every message the plug-in logs (level, record, function,
text) and a table of each record's final status and metadata, and write the
records back to FILE atomically. FILE is the hand-over between the storage
host and the mount host: map it with --target-side on the storage host, then
map it without on the mount host; unmap runs the other way round.

  --snapshots FILE     the snapshot-set file, read and written back
  --target-side        set the target-side volume flag (bit 5): this is the
                       storage host, where the SCSI target service runs
  --remap              set the remap action flag (bit 37): move the grants of
                       mapped developer snapshots to the client's initiator
  --plugin PATH        the plug-in to load; without it, the one of the same
                       build when ksso-host runs in its build directory, else
                       the one installed beside this ksso-host
                       (default: )" +
           defaultPlugin + R"()
  --initiator-name IQN this host's initiator name (default: the InitiatorName
                       line of /etc/iscsi/initiatorname.iscsi)
  --iscsiadm PATH      the iscsiadm the initiator refresh runs
                       (`iscsiadm -m session --rescan`; skipped where the
                       kernel has no iSCSI transport)

The plug-in reads registry.ini and clients.ini in $KSSO_CONFIG_DIR (default
/etc/ksso): see ksso-registry.ini(5) and ksso-clients.ini(5).

demo runs the whole round trip of a hardware snapshot on this machine with a
private tgtd on loopback, libiscsi as an initiator and, where QEMU can run, a
QEMU guest as the mount host (KSSO_DEMO_VM=0 leaves it out), narrating each
step, and removes everything it made. It runs from a build directory, beside
ksso-iscsi-read.

The snapshot-set file:
  {
    "request":   {"volumeFlags": 0, "actionFlags": 0, "serviceNumber": 0},
    "snapshots": [
      {"uuid": "...", "id": 42, "subNumber": 0, "multiTargetFlag": false,
       "engineId": 0, "subclientId": 12, "mountHostId": 7,
       "scsiServerHostId": 3, "mappedDevice": "/dev/...", "deviceDetails": "",
       "deviceNumber": 0, "clientInitiatorIQN": "",
       "metadata": {"SM_MDT_SCSI_TARGET_IQN": "...",
                    "SM_MDT_SCSI_LUN_PROP": "..."},
       "status": 0}
    ]
  }
Every field may be left out (an id left out is a value the host does not have;
an empty text is a text the host does not have), "snapshots" needs 1 to 32767
records, and unknown fields are errors. Metadata keys are the two names above
or decimal numbers.

Exit status: 0 when the entry point answered 0, 1 when it answered a failure,
2 when the harness could not run the request (bad command line or file, the
plug-in would not load, FILE could not be written back). A bad FILE is never
changed.
)";
}

std::string VersionText(const std::string& version) {
    return "ksso-host " + version + "\n";
}

}  // namespace harness
}  // namespace ksso
