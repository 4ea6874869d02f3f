/*
 * Looks for the first thing wrong with a name and answers it as a sentence for the caller's
 * failure message. The checks throw nothing themselves and change nothing, so a caller must test
 * the answer for being empty.
 */
#include "scsitarget/core/Names.h"

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

// Capital letters are refused too, not folded to small ones.
bool TargetNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
}

}  // namespace

std::string TargetNameProblem(const std::string& name) {
    if (name.empty())
        return "the target name is empty";
    // The limit counts bytes: 223 pass, 224 do not.
    if (name.size() > kMaxTargetNameBytes)
        return "the target name " + Shown(name) + " is " + std::to_string(name.size()) +
               " bytes long; iSCSI initiators accept at most 223";
    for (size_t i = 0; i < name.size(); ++i) {
        if (!TargetNameByte(name[i]))
            return "the target name " + Shown(name) + " holds " + Shown(name.substr(i, 1)) +
                   " at byte " + std::to_string(i) +
                   "; tgt keeps only a-z, 0-9, '.', ':' and '-' intact";
    }
    return std::string();
}

std::string InitiatorNameProblem(const std::string& name) {
    if (name.empty())
        return "the initiator name is empty";
    // The bytes must be unsigned: where char is signed, a byte from 0x80 up would be negative,
    // fall under the 0x20 test below and make every non-ASCII name fail.
    for (unsigned char c : name) {
        if (c == ',')
            return "the initiator name " + Shown(name) + " holds a comma, where tgt would cut it";
        if (c == '#')
            return "the initiator name " + Shown(name) +
                   " holds '#', the separator of the LUN listing";
        if (c <= 0x20 || c == 0x7f)
            return "the initiator name " + Shown(name) +
                   " holds white space or a control byte, which iSCSI names never do";
    }
    return std::string();
}

std::string DevSnapUuidProblem(const std::string& uuid) {
    if (uuid.empty())
        return "the developer-snapshot UUID is empty";
    if (uuid.find('/') != std::string::npos)
        return "the developer-snapshot UUID " + Shown(uuid) +
               " holds '/', which would lead outside the developer-snapshot directory";
    // Two dots are refused anywhere, so "a..b" fails as well, though it holds no '/'.
    if (uuid.find("..") != std::string::npos)
        return "the developer-snapshot UUID " + Shown(uuid) +
               " holds '..', which would lead outside the developer-snapshot directory";
    return std::string();
}

}  // namespace scsitarget
}  // namespace ksso
