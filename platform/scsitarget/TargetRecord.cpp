/*
 * Holds the LUNs and grants of one target and converts them to and from the text of its record.
 * FormatRecord writes each LUN followed by its grants, and ParseRecord depends on that order,
 * since a grant must find its LUN already read. Unknown lines are refused rather than skipped, so
 * a new kind of line has to be added to both functions.
 */
#include "scsitarget/TargetRecord.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "scsitarget/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

constexpr const char* kHeader = "ksso-tgt-target 1";

Failure Damaged(const std::string& why) {
    return Failure(kIoError, "the grant record is damaged: " + why);
}

// Accepts 1 to 255 with nothing after the digits; "0", "256" and "2x" are all reported as damage.
int LunNumber(const std::string& text, const std::string& line) {
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < 1 || n > 255)
        throw Damaged("bad LUN number in " + Shown(line));
    return static_cast<int>(n);
}

// "WORD REST": splits at the first blank.
std::pair<std::string, std::string> Split(const std::string& s) {
    size_t blank = s.find(' ');
    // Without a blank the rest is empty, which the callers treat as an incomplete line.
    if (blank == std::string::npos)
        return {s, std::string()};
    return {s.substr(0, blank), s.substr(blank + 1)};
}

}  // namespace

bool LunRecord::grantedTo(const std::string& initiator) const {
    return std::find(grants.begin(), grants.end(), initiator) != grants.end();
}

LunRecord* TargetRecord::lun(int number) {
    for (LunRecord& l : luns)
        if (l.number == number)
            return &l;
    return nullptr;
}

const LunRecord* TargetRecord::lun(int number) const {
    // The cast changes nothing: the other overload only searches, and the result is const again.
    return const_cast<TargetRecord*>(this)->lun(number);
}

void TargetRecord::addLun(LunRecord record) {
    // Inserts ahead of the first larger number, so 2 goes between 1 and 3. A number already
    // present is not noticed here; ParseRecord checks for it before the call.
    auto at = std::find_if(luns.begin(), luns.end(),
                           [&](const LunRecord& l) { return l.number > record.number; });
    luns.insert(at, std::move(record));
}

void TargetRecord::removeLun(int number) {
    luns.erase(std::remove_if(luns.begin(), luns.end(),
                              [&](const LunRecord& l) { return l.number == number; }),
               luns.end());
}

std::set<std::string> TargetRecord::initiators() const {
    // An initiator granted two LUNs appears once, and stays in the set until its last grant is
    // gone.
    std::set<std::string> all;
    for (const LunRecord& l : luns)
        all.insert(l.grants.begin(), l.grants.end());
    return all;
}

std::string FormatRecord(const TargetRecord& record) {
    std::string out = std::string(kHeader) + "\ntarget " + record.name + "\n";
    for (const LunRecord& l : record.luns) {
        out += "lun " + std::to_string(l.number) + " " + l.serial + " " + l.path + "\n";
        for (const std::string& g : l.grants)
            out += "grant " + std::to_string(l.number) + " " + g + "\n";
    }
    return out;
}

TargetRecord ParseRecord(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader)
        throw Damaged("it does not start with " + Shown(kHeader));
    TargetRecord record;
    while (std::getline(in, line)) {
        auto [word, rest] = Split(line);
        // A second target line fails this test and ends up in the last branch as unexpected.
        if (word == "target" && record.name.empty() && !rest.empty()) {
            record.name = rest;
        } else if (word == "lun") {
            auto [number, more] = Split(rest);
            // Only the first two blanks split: "lun 2 S1 /a b" gives LUN 2, serial S1 and path "/a
            // b". A serial therefore must not contain a blank, while a path may.
            auto [serial, path] = Split(more);
            if (serial.empty() || path.empty())
                throw Damaged("incomplete line " + Shown(line));
            int n = LunNumber(number, line);
            if (record.lun(n) != nullptr)
                throw Damaged("LUN " + number + " appears twice");
            record.addLun(LunRecord{n, serial, path, {}});
        } else if (word == "grant") {
            auto [number, initiator] = Split(rest);
            LunRecord* l = record.lun(LunNumber(number, line));
            if (l == nullptr || initiator.empty() || l->grantedTo(initiator))
                throw Damaged("grant without its LUN, or twice: " + Shown(line));
            l->grants.push_back(initiator);
        } else {
            throw Damaged("unexpected line " + Shown(line));
        }
    }
    // Checked at the end because the target line is not required to come first.
    if (record.name.empty())
        throw Damaged("it names no target");
    return record;
}

}  // namespace scsitarget
}  // namespace ksso
