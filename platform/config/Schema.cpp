// The sections and keys of the two configuration files. A new setting is one
// line here; the platform layer that reads it still decides what a missing
// value means.
#include "config/Schema.h"

namespace ksso {
namespace config {

const FileSchema& RegistrySchema() {
    static const FileSchema schema = {
        {"ClientCore", "sSCSIServerClientIQN", Text()},
        // Read as the platform's unsigned numbers are: 1 turns the MBR disk
        // type on, every other number leaves it off.
        {"StorageCore", "nSCSIServerDevSnapUseMBR", Unsigned()},
        {"Platform", "sPhysicalMachine", Text()},
        {"Platform", "sClientHostName", Text()},
        {"ScsiTarget", "sBackend", Text()},  // tgt (default) or lio
        {"ScsiTarget", "sTgtadm", Text()},
        {"ScsiTarget", "sTgtTransport", Text()},              // auto (default) or tgtadm
        {"ScsiTarget", "nTgtControlPort", Number(0, 32767)},  // tgt's range; 0: its default
        {"ScsiTarget", "sTgtdCommand", Text()},
        {"ScsiTarget", "nTgtdStartWaitMs", Number(1, 3600000)},
        {"ScsiTarget", "nTgtadmTimeoutMs", Number(1, 3600000)},
        {"ScsiTarget", "sDevSnapDir", AbsolutePath()},
        {"ScsiTarget", "sStateDir", AbsolutePath()},
        {"ScsiTarget", "sConfigfsRoot", AbsolutePath()},  // lio
        {"ScsiTarget", "sLioPortal", Text()},             // lio: ADDRESS:PORT
        {"Initiator", "sIscsiadm", Text()},
        {"Initiator", "sSysfsRoot", Text()},
        {"Initiator", "sInitiatorNameFile", AbsolutePath()},  // open-iscsi's initiatorname.iscsi
        {"Log", "nLogLevel", Number(0, 3)},                   // error, warning, info, debug
        {"Log", "sLogFile", AbsolutePath()},                  // empty: syslog
    };
    return schema;
}

const FileSchema& ClientsSchema() {
    static const FileSchema schema = {
        {"client <id>", "hostname", Text()},
        // 0 or less: no port, so the mount host logs in on iSCSI's default 3260.
        {"client <id>", "iscsi_port", Number(-2147483648LL, 65535)},
        {"client <id>", "devsnap_initiator_iqn", Text()},
        {"subclient <unsigned id>", "devsnap", Flag()},
    };
    return schema;
}

// Every value is checked by ChapSecrets, which knows what the accounts need.
const FileSchema& ChapSchema() {
    static const FileSchema schema = {
        {"default", "user", Text()},
        {"default", "secret", Text()},
        {"default", "target_user", Text()},
        {"default", "target_secret", Text()},
        {"client <id>", "initiator_iqn", Text()},
        {"client <id>", "user", Text()},
        {"client <id>", "secret", Text()},
        {"client <id>", "target_user", Text()},
        {"client <id>", "target_secret", Text()},
    };
    return schema;
}

}  // namespace config
}  // namespace ksso
