/*
 * Answers a LUN listing in three steps: the target's name is cut out of the request's arguments,
 * its record is settled and filled up as a copy, and that copy is turned into text lines. The
 * record passed in stays as it was.
 */
#include "scsitarget/core/LunListing.h"

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Settle.h"

namespace ksso {
namespace scsitarget {

std::string ListingTarget(const std::string& command, const std::string& args) {
    if (command != "llt")
        throw Failure(kInvalidRequest,
                      "unknown listing command " + Shown(command) + "; only \"llt\" is known");
    const std::string head = " -h ";
    const std::string middle = " -llt -ti ";
    // The search starts behind the head, so the host is whatever lies between: in " -h a -llt -ti
    // t" the middle is found at 5 and the name starts at 15.
    size_t at = args.find(middle, head.size());
    if (args.compare(0, head.size(), head) != 0 || at == std::string::npos ||
        args.find(middle, at + 1) != std::string::npos || at + middle.size() == args.size())
        throw Failure(kInvalidRequest, "the listing arguments " + Shown(args) +
                                           " are not of the form \" -h <host> -llt -ti <iqn>\"");
    return args.substr(at + middle.size());
}

std::vector<std::string> ListingLines(const TargetRecord& record) {
    std::vector<std::string> lines;
    for (const LunRecord& l : record.luns) {
        const std::string number = std::to_string(l.number);
        // Only final grants count here: a LUN with nothing but pending ones lists as granted to
        // nobody, unless ListedRecord has copied them over.
        if (l.grants.empty())
            lines.push_back(l.serial + "##" + number);
        for (const std::string& g : l.grants)
            lines.push_back(l.serial + "#" + g + "#" + number);
    }
    return lines;
}

TargetRecord ListedRecord(
    const TargetRecord& record, const std::function<bool(const std::string&)>& alive,
    const std::function<bool(const LunRecord&, const std::string&)>& counted) {
    SettledRecord s = Settle(record, alive);
    if (!s.targetStays)
        return TargetRecord(record.name);
    if (counted)
        for (LunRecord& l : s.record.luns)
            for (const std::string& p : l.pendingGrants)
                if (counted(l, p))
                    l.grants.push_back(p);
    return s.record;
}

}  // namespace scsitarget
}  // namespace ksso
