// CHAP for logins: this host's accounts from chap.ini written into the node
// record before the login. iscsiadm takes record values only as arguments,
// and those are readable by every local user through /proc unless /proc is
// mounted with hidepid, so a secret is handed to iscsiadm only then; our own
// log of the run shows it redacted. Deleting the record removes them with it.
// They go only into a record of ours (IsOurRecord), made if need be.
#include <string>
#include <vector>

#include "config/ConfigError.h"
#include "initiator/InitiatorName.h"
#include "initiator/OpenIscsi.h"
#include "initiator/ProcVisibility.h"

namespace ksso {
namespace initiator {
namespace {

constexpr const char* kAuthMethod = "node.session.auth.authmethod";
constexpr const char* kUser = "node.session.auth.username";
constexpr const char* kSecret = "node.session.auth.password";
constexpr const char* kTargetUser = "node.session.auth.username_in";
constexpr const char* kTargetSecret = "node.session.auth.password_in";

// One update of every key, so that no record is left half set by us. The
// target's account is emptied for one-way CHAP: a record kept from a mutual
// setup would otherwise demand an answer the target no longer gives.
std::vector<std::string> UpdateArgs(const std::string& portal, const std::string& iqn,
                                    const config::ChapCredentials& chap) {
    return {"-m", "node",
            "-T", iqn,
            "-p", portal,
            "-I", kOurIface,
            "-o", "update",
            "-n", kAuthMethod,
            "-v", "CHAP",
            "-n", kUser,
            "-v", chap.initiator.user,
            "-n", kSecret,
            "-v", chap.initiator.secret,
            "-n", kTargetUser,
            "-v", chap.target.user,
            "-n", kTargetSecret,
            "-v", chap.target.secret};
}

}  // namespace

bool OpenIscsi::chapFor(const std::string& what, config::ChapCredentials& chap) const {
    try {
        const config::ChapSecrets secrets = config::ChapSecrets::Load();
        if (secrets.empty()) {
            chap = {};
            return true;
        }
        std::string why;
        const std::optional<std::string> name = ReadInitiatorName(settings_.initiatorNameFile, why);
        if (!name) {
            settings_.log(os::LogLevel::Error,
                          what + " refused: " + config::kChapFileName +
                              " holds CHAP accounts, but this host's initiator name, which "
                              "tells whose apply, cannot be read: " +
                              Printable(why) + ". Fix " + settings_.initiatorNameFile +
                              ", then retry.");
            return false;
        }
        chap = secrets.lookup(*name);
        return true;
    } catch (const config::ConfigError& e) {
        settings_.log(os::LogLevel::Error,
                      what + " refused: the CHAP accounts cannot be read: " + e.what() +
                          ". Nothing was run; fix the file, then retry.");
        return false;
    }
}

bool OpenIscsi::recordChap(const std::string& what, const std::string& portal,
                           const std::string& iqn, const config::ChapCredentials& chap,
                           const std::vector<NodeRecord>& records, bool& created) const {
    // Our accounts go only into a record of ours: in another tool's they
    // would change its logins, and stay there after our release.
    switch (OwnerOfRecord(records, portal, iqn)) {
        case RecordOwner::Another:
            settings_.log(os::LogLevel::Error,
                          what + " refused: the node record of the target for that portal (iface " +
                              kOurIface + ") is not ours: it is none of the " + kOurRecordsAre +
                              ". This host's CHAP accounts are not written into another tool's "
                              "record, whose logins they would change and where they would stay "
                              "after our release. If nothing else uses it, delete it "
                              "(iscsiadm -m node -T " +
                              iqn + " -p " + portal + " -I " + kOurIface +
                              " -o delete), then retry.");
            return false;
        case RecordOwner::None:
            if (!makeRecord(what, portal, iqn, records))
                return false;
            created = true;
            break;
        case RecordOwner::Ours:
            break;
    }
    const std::vector<std::string> hidden = {chap.initiator.secret, chap.target.secret};
    const IscsiadmResult r =
        iscsiadm_.run(UpdateArgs(portal, iqn, chap), settings_.localTimeout, hidden);
    if (r.outcome == Outcome::Ok)
        return true;
    settings_.log(os::LogLevel::Error,
                  what + " failed: setting the CHAP account of " + chap.origin +
                      " in the node record (iscsiadm -m node -o update) failed: " + Describe(r) +
                      ". Check that iscsiadm works, then retry.");
    return false;
}

bool OpenIscsi::secretsHidden(const std::string& what, const config::ChapCredentials& chap) const {
    const ProcVisibility proc = CheckProcVisibility(settings_.mountInfo);
    if (!proc.hidden) {
        settings_.log(os::LogLevel::Error,
                      what + " refused: " + chap.origin +
                          " gives this host CHAP, and iscsiadm takes a secret only on its "
                          "command line, which every local user can read while " +
                          proc.why +
                          ". Nothing was run. Mount /proc so that users see only their own "
                          "processes (mount -o remount,hidepid=invisible /proc with no gid= "
                          "exemption, and the same options on the proc line of /etc/fstab), then "
                          "retry.");
        return false;
    }
    return true;
}

std::string OpenIscsi::AuthorisationAdvice(const config::ChapCredentials& chap) {
    if (!chap.enabled())
        return "the target refused the login for authorisation: it asks for CHAP, and " +
               std::string(config::kChapFileName) + " gives this host's initiator name no account" +
               (chap.origin.empty() ? std::string() : " (" + chap.origin + ")") +
               ". Add the account the storage host binds to the target, then retry.";
    std::string advice = "the target refused the CHAP login: check that user " +
                         chap.initiator.user + " and its secret in " + chap.origin +
                         " are the account the storage host binds to the target";
    if (chap.mutual())
        advice += ", and that target_user " + chap.target.user +
                  " and its secret are the target's own (outgoing) account there";
    return advice + "; then retry.";
}

}  // namespace initiator
}  // namespace ksso
