/*
 * Turns ksso-host's argument list into an Options value and builds the help and version texts.
 * Parsing has two stages: a loop reads the arguments from left to right into a local Options and
 * notes which options were given, then, with the command known, options that are not its own are
 * refused and its own needs are checked. Options may therefore stand before or after the command.
 * The caller's Options is written only when parsing succeeds; each failure returns false with one
 * message in error. Nothing here prints or looks at a file, so a path is accepted whether or not
 * it exists.
 */
#include "Cli.h"

#include <algorithm>

namespace ksso {
namespace harness {
namespace {

// The word a user types for the command, used to name it when an option is refused, so it must
// match the words ParseCommandLine compares with. The switch has no default label, which lets a
// compiler warn when a Command is added and not handled here.
std::string CommandName(Command command) {
    switch (command) {
        case Command::Map:
            return "map";
        case Command::Unmap:
            return "unmap";
        case Command::Demo:
            return "demo";
        case Command::List:
            return "list";
        case Command::Check:
            return "check";
        case Command::Help:
        case Command::Version:
            break;
    }
    return "help";
}

}  // namespace

// Stops at the first error, so of several mistakes only the leftmost in the loop is reported. When
// an option is repeated, the later value replaces the earlier one.
bool ParseCommandLine(const std::vector<std::string>& args, Options& out, std::string& error) {
    // Filled in place of out, so that a failure halfway leaves the caller's value as it was.
    Options o;
    // Needed beside o.command because that starts as Help: without the flag, the word "help" and
    // no command at all would look the same.
    bool commandSeen = false;
    // Options given, so that a command can refuse those that are not its own.
    std::vector<std::string> given;
    // An index rather than a range loop, because takeValue moves i on when an option's value is
    // the next argument.
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string value;
        // Tells "--plugin=" from "--plugin": both leave value empty, but only the second may take
        // the next argument as its value.
        bool hasInlineValue = false;
        if (arg.compare(0, 2, "--") == 0) {
            // Only the first '=' splits, so "--plugin=/a=b" gives the value "/a=b". From here on
            // arg is the bare option name, which the comparisons below and the list of given
            // options rely on. Arguments without a leading "--" are not split, so "-h=x" ends as
            // an unknown option.
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                hasInlineValue = true;
            }
        }
        // Stores the option's value, from after the '=' or from the next argument, which the loop
        // then skips. The next argument is taken whatever it looks like: "--plugin --help" sets
        // the plug-in path to "--help" and shows no help. On failure slot keeps its value and
        // error is set, so the caller only has to return false.
        auto takeValue = [&](std::string& slot) {
            if (!hasInlineValue) {
                if (i + 1 >= args.size()) {
                    error = arg + " needs a value";
                    return false;
                }
                value = args[++i];
            }
            // Covers both "--plugin=" and an empty next argument. An empty string in Options
            // stands for "not given", so letting one through would silently select the default
            // plug-in or initiator name.
            if (value.empty()) {
                error = arg + " needs a non-empty value";
                return false;
            }
            slot = value;
            return true;
        };
        if (arg.compare(0, 2, "--") == 0)
            given.push_back(arg);
        // For switches: "--json=false" is refused rather than read as turning JSON on.
        auto noValue = [&]() {
            if (hasInlineValue) {
                error = arg + " takes no value";
                return false;
            }
            return true;
        };
        // Returns at once, so later arguments are not looked at and a command seen before is
        // dropped: "map --help" shows the help although --snapshots is missing. A mistake further
        // left still wins, as in "bogus --help". out is reset to the defaults so that nothing
        // parsed so far leaks into it.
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
        } else if (arg == "--json") {
            if (!noValue())
                return false;
            o.json = true;
        } else if (arg == "--storage-host") {
            if (!noValue())
                return false;
            o.storageHost = true;
        } else if (arg == "--mount-host") {
            if (!noValue())
                return false;
            o.mountHost = true;
        } else if (arg == "--tgt-conf-dir") {
            if (!takeValue(o.tgtConfDir))
                return false;
        } else if (arg == "--iscsid-socket") {
            if (!takeValue(o.iscsidSocket))
                return false;
        } else if (!arg.empty() && arg[0] == '-') {
            // Has to come after every known option and before the command words; otherwise a
            // mistyped option such as "--jsn" would be reported as an unknown command.
            error = "unknown option " + arg;
            return false;
        } else if (!commandSeen) {
            // The first argument that is neither an option nor an option's value is the command.
            commandSeen = true;
            if (arg == "map")
                o.command = Command::Map;
            else if (arg == "unmap")
                o.command = Command::Unmap;
            else if (arg == "demo")
                o.command = Command::Demo;
            else if (arg == "list")
                o.command = Command::List;
            else if (arg == "check")
                o.command = Command::Check;
            else if (arg == "help")
                o.command = Command::Help;
            else {
                error = "unknown command " + arg + " (map, unmap, list, check, demo or --help)";
                return false;
            }
        } else {
            // A second plain word, as in "map set.json": the snapshot-set file is accepted only
            // through --snapshots.
            error = "unexpected argument " + arg;
            return false;
        }
    }
    // Must come before the check of the options: with no command, o.command is still Help, which
    // accepts every known option, and "--json" alone would pass as a request for help.
    if (!commandSeen) {
        error = "no command given (map, unmap, list, check, demo or --help)";
        return false;
    }
    // The options each command accepts, spelled as in the loop above. A new option has to be added
    // here too, or every command but help refuses it. This waits until the loop is over because an
    // option may precede its command, as in "--json list".
    std::vector<std::string> own;
    switch (o.command) {
        case Command::Map:
        case Command::Unmap:
            // Shared by map and unmap, so --remap gets past this list for unmap as well and is
            // refused further down with a message of its own.
            own = {"--snapshots", "--target-side",    "--remap",
                   "--plugin",    "--initiator-name", "--iscsiadm"};
            break;
        case Command::Demo:
            own = {"--plugin", "--iscsiadm"};
            break;
        case Command::List:
            own = {"--json"};
            break;
        case Command::Check:
            own = {"--storage-host", "--mount-host", "--tgt-conf-dir", "--iscsid-socket"};
            break;
        // The word "help" comes here with an empty list and is let through below; --version never
        // does, as it returned inside the loop.
        case Command::Help:
        case Command::Version:
            break;
    }
    for (const std::string& option : given) {
        // The word "help" tolerates any known option, so "help --json" still shows the help.
        if (o.command == Command::Help || std::find(own.begin(), own.end(), option) != own.end())
            continue;
        std::string list;
        for (const std::string& name : own)
            list += (list.empty() ? "" : ", ") + name;
        // For "list --remap" this gives "list does not take --remap (it takes --json)". Only the
        // first misplaced option, in the order typed, is named.
        error = CommandName(o.command) + " does not take " + option +
                (own.empty() ? std::string() : " (it takes " + list + ")");
        return false;
    }
    if (o.command == Command::Map || o.command == Command::Unmap) {
        // Empty can only mean that the option was absent, since takeValue refuses an empty value.
        if (o.snapshots.empty()) {
            error = "--snapshots FILE is needed";
            return false;
        }
        if (o.remap && o.command == Command::Unmap) {
            error = "--remap belongs to map: unmap has no remap road";
            return false;
        }
    }
    out = o;
    return true;
}

// The option names, defaults and command rules in this text are written by hand: a change to
// ParseCommandLine or to a default in Options needs the same change here. Only the plug-in path is
// filled in at run time.
std::string HelpText(const std::string& defaultPlugin) {
    // A raw string ends at the first parenthesis that is directly followed by a double quote, so
    // that pair must not appear inside the text. It is closed on purpose after "(default: " to
    // insert defaultPlugin, and the second raw string starts with the parenthesis that closes the
    // phrase.
    return R"(ksso-host: a host snapshot framework in miniature, for trying the plug-in.

Usage:
  ksso-host map   --snapshots FILE [--target-side] [--remap] [options]
  ksso-host unmap --snapshots FILE [--target-side] [options]
  ksso-host list  [--json]
  ksso-host check [--storage-host | --mount-host] [--tgt-conf-dir DIR]
                  [--iscsid-socket NAME]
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
                       kernel has no iSCSI transport or shows no session)

The plug-in reads registry.ini and clients.ini in $KSSO_CONFIG_DIR (default
/etc/ksso): see ksso-registry.ini(5) and ksso-clients.ini(5).

After a request, a line sums up where the records ended, for example
  host: 3 records: 2 mapped, 1 failed (status 11 SnapMapRequested)
A record succeeded when it ended in its road's status: 9 SnapMapped for a
target-side map (or 11 SnapMapRequested with fresh LUN properties: a hardware
snapshot's LUN already granted to the client is reused), 9 with fresh LUN
properties for a remap, 12 SnapDeviceFound for the mount host's map, 14
SnapUnmapped for a target-side unmap (15 SnapUnmapRequested means a grant, LUN
or target is still in place, such as a hardware target another mount host
still holds a LUN in), 18 SnapDeviceReleased for the mount host's unmap.

list shows what this storage host exports: each target the backend keeps a
record of (registry.ini [ScsiTarget] sStateDir) and each target in the
service (tgt, or the kernel's target with sBackend = lio) named as the
plug-in names them, with tgt's tid, and per LUN its number, serial, state
(live, being set up, being deleted, or not recorded), backing path, granted
initiators and the initiators with a session to the target. Then it names
every inconsistency between the records, tgt's configuration files and the
service, and what to do about it. It takes no lock and writes nothing, so it
may run while requests do.
  --json               print JSON instead (the shape is in ksso-host(1))

check checks this host's configuration and services, one line per check:
"ok:", "problem:" with what to fix, "warning:" or "skipped:". It reads
registry.ini and clients.ini against their schemas, chap.ini as the plug-in
does, and the client records, looks where the platform log goes (the
sLogFile file, or a listener on /dev/log), runs tgtadm and asks tgtd for its
targets, looks at the state directory (safe, and on a writable file system
with room left), compares the portals of this host's client records and of
sTgtdCommand with those tgtd listens on, looks for tgt's include of the
exports when tgt-admin is installed, runs iscsiadm --version, and looks for
the kernel's iSCSI tcp transport, this host's initiator name and iscsid.
  --storage-host       only the storage host's checks count: the mount
                       host's (iscsiadm, iscsid) are reported as warnings
  --mount-host         only the mount host's checks count: the storage host's
                       (tgtadm, tgtd, state directory, portals, include)
                       are warnings
                       (neither or both: everything counts)
  --tgt-conf-dir DIR   where tgt's configuration includes files from
                       (default: /etc/tgt/conf.d)
  --iscsid-socket NAME the abstract unix socket iscsid answers on
                       (default: ISCSIADM_ABSTRACT_NAMESPACE, open-iscsi's)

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

Exit status, by cause and the same for every command:
  0  done: every record ended in its road's success status and the plug-in
     answered 0; list found the records and the service agree; every check
     that counts passed; the demo worked
  1  it failed: no record succeeded (whether the plug-in answered a failure,
     as a map does, or went on and answered 0, as an unmap does), or every
     record did but the plug-in answered a failure; list found
     inconsistencies; check found a problem; a demo step failed
  2  it could not be run: a bad command line or FILE, a plug-in that would
     not load, a FILE that could not be written back; list could not look
     (the service does not answer, the configuration is broken or the state
     directory is not safe); the demo could not set up
  3  map or unmap did part of the work: some records succeeded and others
     did not (the table says which); run it again once the cause is dealt with
A bad FILE is never changed. The demo stopped by a signal exits 128 + the
signal.
)";
}

// The version is inserted as given, without any check of its form.
std::string VersionText(const std::string& version) {
    return "ksso-host " + version + "\n";
}

}  // namespace harness
}  // namespace ksso
