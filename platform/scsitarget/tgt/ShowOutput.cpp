/*
 * Reads the text of tgtadm's target listing into ShownTarget values and answers lookups on them.
 * The parser goes through the text once: a line's indent and the section last opened decide what
 * it means, and its value goes to the target, LUN or nexus added last. A malformed target line or
 * number throws, so no half-read list is returned, while unknown sections and fields are passed
 * over. Lookups return pointers into the caller's data, which hold only while that data is neither
 * changed nor destroyed.
 */
#include "scsitarget/tgt/ShowOutput.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

Failure Unreadable(std::string_view line) {
    return Failure(kIoError, "tgtadm's target listing is not in the expected layout at line " +
                                 Shown(std::string(line)));
}

// The label must match exactly, its trailing blank included: "LUN: 3" with the label "LUN: " gives
// "3". The value is a view into the listing and must be copied to be kept; on a mismatch it is
// left as it was.
bool TakeField(std::string_view content, std::string_view label, std::string_view& value) {
    if (content.substr(0, label.size()) != label)
        return false;
    value = content.substr(label.size());
    return true;
}

long long Number(std::string_view text, std::string_view line) {
    // Without this an empty field would read as 0, which is a valid LUN number.
    if (text.empty())
        throw Unreadable(line);
    long long n = 0;
    for (char c : text) {
        // Tested before multiplying, so n never overflows. With n at 922337203685477580 a next
        // digit 7 gives exactly the largest long long, and an 8 is refused. Signs and blanks are
        // refused as well.
        if (c < '0' || c > '9' || n > (std::numeric_limits<long long>::max() - (c - '0')) / 10)
            throw Unreadable(line);
        n = n * 10 + (c - '0');
    }
    return n;
}

// A tid, LUN or connection number: tgt's own are 64-bit, ours fit an int, and
// a wider one must not wrap into the number of another target or LUN.
int SmallNumber(std::string_view text, std::string_view line) {
    long long n = Number(text, line);
    // In a 32-bit int, 4294967297 would turn into 1.
    if (n > std::numeric_limits<int>::max())
        throw Unreadable(line);
    return static_cast<int>(n);
}

// None stands both for "no section opened yet" and for a heading the parser does not know; entries
// under it are skipped.
enum class Section { None, System, Nexus, Lun, Account, Acl };

}  // namespace

const ShownLun* ShownTarget::lun(int number) const {
    for (const ShownLun& l : luns)
        if (l.number == number)
            return &l;
    return nullptr;
}

std::vector<const ShownLun*> ShownTarget::dataLuns() const {
    std::vector<const ShownLun*> data;
    for (const ShownLun& l : luns)
        if (l.isData())
            data.push_back(&l);
    return data;
}

bool ShownTarget::admits(const std::string& entry) const {
    // Compares text only: an entry is found when it is spelt just as tgt lists it.
    return std::find(acl.begin(), acl.end(), entry) != acl.end();
}

// The layout indents with spaces only: a target at 0, its sections at 4, the
// entries of a section at 8, the fields of a LUN or nexus at 12. With a
// thousand targets the listing is over a megabyte and every request reads one,
// so lines are looked at in place and only the fields kept are copied.
std::vector<ShownTarget> ParseShowTargets(const std::string& whole) {
    const std::string_view text(whole);
    std::vector<ShownTarget> targets;
    Section section = Section::None;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; start then moves past the end and the loop stops.
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        size_t indent = line.find_first_not_of(' ');
        if (indent == std::string_view::npos)
            continue;
        const std::string_view content = line.substr(indent);
        std::string_view value;
        if (indent == 0) {
            if (!TakeField(content, "Target ", value))
                throw Unreadable(line);
            // Splits at the first colon followed by a blank, so colons inside the name stay:
            // "Target 2: a:b" gives tid 2 and the name "a:b".
            size_t colon = value.find(": ");
            if (colon == std::string_view::npos)
                throw Unreadable(line);
            ShownTarget t;
            t.tid = SmallNumber(value.substr(0, colon), line);
            t.name = std::string(value.substr(colon + 2));
            targets.push_back(std::move(t));
            // Forgets the previous target's section, so that entries are not filed before this
            // target opens one of its own.
            section = Section::None;
            continue;
        }
        if (targets.empty())
            throw Unreadable(line);
        // Fetched anew for each line, since adding a target may move the vector's elements.
        ShownTarget& t = targets.back();
        if (indent == 4) {
            if (content == "System information:")
                section = Section::System;
            else if (content == "I_T nexus information:")
                section = Section::Nexus;
            else if (content == "LUN information:")
                section = Section::Lun;
            else if (content == "Account information:") {
                section = Section::Account;
                // Set by the heading alone, which tells a target without accounts from a listing
                // that does not show them.
                t.accountsShown = true;
            } else if (content == "ACL information:")
                section = Section::Acl;
            else
                section = Section::None;
            continue;
        }
        switch (section) {
            case Section::System:
                if (indent == 8 && TakeField(content, "State: ", value))
                    t.state = std::string(value);
                break;
            case Section::Nexus:
                if (indent == 8 && TakeField(content, "I_T nexus: ", value)) {
                    ShownNexus n;
                    // Session ids keep the full 64-bit range, unlike tids, LUNs and connection
                    // numbers.
                    n.id = Number(value, line);
                    t.nexuses.push_back(n);
                } else if (indent == 12 && !t.nexuses.empty()) {
                    // "Initiator: NAME alias: ALIAS": names hold no blanks, an
                    // alias (the initiator's own choice) may hold anything.
                    if (TakeField(content, "Initiator: ", value))
                        t.nexuses.back().initiator = std::string(value.substr(0, value.find(' ')));
                    else if (TakeField(content, "Connection: ", value))
                        t.nexuses.back().connections.push_back(SmallNumber(value, line));
                }
                break;
            case Section::Lun:
                if (indent == 8 && TakeField(content, "LUN: ", value)) {
                    ShownLun l;
                    l.number = SmallNumber(value, line);
                    // Added with its number only; the lines at indent 12 fill in the rest, and a
                    // field that is not listed stays empty.
                    t.luns.push_back(l);
                } else if (indent == 12 && !t.luns.empty()) {
                    ShownLun& l = t.luns.back();
                    if (TakeField(content, "Type: ", value))
                        l.type = std::string(value);
                    else if (TakeField(content, "SCSI SN: ", value))
                        l.serial = std::string(value);
                    else if (TakeField(content, "Backing store path: ", value))
                        l.path = std::string(value);
                }
                break;
            case Section::Acl:
                if (indent == 8)
                    t.acl.emplace_back(content);
                break;
            case Section::Account:
                if (indent == 8) {
                    constexpr std::string_view kOutgoing = " (outgoing)";
                    // "bob (outgoing)" sets the outgoing account to "bob", while plain "bob" joins
                    // the incoming ones. There is room for one outgoing account, so a later line
                    // would replace it.
                    if (content.size() > kOutgoing.size() &&
                        content.substr(content.size() - kOutgoing.size()) == kOutgoing)
                        t.outgoingAccount =
                            std::string(content.substr(0, content.size() - kOutgoing.size()));
                    else
                        t.incomingAccounts.emplace_back(content);
                }
                break;
            default:
                break;
        }
    }
    return targets;
}

const ShownTarget* FindTarget(const std::vector<ShownTarget>& targets, const std::string& name) {
    for (const ShownTarget& t : targets)
        if (t.name == name)
            return &t;
    return nullptr;
}

// One pass over the tids: of n targets at most n tids from `from` up are
// taken, so the answer is among the first n + 1.
int FreeTid(const std::vector<ShownTarget>& targets, int from) {
    const int first = std::max(from, 1);
    // One slot more than there are targets, so at least one stays free and the search below ends
    // inside the vector. With tids 1, 2 and 4 and from at 1, slots 0, 1 and 3 of four are taken;
    // slot 2 is free and the answer is 3.
    std::vector<bool> taken(targets.size() + 1, false);
    for (const ShownTarget& t : targets) {
        long long offset = static_cast<long long>(t.tid) - first;
        // Tids below first or beyond the slots cannot affect the answer and are left out.
        if (offset >= 0 && offset < static_cast<long long>(taken.size()))
            taken[static_cast<size_t>(offset)] = true;
    }
    size_t free = 0;
    while (taken[free])
        ++free;
    return first + static_cast<int>(free);
}

}  // namespace scsitarget
}  // namespace ksso
