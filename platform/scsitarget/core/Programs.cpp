/*
 * Puts the state of a program and the output of a command into words fit for a message.
 */
#include "scsitarget/core/Programs.h"

#include "os/ProgramLookup.h"
#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
std::string ProgramProblem(const std::string& program) {
    if (os::WhyNotRunnable(program).empty())
        return std::string();
    // A slash marks a path, which is not searched for on PATH.
    if (program.find('/') != std::string::npos)
        return Shown(program) + " is not an executable file";
    return Shown(program) + " is not found on PATH";
}

std::string OneLine(std::string text) {
    // Each break becomes its own blank: "a\r\nb" keeps two.
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

}  // namespace scsitarget
}  // namespace ksso
