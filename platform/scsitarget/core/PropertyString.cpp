/*
 * Reads the property string from left to right, one option at a time, into a BackingProps.
 * OptionAt recognises where an option starts; the parser uses it both to begin an option and to
 * find the end of the value before it. Rules on single options are checked as they are read, those
 * on the whole string once the end is reached. The first breach throws, so a caller never gets a
 * half-filled result.
 */
#include "scsitarget/core/PropertyString.h"

#include <array>
#include <set>

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

// A name added here needs its own branch in ParseBackingProps, whose last else takes whatever
// remains as vtype.
constexpr std::array<const char*, 8> kOptions = {"h",       "ti", "ssid",  "path",
                                                 "devuuid", "sp", "dtype", "vtype"};

// The option whose marker " -NAME " starts at pos, or nullptr.
const char* OptionAt(const std::string& text, size_t pos) {
    for (const char* name : kOptions) {
        // The closing blank is part of the marker, so " -host " is not taken for -h.
        std::string marker = std::string(" -") + name + " ";
        if (text.compare(pos, marker.size(), marker) == 0)
            return name;
    }
    return nullptr;
}

Failure Bad(const std::string& text, const std::string& why) {
    return Failure(kInvalidRequest, "the backing-store property string " + Shown(text) + " " + why);
}

}  // namespace

BackingProps ParseBackingProps(const std::string& text) {
    BackingProps props;
    std::set<std::string> seen;
    size_t pos = 0;
    if (text.empty())
        throw Bad(text, "is empty");
    while (pos < text.size()) {
        const char* name = OptionAt(text, pos);
        if (name == nullptr)
            throw Bad(text, "has an unknown option or stray text at byte " + std::to_string(pos));
        const std::string option = name;
        if (!seen.insert(option).second)
            throw Bad(text, "gives -" + option + " twice");
        // The 3 are the marker's two blanks and its hyphen. In " -h host -ti iqn" the first value
        // starts at 0 + 1 + 3 = 4 and ends at 8, where " -ti " begins; the next starts at 8 + 2 +
        // 3 = 13.
        size_t valueStart = pos + option.size() + 3;
        size_t next = valueStart;
        while (next < text.size() && OptionAt(text, next) == nullptr)
            ++next;
        const std::string value = text.substr(valueStart, next - valueStart);
        pos = next;
        if (value.empty() || value.front() == ' ' || value.back() == ' ')
            throw Bad(text, "gives -" + option + " without a value set off by single blanks");
        // This also catches a missing value: in " -h -ti x" the blank before -ti already belongs
        // to -h, so the value reads "-ti x".
        if (option != "path" && value.find(' ') != std::string::npos)
            throw Bad(text, "gives -" + option + " the value " + Shown(value) +
                                ", which holds a blank (an unknown option?)");
        if (option == "h") {
            props.host = value;
        } else if (option == "ti") {
            props.targetIqn = value;
        } else if (option == "ssid") {
            props.snapUuid = value;
        } else if (option == "path") {
            props.path = value;
        } else if (option == "devuuid") {
            props.devUuid = value;
        } else if (option == "sp") {
            if (value != "KsPM")
                throw Bad(text, "gives -sp " + Shown(value) + "; only KsPM is known");
            props.poolManaged = true;
        } else if (option == "dtype") {
            if (value != "mbr" && value != "raw" && value != "gpt")
                throw Bad(text,
                          "gives -dtype " + Shown(value) + "; only mbr, raw and gpt are known");
            props.diskType = value;
        } else {  // vtype
            if (value != "disk")
                throw Bad(text, "gives -vtype " + Shown(value) + "; only disk is known");
            props.volumeDisk = true;
        }
    }
    // Empty values were refused above, so an empty field means that the option was not given.
    if (props.targetIqn.empty())
        throw Bad(text, "names no target (-ti)");
    // The two tests are equal when both options are missing or both are given, and either case is
    // refused.
    if (props.snapUuid.empty() == props.path.empty())
        throw Bad(text, "must name exactly one backing store, -ssid or -path");
    return props;
}

}  // namespace scsitarget
}  // namespace ksso
