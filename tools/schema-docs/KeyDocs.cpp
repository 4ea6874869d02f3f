/*
 * Supplies the words for the generated documents: one table of sections, one of keys, the opening
 * text of each example file, and the sentence on refused names. Render.cpp joins the tables with
 * the schema by comparing file, section and key as strings, so a row takes part only when its
 * spelling matches the schema exactly. Both tables are function-local statics built at the first
 * call and returned by const reference, which keeps the row pointers that Render.cpp takes valid
 * until the program exits. Row order has no effect on the output, because the renderers walk the
 * schema and look each row up.
 */
#include "KeyDocs.h"

#include <cstring>

namespace ksso {
namespace schemadocs {

// The intros go into the example files through CommentBlock alone, without Plain, so a backtick
// written here would appear there as it is. SectionOf returns the first row that fits, so a second
// row for the same file and section would go unused, and Mismatches would not report it. A section
// added to the schema needs a row here: ExampleFile, FillManPage and FillReadme all throw until it
// has one.
const std::vector<SectionDoc>& SectionDocs() {
    // The second column is the lookup name and must equal the schema's; the third is only what
    // ExampleFile writes between the brackets. So "client <id>" is matched against the schema,
    // while the example file shows [client 7]. Adjacent literals join into one string: a comma
    // left out between two columns would merge them and leave the last field null, and a blank
    // left out at a join would run two words together.
    static const std::vector<SectionDoc> docs = {
        {"registry.ini", "ClientCore", "ClientCore",
         "Where the client's initiator name comes from."},
        {"registry.ini", "StorageCore", "StorageCore", "Developer-snapshot LUNs."},
        {"registry.ini", "Platform", "Platform", "This machine's names."},
        {"registry.ini", "ScsiTarget", "ScsiTarget",
         "The storage host's backend, which drives tgt, or the kernel's target through "
         "configfs."},
        {"registry.ini", "Initiator", "Initiator",
         "The mount host's backend, which drives open-iscsi. A missing or empty value keeps "
         "the default."},
        {"registry.ini", "Log", "Log",
         "The platform layers' own log, apart from the host framework's records: the tgtadm "
         "and iscsiadm runs (debug), what the backends change on their own, grants and "
         "revocations (info), refusals (warning) and failed requests with their cause "
         "(error)."},
        {"clients.ini", "client <id>", "client 7",
         "A client record, by id: the mountHostId and scsiServerHostId of a snapshot. A mount "
         "host needs a section, even an empty one: without it the plug-in finds no client "
         "properties and refuses that host's snapshots."},
        {"clients.ini", "subclient <unsigned id>", "subclient 12",
         "A subclient, by id: the subclientId of a snapshot. A subclient without a section is "
         "an ordinary one."},
    };
    return docs;
}

// A row is found by file, section and key together, so the same key name may stand in two sections
// with different texts. Mismatches checks the rows in both directions, which means that adding,
// renaming or removing a key in the schema calls for the same change here before a document can be
// made again. A row whose file is neither of the two known names makes SchemaOf throw instead of
// being listed as a problem.
const std::vector<KeyDoc>& KeyDocs() {
    // Punctuation is shared with Described, which sets further sentences straight after the
    // meaning and puts its own full stop after the default: a meaning ends with a full stop, a
    // default text does not. For nLogLevel the default column, a 2 in backticks, thus becomes the
    // closing sentence "Default: 2." Backticks must come in pairs, because Man switches bold on
    // and off at each one. Neither column may hold a line break, which would cut the README's
    // table row in two, as Markdown escapes only the pipe.
    static const std::vector<KeyDoc> docs = {
        {"registry.ini", "ClientCore", "sSCSIServerClientIQN", "iqn.2026-12.com.example:mount-host",
         "none",
         "The client's initiator name when neither the client record "
         "(`devsnap_initiator_iqn` in clients.ini) nor the host framework gives one."},
        {"registry.ini", "StorageCore", "nSCSIServerDevSnapUseMBR", "0", "`0`",
         "`1`: developer-snapshot LUNs get the MBR disk type; `0`, any other number, or none: "
         "they do not. The plug-in keeps the number's low 32 bits, so 4294967297 counts as 1; "
         "`ksso-host check` warns of any number other than 0 or 1. Anything but a number is an "
         "error."},
        {"registry.ini", "Platform", "sPhysicalMachine", "storage-a", "this machine's host name",
         "This machine's name."},
        {"registry.ini", "Platform", "sClientHostName", "storage-a", "`sPhysicalMachine`",
         "The host name the SCSI target service is told for this machine."},
        {"registry.ini", "ScsiTarget", "sBackend", "tgt", "`tgt`",
         "The target service: `tgt` (tgtd) or `lio` (the kernel's target, through configfs). "
         "Anything else makes Initialize fail."},
        {"registry.ini", "ScsiTarget", "sTgtadm", "/usr/sbin/tgtadm", "`/usr/sbin/tgtadm`",
         "The tgtadm program. Initialize fails if it is not an executable file."},
        {"registry.ini", "ScsiTarget", "sTgtTransport", "auto", "`auto`",
         "`auto`: the service start asks which release the tgtd behind the control socket is "
         "(its program's `--version`, found through the socket's peer; once per tgtd, "
         "remembered in `sStateDir/tgt/direct` by the control socket, which a restarted tgtd "
         "makes anew); for 1.0.85, the release this was tested against, requests go to the "
         "control socket directly (tens of microseconds each), for any other release, or when that "
         "cannot be told, "
         "through tgtadm, and the log says so at info. `tgtadm`: always through tgtadm."},
        {"registry.ini", "ScsiTarget", "nTgtControlPort", "0", "`0`",
         "tgtd's control port, passed as `tgtadm -C`. `0` means tgt's default."},
        {"registry.ini", "ScsiTarget", "sTgtdCommand", "/usr/sbin/tgtd --iscsi portal=0.0.0.0:3260",
         "empty",
         "How the service start launches tgtd when it does not answer: split at blanks and "
         "run without a shell. It must return and leave tgtd running in the background (tgtd "
         "without `-f`). Empty or missing: never launch."},
        {"registry.ini", "ScsiTarget", "nTgtdStartWaitMs", "10000", "`10000`",
         "How long a launch may take until tgtd answers, in milliseconds."},
        {"registry.ini", "ScsiTarget", "nTgtadmTimeoutMs", "30000", "`30000`",
         "The time limit of each tgtadm run, in milliseconds. A run that goes past it is "
         "killed and reported."},
        {"registry.ini", "ScsiTarget", "sDevSnapDir", "/var/lib/ksso/devsnaps",
         "`/var/lib/ksso/devsnaps`",
         "The developer snapshot with UUID U is backed by `sDevSnapDir/U`."},
        {"registry.ini", "ScsiTarget", "sStateDir", "/var/lib/ksso", "`/var/lib/ksso`",
         "Grant records live in `sStateDir/tgt/`: one `<target>.rec` file per target (and, "
         "while a plug-in call is under way, its newer `<target>.pending`), plus `conf/` (each "
         "export in tgt's own configuration format), `lock`, `tid-hint`, `listed` (when tgt "
         "was last listed whole, a cache), `direct` (the tgtd found to be 1.0.85, a cache), "
         "`marks/` (each target's tid and mark, a cache), `unfinished` and `holders/` (one "
         "locked token file per live client), and `left/` (targets left to what others put in "
         "them). The kernel target backend keeps its records in `sStateDir/lio/` the same way, "
         "without `conf/`. It must be the effective user's and not writable by group or "
         "others, and so must `sStateDir` itself and every folder and file in it (`conf/`, "
         "`marks/`, `holders/`, the records); the directories above it must be root's or ours "
         "and not writable by others unless sticky. Anything else, or a symlink, is refused "
         "and nothing is done, on every road: requests, the service start, ListLuns (a re-map "
         "that finds its LUN granted already) and `ksso-host list`. Deleting it loses the "
         "grants that bring exports back after a tgtd restart."},
        {"registry.ini", "ScsiTarget", "sConfigfsRoot", "/sys/kernel/config",
         "`/sys/kernel/config`",
         "lio: where configfs is. Only at the default are missing target modules "
         "(target_core_mod, target_core_file, target_core_iblock, iscsi_target_mod) loaded "
         "with modprobe and configfs mounted; otherwise the service start says which is "
         "missing."},
        {"registry.ini", "ScsiTarget", "sLioPortal", "0.0.0.0:3260", "`0.0.0.0:3260`",
         "lio: the portal of every target, `IPv4:PORT` or `[IPv6]:PORT`. A bad value makes "
         "Initialize fail."},
        {"registry.ini", "Initiator", "sIscsiadm", "/usr/sbin/iscsiadm", "`/usr/sbin/iscsiadm`",
         "The iscsiadm program: a path, or a name looked up in `PATH`."},
        {"registry.ini", "Initiator", "sSysfsRoot", "/sys", "`/sys`",
         "Where `class/iscsi_session` is read."},
        {"registry.ini", "Initiator", "sInitiatorNameFile", "/etc/iscsi/initiatorname.iscsi",
         "`/etc/iscsi/initiatorname.iscsi`",
         "This host's initiator name file (iscsid's `InitiatorName=`): a session is ours only "
         "when it carries that name."},
        {"registry.ini", "Log", "nLogLevel", "2", "`2`",
         "`0` error, `1` warning, `2` info, `3` debug: messages up to that level are kept."},
        {"registry.ini", "Log", "sLogFile", "/var/log/ksso.log", "empty (syslog)",
         "A file to append to, one line per message: the time (ISO 8601, UTC), the level, the "
         "process id, the layer and the text. A new file is created with mode 0600; a "
         "symbolic link is not followed. Empty or missing: syslog, facility daemon. A file "
         "that cannot be opened is not used: syslog gets the messages and a warning saying "
         "why."},
        {"clients.ini", "client <id>", "hostname", "127.0.0.1", "none",
         "The client's network host name. For the SCSI server host's record it is the portal "
         "address the mount host logs in to."},
        {"clients.ini", "client <id>", "iscsi_port", "3260", "none",
         "The portal's TCP port, 1 to 65535; 0 or less is no port, and a larger number is an "
         "error. Without a port, discovery uses 3260 and login uses the target's existing node "
         "record on that host."},
        {"clients.ini", "client <id>", "devsnap_initiator_iqn",
         "iqn.2026-12.com.example:devsnap-host", "none",
         "The initiator name this client's LUNs are granted to. It comes before the one the "
         "host framework gives and before `sSCSIServerClientIQN` in registry.ini."},
        {"clients.ini", "subclient <unsigned id>", "devsnap", "1", "`0`",
         "`1`: a developer-snapshot subclient, whose snapshots the developer-snapshot mapper "
         "handles. `0`: an ordinary subclient."},
    };
    return docs;
}

// Each line break in the text ends a paragraph for CommentBlock, which wraps every paragraph by
// itself and turns the empty line between two of them into a bare "#". The text is not passed
// through Plain, so it is written without backtick markup. The strings are literals, and the
// caller has nothing to free.
const char* FileIntro(const std::string& file) {
    if (file == "registry.ini")
        return "registry.ini: the settings of the KSSO SCSI server plug-in.\n"
               "\n"
               "Read from $KSSO_CONFIG_DIR (default /etc/ksso) at every request. Every key "
               "below is commented out and shows its default, or an example where it has "
               "none; a missing file or value means \"no value\". An unknown key, a malformed "
               "line or a bad value is an error that names this file and the line, and the "
               "request fails. Comments start with '#' or ';', also after a value (after a "
               "blank). See ksso-registry.ini(5).";
    // Reached for any name other than registry.ini, without a check. ExampleFile still fails on an
    // unknown name, because it asks Sections for that file right after this call and SchemaOf
    // throws there.
    return "clients.ini: the client records and subclients the KSSO SCSI server plug-in "
           "knows, one section per client id and per subclient id.\n"
           "\n"
           "Read from $KSSO_CONFIG_DIR (default /etc/ksso) at every request. A missing file, "
           "section or value means \"no value\". An unknown key, a malformed line or a bad "
           "value is an error that names this file and the line, and the request fails. "
           "Comments start with '#' or ';', also after a value (after a blank). Ids are "
           "written in decimal ([client 7], not [client 07]). See ksso-clients.ini(5).";
}

// The extern declarations in KeyDocs.h give both constants external linkage; without that header a
// const at namespace scope would be local to this file, and other users of the names would not
// link. The order of the bytes is the order in which the sentence lists them.
const char* const kInitiatorNameBytes = ".:-_";
// Holds the four bytes of the initiator set and four more. A backtick could not be listed this
// way: ListBytes puts each byte between two backticks, and the resulting three would leave Man's
// bold switched the wrong way for the text after them.
const char* const kBackingPathBytes = ".:-_/+@=";

namespace {

// "`.`, `:`, `-` and `_`"
std::string ListBytes(const char* bytes) {
    std::string out;
    const size_t n = std::strlen(bytes);
    for (size_t i = 0; i < n; ++i) {
        // The separator goes in front of each byte but the first, and the last one gets the "and".
        // For the four initiator bytes, i = 1 and i = 2 add a comma and i = 3, where i + 1 equals
        // n, adds " and ". A single byte stands without a separator, and an empty set gives an
        // empty string.
        if (i > 0)
            out += i + 1 == n ? " and " : ", ";
        // The std::string has to come first: a bare literal plus a char would be pointer
        // arithmetic, not concatenation.
        out += std::string("`") + bytes[i] + "`";
    }
    return out;
}

}  // namespace

// Builds the two byte lists from the constants above, so a change to either set reaches the man
// page and the README when they are next made. The rule for target names, with its limit of 223
// bytes, is written out by hand and has to be kept in step separately. The text has no line break
// at its end: FillReadme adds one, and Man ends its lines itself.
std::string RefusedNames() {
    return "Target names outside `[a-z0-9.:-]`, empty or over 223 bytes, initiator names that "
           "are empty or hold anything but letters, digits, " +
           ListBytes(kInitiatorNameBytes) +
           ", and backing paths that are not absolute, do not exist, or hold anything but "
           "letters, digits, " +
           ListBytes(kBackingPathBytes) +
           " are refused before tgt sees them (tgt-admin hands the values of its "
           "configuration files to a shell).";
}

}  // namespace schemadocs
}  // namespace ksso
