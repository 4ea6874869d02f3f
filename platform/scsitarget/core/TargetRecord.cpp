/*
 * Converts a TargetRecord to text and back, and gives the lookups and edits on its LUNs and
 * grants. FormatRecord writes a header, the target's lines, each LUN followed by its grants, and a
 * checksum line. ParseRecord strips padding, checks header and checksum, then hands the lines
 * between to ParseBody, which refuses what it does not expect. Order matters there: a grant comes
 * after its LUN and a CHAP flag after its grant. The older format has neither checksum nor client
 * fields.
 */
#include "scsitarget/core/TargetRecord.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <tuple>

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

constexpr const char* kHeader = "ksso-tgt-target 2";
// Records written before the checksum line; read, and written anew as above.
constexpr const char* kHeaderV1 = "ksso-tgt-target 1";
// Stands for an empty field, since the fields of a line are told apart by single blanks. A field
// that really is "-" would read back as empty.
constexpr const char* kNone = "-";

Failure Damaged(const std::string& why) {
    return Failure(kIoError, "the grant record is damaged: " + why);
}

// FNV-1a over the first `length` bytes, so ParseRecord can check a text without cutting off its
// last line. Shifts from 60 down to 0 in steps of 4 give 16 digits, highest first. Changing it
// would make stored records read as damaged.
std::string Checksum(const std::string& text, size_t length) {
    std::uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(text[i]);
        h *= 1099511628211ull;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int shift = 60; shift >= 0; shift -= 4)
        out += hex[(h >> shift) & 15];
    return out;
}

int LunNumber(const std::string& text, const std::string& line) {
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    // strtol itself skips blanks and takes a sign, hence the look at the first character. "12x"
    // stops at the x, and a number too large for long is clamped to a value far above 255. LUN 0
    // is refused.
    if (text.empty() || *end != '\0' || n < 1 || n > 255 || text[0] == '+' || text[0] == ' ')
        throw Damaged("bad LUN number in " + Shown(line));
    return static_cast<int>(n);
}

// "WORD REST": splits at the first blank.
std::pair<std::string, std::string> Split(const std::string& s) {
    // Only the first blank separates, so the last field of a line may contain blanks: "1 S /a b"
    // gives "1" and "S /a b".
    size_t blank = s.find(' ');
    if (blank == std::string::npos)
        return {s, std::string()};
    return {s.substr(0, blank), s.substr(blank + 1)};
}

std::string Field(const std::string& s) {
    return s.empty() ? kNone : s;
}

std::string Unfield(const std::string& s) {
    return s == kNone ? std::string() : s;
}

LunState ParseState(const std::string& word, const std::string& line) {
    if (word == "live")
        return LunState::Live;
    if (word == "pending")
        return LunState::Pending;
    if (word == "deleting")
        return LunState::Deleting;
    throw Damaged("unknown LUN state in " + Shown(line));
}

// The lines of a record, after its header and before its checksum line.
TargetRecord ParseBody(const std::string& text, size_t from, size_t to, bool v1) {
    TargetRecord record;
    // The text before `to` must end with a line break, so that each search finds one; ParseRecord
    // sees to that.
    while (from < to) {
        size_t eol = text.find('\n', from);
        const std::string line = text.substr(from, eol - from);
        from = eol + 1;
        auto [word, rest] = Split(line);
        // A second "target" or "deleting" line fails its condition, falls through to the last
        // branch and is refused as unexpected.
        if (word == "target" && record.name.empty() && !rest.empty()) {
            record.name = rest;
        } else if (word == "holder" && !v1 && !rest.empty() &&
                   rest.find(' ') == std::string::npos) {
            record.holders.push_back(rest);
        } else if (word == "deleting" && !v1 && rest.empty() && !record.deleting) {
            record.deleting = true;
        } else if (word == "lun") {
            auto [number, more] = Split(rest);
            LunRecord l;
            std::string tail;
            std::tie(l.serial, tail) = Split(more);
            // "lun 1 S - live - /d/a b" gives serial S, no identity, state live, no holder and the
            // path "/d/a b". In the older format the path follows the serial directly.
            if (!v1) {
                std::string identity, state, holder;
                std::tie(identity, tail) = Split(tail);
                std::tie(state, tail) = Split(tail);
                std::tie(holder, tail) = Split(tail);
                if (identity.empty() || state.empty() || holder.empty())
                    throw Damaged("incomplete line " + Shown(line));
                l.identity = Unfield(identity);
                l.state = ParseState(state, line);
                l.holder = Unfield(holder);
                if (l.state == LunState::Pending && l.holder.empty())
                    throw Damaged("a pending LUN without its client in " + Shown(line));
            }
            l.path = tail;
            if (l.serial.empty() || l.path.empty())
                throw Damaged("incomplete line " + Shown(line));
            l.number = LunNumber(number, line);
            // addLun does not look for duplicates, so this has to.
            if (record.lun(l.number) != nullptr)
                throw Damaged("LUN " + number + " appears twice");
            record.addLun(std::move(l));
        } else if (word == "grant" || (word == "pending-grant" && !v1)) {
            auto [number, initiator] = Split(rest);
            LunRecord* l = record.lun(LunNumber(number, line));
            // For one LUN, an initiator is granted or pending, never both and never twice.
            if (l == nullptr || initiator.empty() || l->grantedTo(initiator) ||
                std::count(l->pendingGrants.begin(), l->pendingGrants.end(), initiator) != 0)
                throw Damaged("grant without its LUN, or twice: " + Shown(line));
            if (word == "grant") {
                l->grants.push_back(initiator);
            } else {
                // The client is the one named on the LUN's own line, so that line must have named
                // one.
                if (l->holder.empty())
                    throw Damaged("a pending grant without its client: " + Shown(line));
                l->pendingGrants.push_back(initiator);
            }
        } else if (word == "chap" && !v1) {
            // After the grant it flags.
            auto [number, initiator] = Split(rest);
            LunRecord* l = record.lun(LunNumber(number, line));
            const bool granted =
                l != nullptr &&
                (l->grantedTo(initiator) ||
                 std::count(l->pendingGrants.begin(), l->pendingGrants.end(), initiator) != 0);
            // The flag is valid for a granted or a pending initiator, once for each LUN.
            if (!granted || l->withChap(initiator))
                throw Damaged("a CHAP flag without its grant, or twice: " + Shown(line));
            l->chapGrants.push_back(initiator);
        } else {
            throw Damaged("unexpected line " + Shown(line));
        }
    }
    if (record.name.empty())
        throw Damaged("it names no target");
    return record;
}

}  // namespace

// ParseState must know these words, or records written here could not be read again.
const char* LunStateName(LunState state) {
    switch (state) {
        case LunState::Pending:
            return "pending";
        case LunState::Deleting:
            return "deleting";
        case LunState::Live:
            break;
    }
    return "live";
}

bool LunRecord::grantedTo(const std::string& initiator) const {
    return std::find(grants.begin(), grants.end(), initiator) != grants.end();
}

bool LunRecord::withChap(const std::string& initiator) const {
    return std::find(chapGrants.begin(), chapGrants.end(), initiator) != chapGrants.end();
}

// Removing first keeps an initiator from being listed twice. The grant is not checked here: a flag
// without one is passed over by chapInitiators and FormatRecord.
void LunRecord::setChap(const std::string& initiator, bool chap) {
    chapGrants.erase(std::remove(chapGrants.begin(), chapGrants.end(), initiator),
                     chapGrants.end());
    if (chap)
        chapGrants.push_back(initiator);
}

// The pointer leads into `luns` and is good only until a LUN is added or removed; null when there
// is no such number.
LunRecord* TargetRecord::lun(int number) {
    for (LunRecord& l : luns)
        if (l.number == number)
            return &l;
    return nullptr;
}

const LunRecord* TargetRecord::lun(int number) const {
    return const_cast<TargetRecord*>(this)->lun(number);
}

// Keeps `luns` in ascending order: 2 added to 1 and 3 goes between them. An equal number would
// land behind the existing one, where lun() never finds it, so callers check first.
void TargetRecord::addLun(LunRecord record) {
    auto at = std::find_if(luns.begin(), luns.end(),
                           [&](const LunRecord& l) { return l.number > record.number; });
    luns.insert(at, std::move(record));
}

// A number that is not there changes nothing.
void TargetRecord::removeLun(int number) {
    luns.erase(std::remove_if(luns.begin(), luns.end(),
                              [&](const LunRecord& l) { return l.number == number; }),
               luns.end());
}

// Each initiator appears once, however many LUNs it is granted. Pending grants are left out;
// initiatorsWithPending adds them.
std::set<std::string> TargetRecord::initiators() const {
    std::set<std::string> all;
    for (const LunRecord& l : luns)
        all.insert(l.grants.begin(), l.grants.end());
    return all;
}

std::set<std::string> TargetRecord::initiatorsWithPending() const {
    std::set<std::string> all = initiators();
    for (const LunRecord& l : luns)
        all.insert(l.pendingGrants.begin(), l.pendingGrants.end());
    return all;
}

// A flag counts only on the LUN where the same initiator is granted or pending, the rule
// FormatRecord applies too.
std::set<std::string> TargetRecord::chapInitiators() const {
    std::set<std::string> all;
    for (const LunRecord& l : luns)
        for (const std::string& i : l.chapGrants)
            if (l.grantedTo(i) ||
                std::count(l.pendingGrants.begin(), l.pendingGrants.end(), i) != 0)
                all.insert(i);
    return all;
}

std::string FormatRecord(const TargetRecord& record) {
    std::string out = std::string(kHeader) + "\ntarget " + record.name + "\n";
    for (const std::string& h : record.holders)
        out += "holder " + h + "\n";
    if (record.deleting)
        out += "deleting\n";
    for (const LunRecord& l : record.luns) {
        // The path goes last because it alone may contain blanks; a serial or identity with one
        // would shift the fields after it.
        out += "lun " + std::to_string(l.number) + " " + l.serial + " " + Field(l.identity) + " " +
               LunStateName(l.state) + " " + Field(l.holder) + " " + l.path + "\n";
        for (const std::string& g : l.grants)
            out += "grant " + std::to_string(l.number) + " " + g + "\n";
        for (const std::string& g : l.pendingGrants)
            out += "pending-grant " + std::to_string(l.number) + " " + g + "\n";
        // Only for grants still there: a flag outlives no grant.
        for (const std::string& g : l.chapGrants)
            if (l.grantedTo(g) ||
                std::count(l.pendingGrants.begin(), l.pendingGrants.end(), g) != 0)
                out += "chap " + std::to_string(l.number) + " " + g + "\n";
    }
    // The checksum covers all bytes before "end", including the line break just ahead of it.
    return out + "end " + Checksum(out, out.size()) + "\n";
}

TargetRecord ParseRecord(const std::string& padded) {
    // A record rewritten in place over a longer one is padded with line
    // breaks after its checksum line (no line of a record is empty).
    size_t length = padded.size();
    // Leaves exactly one line break: "end x\n\n\n" becomes "end x\n". A text without any is not
    // changed and is refused below.
    while (length >= 2 && padded[length - 1] == '\n' && padded[length - 2] == '\n')
        --length;
    const std::string text = padded.substr(0, length);
    size_t eol = text.find('\n');
    const std::string header = text.substr(0, eol);
    if (eol == std::string::npos || (header != kHeader && header != kHeaderV1))
        throw Damaged("it does not start with " + Shown(kHeader));
    // Every line ends with a line break: a record without one at its end was
    // cut short, whatever its last line now reads like.
    if (text.back() != '\n')
        throw Damaged("it was cut short (no line break at its end)");
    // With no checksum to compare, the final line break is the only sign that an older record is
    // complete; its lines are still checked one by one.
    if (header == kHeaderV1)
        return ParseBody(text, eol + 1, text.size(), true);
    // Starts before the final line break, so it finds the one ahead of the last line. In "H\nend
    // ab\n", 9 bytes, that is position 1, and `tail` becomes the 6 bytes "end ab".
    const size_t last = text.rfind('\n', text.size() - 2);
    const std::string tail = text.substr(last + 1, text.size() - last - 2);
    if (last < eol || tail.compare(0, 4, "end ") != 0)
        throw Damaged("its checksum line is missing (cut short?)");
    // Hashes last + 1 bytes, the same range that FormatRecord covered. This comes before the lines
    // are parsed, so altered contents are reported as such and not as some odd line.
    if (tail.substr(4) != Checksum(text, last + 1))
        throw Damaged("its checksum does not match its contents (altered or cut short)");
    return ParseBody(text, eol + 1, last + 1, false);
}

}  // namespace scsitarget
}  // namespace ksso
