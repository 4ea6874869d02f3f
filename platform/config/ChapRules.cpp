// What a CHAP user name and secret may be: what every one of tgt, the
// kernel's target, open-iscsi and libiscsi takes as it is, and what the
// places they pass through (tgtd's request text, tgt-admin's shell, this
// INI syntax) cannot misread.
#include <algorithm>

#include "config/ChapSecrets.h"

namespace ksso {
namespace config {
namespace {

// open-iscsi, tgt, the kernel's target and libiscsi keep names and secrets in
// 256-byte buffers with their NUL.
constexpr size_t kMaxLength = 255;
// iSCSI asks for secrets of at least 96 bits, and initiators that enforce it
// refuse shorter ones.
constexpr size_t kMinSecretLength = 12;
// Letters, digits and these: no blank or control byte, no ',' (tgtd splits
// an account request at the first one), nothing a shell reads (tgt-admin
// passes account values to one), no '#' or ';' (comments here).
constexpr const char* kPunctuation = "-_.:@+=/%";

std::string CharacterProblem(const std::string& value) {
    for (unsigned char c : value) {
        const bool fit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') ||
                         (c != '\0' && std::string(kPunctuation).find(static_cast<char>(c)) !=
                                           std::string::npos);
        if (!fit)
            return std::string("holds a character other than letters, digits and ") + kPunctuation;
    }
    // The kernel's target reads a value that starts with NULL as "not set".
    if (value.compare(0, 4, "NULL") == 0)
        return "starts with NULL, which the kernel's target reads as no value";
    return "";
}

}  // namespace

std::string ChapUserProblem(const std::string& user) {
    if (user.empty())
        return "is empty";
    if (user.size() > kMaxLength)
        return "is " + std::to_string(user.size()) + " bytes long, more than the " +
               std::to_string(kMaxLength) + " that initiators and targets keep";
    return CharacterProblem(user);
}

std::string ChapSecretProblem(const std::string& secret) {
    if (secret.size() < kMinSecretLength)
        return "is " + std::to_string(secret.size()) +
               " bytes long; a CHAP secret needs at least " + std::to_string(kMinSecretLength) +
               " (96 bits), or initiators refuse it";
    if (secret.size() > kMaxLength)
        return "is " + std::to_string(secret.size()) + " bytes long, more than the " +
               std::to_string(kMaxLength) + " that initiators and targets keep";
    return CharacterProblem(secret);
}

std::string RedactSecrets(const std::string& text, const std::vector<std::string>& secrets) {
    std::vector<const std::string*> order;
    for (const std::string& s : secrets)
        if (!s.empty())
            order.push_back(&s);
    std::sort(order.begin(), order.end(),
              [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    std::string out = text;
    const std::string mask = kRedacted;
    for (const std::string* secret : order) {
        for (size_t at = out.find(*secret); at != std::string::npos;
             at = out.find(*secret, at + mask.size()))
            out.replace(at, secret->size(), mask);
    }
    return out;
}

}  // namespace config
}  // namespace ksso
