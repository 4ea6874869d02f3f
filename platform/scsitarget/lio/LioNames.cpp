/*
 * Checks names and portals before they become configfs directory names. Each Require function
 * keeps the first problem it finds in a string and throws once at the end, so a later check runs
 * only while that string is empty. The portal check returns its text instead, and the caller
 * decides what to do with it.
 */
#include "scsitarget/lio/LioNames.h"

#include <arpa/inet.h>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Names.h"

namespace ksso {
namespace scsitarget {

void RequireLioTargetName(const std::string& name) {
    std::string problem = TargetNameProblem(name);
    // As a directory name "." is the directory itself and ".." its parent; longer runs of dots are
    // refused with them.
    if (problem.empty() && name.find_first_not_of('.') == std::string::npos)
        problem = "the target name " + Shown(name) + " is made of dots only";
    if (!problem.empty())
        throw Failure(kInvalidRequest, problem + "; nothing was changed");
}

void RequireLioInitiatorName(const std::string& name) {
    std::string problem = InitiatorNameProblem(name);
    if (problem.empty() && name.find('/') != std::string::npos)
        problem = "the initiator name " + Shown(name) +
                  " holds '/', which would name another directory in configfs";
    if (problem.empty() && name.find_first_not_of('.') == std::string::npos)
        problem = "the initiator name " + Shown(name) + " is made of dots only";
    if (problem.empty() && name.size() > kMaxLioNameBytes)
        problem = "the initiator name " + Shown(name) + " is " + std::to_string(name.size()) +
                  " bytes long; the kernel's target accepts at most 223";
    if (!problem.empty())
        throw Failure(kInvalidRequest, problem + "; nothing was changed");
}

std::string LioPortalProblem(const std::string& portal) {
    const std::string form = " (the form is IPv4:PORT or [IPv6]:PORT, e.g. 0.0.0.0:3260)";
    // The last colon, since an IPv6 address has its own: "[::1]:3260" splits into "[::1]" and
    // "3260".
    const size_t colon = portal.rfind(':');
    if (colon == std::string::npos)
        return "the portal " + Shown(portal) + " has no port" + form;
    std::string host = portal.substr(0, colon);
    const std::string port = portal.substr(colon + 1);
    // Length and digits are tested before stoi, which therefore sees 99999 at most and cannot
    // throw. Refusing a leading zero also rules out port 0.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || port[0] == '0' ||
        std::stoi(port) > 65535)
        return "the portal " + Shown(portal) + " has no port from 1 to 65535" + form;
    unsigned char addr[16];
    // The brackets choose the address family, and inet_pton takes the address only without them.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (::inet_pton(AF_INET6, host.c_str(), addr) == 1)
            return std::string();
    } else if (::inet_pton(AF_INET, host.c_str(), addr) == 1) {
        return std::string();
    }
    return "the portal " + Shown(portal) + " names no IP address" + form;
}

}  // namespace scsitarget
}  // namespace ksso
