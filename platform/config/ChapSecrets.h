// The CHAP accounts of chap.ini in ConfigDir(): who proves itself to whom
// with which secret when an initiator logs in to a target. The storage host
// reads it to bind accounts to the targets it grants, the mount host to give
// its logins the same accounts.
//
//   [default]                       ; every initiator no [client N] names
//   user = storage-chap
//   secret = 0123456789abcdef
//   [client 7]                      ; the mount host of client record 7
//   initiator_iqn = iqn...          ; default: its devsnap_initiator_iqn in clients.ini
//   user = host7
//   secret = ...                    ; 12 to 255 bytes
//   target_user = storage-a         ; mutual CHAP: the target's own account
//   target_secret = ...             ; must differ from secret
//
// An absent file, or a section whose user and secret are empty, means no CHAP.
// Because it holds secrets, the file must be a regular file (no link) owned by
// the user that reads it and closed to group and others (mode 600 or 400);
// otherwise every request that needs it fails and says what to fix. No
// message of this module holds a secret.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/ConfigError.h"
#include "config/IniFile.h"

namespace ksso {
namespace config {

constexpr const char* kChapFileName = "chap.ini";
// What RedactSecrets puts in place of a secret.
constexpr const char* kRedacted = "********";

// A user name and its secret; an empty user means no account.
struct ChapAccount {
    std::string user;
    std::string secret;
    bool empty() const { return user.empty(); }
};

// The accounts of one initiator's logins. `initiator` is the account the
// initiator answers the target's challenge with (tgt: an incoming account of
// the target; open-iscsi: node.session.auth.username/password). `target`,
// for mutual CHAP, is the account the target answers the initiator's
// challenge with (tgt: the target's outgoing account; open-iscsi:
// username_in/password_in). Both empty: no CHAP. A target account never comes
// without an initiator account.
struct ChapCredentials {
    ChapAccount initiator;
    ChapAccount target;
    // Where they come from, for messages: "/etc/ksso/chap.ini [client 7]
    // (line 4)", also for a section that gives no CHAP; empty when no
    // section applies. Never holds a secret.
    std::string origin;

    bool enabled() const { return !initiator.empty(); }
    bool mutual() const { return !target.empty(); }
};

class ChapSecrets {
public:
    // ConfigDir()/chap.ini, checked whole. Absent: no CHAP for anyone. A file
    // that is unsafe (a link, another owner, open to group or others),
    // unreadable or wrong in any line throws ConfigError naming the file,
    // the line and the problem. Client sections without initiator_iqn take
    // their client's devsnap_initiator_iqn from clients.ini (LoadClients).
    static ChapSecrets Load();
    // The same for a file at `path`; `clients` is called only when some
    // client section needs clients.ini.
    static ChapSecrets Load(const std::string& path, const std::function<IniFile()>& clients);

    // The accounts for an initiator name (exact, case-sensitive match): its
    // own [client N] section, else [default], else none.
    ChapCredentials lookup(const std::string& initiatorName) const;

    // No initiator has an account.
    bool empty() const;
    // Every secret of the file, for RedactSecrets.
    const std::vector<std::string>& secrets() const { return secrets_; }
    std::string redact(const std::string& text) const;

    struct Entry {
        std::string initiator;  // empty for [default]
        ChapCredentials credentials;
    };

private:
    std::vector<Entry> entries_;  // every section, with its account or none
    std::vector<std::string> secrets_;
};

// ChapSecrets::Load().lookup(initiatorName).
ChapCredentials LookupChap(const std::string& initiatorName);

// `text` with every occurrence of each non-empty secret replaced by
// kRedacted, longer secrets first, so a secret that holds another is hidden
// whole. For logs of commands that carried secrets and of what they said.
std::string RedactSecrets(const std::string& text, const std::vector<std::string>& secrets);

// The checks the accounts of the file are held to, for callers that take
// names or secrets from elsewhere: empty when `value` is fit, else why not.
std::string ChapUserProblem(const std::string& user);
std::string ChapSecretProblem(const std::string& secret);

}  // namespace config
}  // namespace ksso
