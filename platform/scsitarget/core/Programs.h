// The programs a service runs: whether one can be run, and a command's own
// words in one log line.
#pragma once

#include <string>

namespace ksso {
namespace scsitarget {

// Empty when the program can be run: a path to an executable file, or a name
// found on PATH.
std::string ProgramProblem(const std::string& program);

// A command's message on one line: line breaks become blanks, trailing
// blanks go.
std::string OneLine(std::string text);

}  // namespace scsitarget
}  // namespace ksso
