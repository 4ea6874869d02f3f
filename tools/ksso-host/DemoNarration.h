// How the demo tells its story: step titles, sentences, and commands shown the
// way a person would type them, with what they printed. Everything is flushed
// at once: the narration is read as it happens, also from a file or a pipe.
#pragma once

#include <string>
#include <vector>

#include "Cli.h"
#include "DemoWorld.h"
#include "os/ProcessRunner.h"

namespace ksso {
namespace harness {

void Step(Demo& d, int n, const std::string& title);
void Say(Demo& d, const std::string& text);
// Every line of `text` indented by four spaces.
std::string Indent(const std::string& text);
// "$ " and the arguments, quoted as a shell would need them.
std::string CommandLine(const std::vector<std::string>& argv);
// Runs a command (20 s at most) and shows it with its output and exit code.
os::RunResult Show(Demo& d, const std::vector<std::string>& argv);
// Runs ksso-host's map or unmap on the demo's record file, shown as typed.
int HostRun(Demo& d, Command command, bool targetSide, const std::string& initiatorName);
// "demo: interrupted." when a signal was caught; true then.
bool Interrupted(Demo& d);

}  // namespace harness
}  // namespace ksso
