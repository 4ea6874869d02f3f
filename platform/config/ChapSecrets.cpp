/*
 * Turns the text of the CHAP file into a list of checked accounts, one entry per section, and
 * answers look-ups by initiator name from it. Load reads the file, parses it, holds it to the
 * schema and passes it to a Reader, which throws ConfigError at the first rule that a section
 * breaks. The Reader lives for one load, and its maps of the users and initiators met so far are
 * what lets it compare sections with each other. Look-ups and redaction then use the finished
 * lists and do not go back to the file.
 */
#include "config/ChapSecrets.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "config/ConfigFiles.h"
#include "config/PrivateFile.h"
#include "config/Schema.h"

namespace ksso {
namespace config {
namespace {

constexpr const char* kDefaultSection = "default";
constexpr const char* kClientPrefix = "client ";

// The syntax reader quotes the line it cannot read, which here may be a
// secret: every quoted text of its message is left out.
std::string WithoutQuotedText(const std::string& message) {
    std::string out;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '"') {
            out += message[i];
            continue;
        }
        // Starts after the opening quote and stops on the closing one, which the outer loop then
        // steps over. A backslash takes the next character with it, so in "ab\"cd" the inner quote
        // does not end the text and let cd through. A quote that is never closed drops the rest of
        // the message.
        for (++i; i < message.size() && message[i] != '"'; ++i)
            if (message[i] == '\\')
                ++i;
        out += "(text not shown: the file holds secrets)";
    }
    return out;
}

// What tgt and the kernel's target take as an initiator name in an ACL: no
// blank, control byte or comma.
bool IsInitiatorName(const std::string& name) {
    if (name.empty())
        return false;
    // The bytes are taken as unsigned so that those from 0x80 up compare as large values and are
    // refused, not as negative ones.
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || c == ',')
            return false;
    return true;
}

// Null means the key is absent, which initiatorOf treats differently from a key with empty text.
// The pointer leads into the section's own map, so it is good only while the parsed file lives.
const IniValue* Key(const IniSection& section, const char* key) {
    auto it = section.keys.find(key);
    return it == section.keys.end() ? nullptr : &it->second;
}

// Reads the sections of one checked file into entries, and holds them to the
// rules that span keys and sections.
class Reader {
public:
    // Both arguments are kept as references and must outlive the Reader.
    Reader(const IniFile& ini, const std::function<IniFile()>& clients)
        : ini_(ini), clients_(clients) {}

    void read(std::vector<ChapSecrets::Entry>& entries, std::vector<std::string>& secrets) {
        std::vector<const std::pair<const std::string, IniSection>*> sections;
        for (const auto& s : ini_.sections())
            sections.push_back(&s);
        // Going through the sections in line order makes the first problem in the file the one
        // reported, and lets a clash name the earlier section as the one already there.
        std::sort(sections.begin(), sections.end(),
                  [](auto* a, auto* b) { return a->second.line < b->second.line; });
        for (const auto* s : sections) {
            ChapSecrets::Entry entry = section(s->first, s->second);
            // The secrets are copied out before the entry is moved into the list, since its
            // strings cannot be relied on afterwards.
            if (entry.credentials.enabled())
                secrets.push_back(entry.credentials.initiator.secret);
            if (entry.credentials.mutual())
                secrets.push_back(entry.credentials.target.secret);
            entries.push_back(std::move(entry));
        }
    }

private:
    [[noreturn]] void fail(int line, const std::string& problem) const {
        throw ConfigError(ini_.at(line) + ": " + problem);
    }

    // One section's account pair, or nothing when its user and secret are
    // both empty or absent (no CHAP for that initiator).
    ChapAccount account(const std::string& name, const IniSection& s, const char* userKey,
                        const char* secretKey) {
        const IniValue* user = Key(s, userKey);
        const IniValue* secret = Key(s, secretKey);
        const bool hasUser = user != nullptr && !user->text.empty();
        const bool hasSecret = secret != nullptr && !secret->text.empty();
        if (!hasUser && !hasSecret)
            return {};
        const std::string where = " in [" + name + "]";
        // One of the two is set at this point, so when the secret is missing, user is not null and
        // its line can be read. The same holds for secret in the check that follows.
        if (!hasSecret)
            fail(user->line, std::string(userKey) + where + " has no " + secretKey + "; add " +
                                 secretKey + " = SECRET, or leave " + userKey +
                                 " empty for no CHAP");
        if (!hasUser)
            fail(secret->line, std::string(secretKey) + where + " has no " + userKey + "; add " +
                                   userKey + " = NAME, or leave " + secretKey +
                                   " empty for no CHAP");
        if (const std::string why = ChapUserProblem(user->text); !why.empty())
            fail(user->line, std::string(userKey) + where + " " + Quoted(user->text) + " " + why +
                                 "; choose another name");
        // Unlike the user name above, the secret's text is left out of the message; the reason
        // speaks only of its length or its characters.
        if (const std::string why = ChapSecretProblem(secret->text); !why.empty())
            fail(secret->line,
                 std::string(secretKey) + where + " " + why + "; choose another secret");
        noteAccount(user->text, secret->text, user->line);
        return {user->text, secret->text};
    }

    // tgtd keeps one account per user name, whichever target it serves, so
    // a name stands for one secret throughout the file.
    void noteAccount(const std::string& user, const std::string& secret, int line) {
        // emplace leaves an existing account in place, so the comparison is with the first use of
        // the name. Initiator and target accounts share this map: a name used as user in one
        // section and as target_user in another must have the same secret in both.
        auto [it, added] = users_.emplace(user, std::make_pair(secret, line));
        if (!added && it->second.first != secret)
            fail(line, "user " + Quoted(user) + " has another secret than at line " +
                           std::to_string(it->second.second) +
                           "; a target service keeps one account per user name: give the "
                           "accounts different names, or the same secret");
    }

    std::string initiatorOf(const std::string& name, const IniSection& s) {
        // The empty name is the mark by which lookup recognises the fallback entry.
        if (name == kDefaultSection)
            return "";
        if (const IniValue* own = Key(s, "initiator_iqn")) {
            if (!IsInitiatorName(own->text))
                fail(own->line, "initiator_iqn in [" + name + "] is " +
                                    (own->text.empty() ? std::string("empty") : Quoted(own->text)) +
                                    "; write this client's initiator name, or leave the key out "
                                    "to take its devsnap_initiator_iqn from clients.ini");
            return own->text;
        }
        // clients.ini is loaded at the first section that lacks initiator_iqn and kept for later
        // ones, so a file that names every initiator itself never needs it.
        if (!clientsRead_) {
            clientsFile_ = clients_();
            clientsRead_ = true;
        }
        std::optional<std::string> listed = clientsFile_.get(name, "devsnap_initiator_iqn");
        if (!listed || listed->empty())
            fail(s.line, "[" + name + "] names no initiator: it has no initiator_iqn and " +
                             (clientsFile_.fileName().empty() ? std::string("clients.ini")
                                                              : clientsFile_.fileName()) +
                             " gives [" + name +
                             "] no devsnap_initiator_iqn; add initiator_iqn = IQN here");
        return *listed;
    }

    // A section without an account stays an entry: no CHAP for its
    // initiator, whatever [default] holds.
    ChapSecrets::Entry section(const std::string& name, const IniSection& s) {
        ChapSecrets::Entry entry;
        entry.initiator = initiatorOf(name, s);
        ChapCredentials& c = entry.credentials;
        c.initiator = account(name, s, "user", "secret");
        c.target = account(name, s, "target_user", "target_secret");
        if (!c.initiator.empty() || !c.target.empty()) {
            // With no initiator account here, the target account must be set, so its target_user
            // key exists and can be dereferenced.
            if (c.initiator.empty())
                fail(Key(s, "target_user")->line,
                     "target_user in [" + name +
                         "] comes without user and secret: mutual CHAP starts with the "
                         "initiator's own account; add user and secret, or leave "
                         "target_user and target_secret empty");
            // open-iscsi refuses a target that answers with the initiator's
            // own secret, and iSCSI forbids one secret for both ways.
            if (c.mutual() && c.target.secret == c.initiator.secret)
                fail(Key(s, "target_secret")->line,
                     "target_secret in [" + name +
                         "] is the same as its secret; the two directions need different "
                         "secrets, or initiators refuse the login");
        }
        // The resolved name is compared, not the section's. If [client 7] writes an initiator_iqn
        // that [client 8] gets from clients.ini, the later of the two sections fails.
        const std::string key = entry.initiator.empty() ? "[default]" : entry.initiator;
        auto [it, added] = initiators_.emplace(key, std::make_pair(name, s.line));
        if (!added)
            fail(s.line, "[" + name + "] is for initiator " + Quoted(entry.initiator) + ", as [" +
                             it->second.first + "] at line " + std::to_string(it->second.second) +
                             " is; keep one section per initiator");
        c.origin = ini_.fileName() + " [" + name + "] (line " + std::to_string(s.line) + ")";
        return entry;
    }

    const IniFile& ini_;
    const std::function<IniFile()>& clients_;
    bool clientsRead_ = false;
    IniFile clientsFile_;
    std::map<std::string, std::pair<std::string, int>> users_;       // user: secret, line
    std::map<std::string, std::pair<std::string, int>> initiators_;  // name: section, line
};

}  // namespace

ChapSecrets ChapSecrets::Load() {
    return Load(ConfigDir() + "/" + kChapFileName, [] { return LoadClients(); });
}

ChapSecrets ChapSecrets::Load(const std::string& path, const std::function<IniFile()>& clients) {
    ChapSecrets result;
    // No text means no file: the result stays without entries, and lookup then answers with empty
    // credentials.
    const std::optional<std::string> text = ReadPrivateFile(path, "CHAP secrets");
    if (!text)
        return result;
    IniFile ini;
    try {
        ini = IniFile::Parse(*text, path);
    } catch (const ConfigError& e) {
        throw ConfigError(WithoutQuotedText(e.what()));
    }
    Check(ini, ChapSchema());
    // The lists are filled in a local result, so a section that fails leaves the caller with an
    // exception and no half-read accounts.
    Reader(ini, clients).read(result.entries_, result.secrets_);
    return result;
}

ChapCredentials ChapSecrets::lookup(const std::string& initiatorName) const {
    const Entry* fallback = nullptr;
    for (const Entry& e : entries_) {
        // The fallback is only remembered, so a section of the initiator's own wins even when it
        // comes after [default]. If that section has no account, its empty credentials are
        // returned and [default] is not used.
        if (e.initiator.empty())
            fallback = &e;
        else if (e.initiator == initiatorName)
            return e.credentials;
    }
    return fallback != nullptr ? fallback->credentials : ChapCredentials{};
}

bool ChapSecrets::empty() const {
    // Entries may exist while this is true, because sections without an account add no secret.
    return secrets_.empty();
}

std::string ChapSecrets::redact(const std::string& text) const {
    return RedactSecrets(text, secrets_);
}

ChapCredentials LookupChap(const std::string& initiatorName) {
    // Each call reads and checks the file again, so an edit takes effect at the next call, and an
    // error in any section fails the look-up for every initiator.
    return ChapSecrets::Load().lookup(initiatorName);
}

}  // namespace config
}  // namespace ksso
