/*
 * Parses the target listing printed by tgtadm into ShownTarget values and answers lookups on them.
 * The parser goes through the text once, line by line: the indentation gives the level of a line,
 * and the current section together with the last target, nexus or LUN appended tells what a deeper
 * line belongs to. Broken target lines and bad numbers throw, while sections and fields that are
 * not used are skipped. The lookups return pointers into the vectors they search, so these hold
 * only as long as the vector is neither changed nor destroyed.
 */
#include "scsitarget/ShowOutput.h"

#include <algorithm>
#include <cstdlib>

#include "scsitarget/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

Failure Unreadable(const std::string& line) {
    return Failure(kIoError,
                   "tgtadm's target listing is not in the expected layout at line " + Shown(line));
}

// On a mismatch `value` keeps what it had, so labels can be tried one after another.
bool TakeField(const std::string& content, const std::string& label, std::string& value) {
    if (content.compare(0, label.size(), label) != 0)
        return false;
    value = content.substr(label.size());
    return true;
}

// The whole text must be a number: "3" passes, while "", "3x" and "-1" throw. `line` serves only
// the message.
long long Number(const std::string& text, const std::string& line) {
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < 0)
        throw Unreadable(line);
    return n;
}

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

// Compares whole strings; an entry that stands for several initiators is not expanded.
bool ShownTarget::admits(const std::string& entry) const {
    return std::find(acl.begin(), acl.end(), entry) != acl.end();
}

// The layout indents with spaces only: a target at 0, its sections at 4, the
// entries of a section at 8, the fields of a LUN or nexus at 12.
std::vector<ShownTarget> ParseShowTargets(const std::string& text) {
    std::vector<ShownTarget> targets;
    Section section = Section::None;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line break ends with the text; `start` then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos)
            continue;
        const std::string content = line.substr(indent);
        std::string value;
        if (indent == 0) {
            if (!TakeField(content, "Target ", value))
                throw Unreadable(line);
            // The first ": " separates tid and name: "1: iqn.2001-04.com.example:a" gives tid 1,
            // and the later colon stays in the name.
            size_t colon = value.find(": ");
            if (colon == std::string::npos)
                throw Unreadable(line);
            ShownTarget t;
            t.tid = static_cast<int>(Number(value.substr(0, colon), line));
            t.name = value.substr(colon + 2);
            targets.push_back(std::move(t));
            // Without this reset, a deeper line ahead of the new target's first heading would be
            // read as part of the previous target's last section.
            section = Section::None;
            continue;
        }
        // An indented line ahead of any target has no owner, and back() below needs a non-empty
        // vector.
        if (targets.empty())
            throw Unreadable(line);
        ShownTarget& t = targets.back();
        // An unknown heading sets None, so its entries are not taken for those of the section
        // before it.
        if (indent == 4) {
            if (content == "System information:")
                section = Section::System;
            else if (content == "I_T nexus information:")
                section = Section::Nexus;
            else if (content == "LUN information:")
                section = Section::Lun;
            else if (content == "Account information:")
                section = Section::Account;
            else if (content == "ACL information:")
                section = Section::Acl;
            else
                section = Section::None;
            continue;
        }
        switch (section) {
            case Section::System:
                if (indent == 8 && TakeField(content, "State: ", value))
                    t.state = value;
                break;
            case Section::Nexus:
                // The heading line appends the nexus, and the lines at 12 then fill in the last
                // one; a field ahead of any heading is ignored. LUNs are read in the same way.
                if (indent == 8 && TakeField(content, "I_T nexus: ", value)) {
                    ShownNexus n;
                    n.id = Number(value, line);
                    t.nexuses.push_back(n);
                } else if (indent == 12 && !t.nexuses.empty()) {
                    // "Initiator: NAME alias: ALIAS": names hold no blanks, an
                    // alias (the initiator's own choice) may hold anything.
                    if (TakeField(content, "Initiator: ", value))
                        t.nexuses.back().initiator = value.substr(0, value.find(' '));
                    else if (TakeField(content, "Connection: ", value))
                        t.nexuses.back().connections.push_back(
                            static_cast<int>(Number(value, line)));
                }
                break;
            case Section::Lun:
                if (indent == 8 && TakeField(content, "LUN: ", value)) {
                    ShownLun l;
                    l.number = static_cast<int>(Number(value, line));
                    t.luns.push_back(l);
                } else if (indent == 12 && !t.luns.empty()) {
                    ShownLun& l = t.luns.back();
                    if (TakeField(content, "Type: ", value))
                        l.type = value;
                    else if (TakeField(content, "SCSI SN: ", value))
                        l.serial = value;
                    else if (TakeField(content, "Backing store path: ", value))
                        l.path = value;
                }
                break;
            case Section::Acl:
                // Kept as printed, since admits() looks for exactly this text.
                if (indent == 8)
                    t.acl.push_back(content);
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

// Searches upwards only: with tids 1, 2 and 4 taken, starting from 1 gives 3 and starting from 4
// gives 5. The answer is as old as the listing, so another process may take the tid first;
// createTarget lists again and retries then.
int FreeTid(const std::vector<ShownTarget>& targets, int from) {
    int tid = std::max(from, 1);
    for (;;) {
        bool taken = std::any_of(targets.begin(), targets.end(),
                                 [&](const ShownTarget& t) { return t.tid == tid; });
        if (!taken)
            return tid;
        ++tid;
    }
}

}  // namespace scsitarget
}  // namespace ksso
