// The guest's serial console, read line by line into what guest-run.sh and
// guest-init.sh report on it:
//   guest-run: QEMU pid PID ...     QEMU took over guest-run.sh's process
//   @@BEGIN NAME ... @@END NAME     a section: the lines between are its body
//   @@RC WHAT CODE                  the exit code of a step in the guest
//   @@TEXT DEVICE TEXT...           the first sector read through DEVICE
//   @@NODES COUNT                   node record files left in the guest
//   @@DONE                          the guest got to the end of its work
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ksso {
namespace harness {

struct GuestEvent {
    enum class Kind {
        Other,          // any other line
        QemuStarted,    // name: QEMU's PID
        SectionBegins,  // name: the section
        SectionLine,    // name: the section; text: the line
        SectionEnds,    // name: the section (empty outside one); text: its body
        ExitCode,       // name: what exited; text: the code
        FirstSector,    // name: the device; text: what it holds
        NodeFiles,      // text: how many
        Done,
    };
    Kind kind = Kind::Other;
    std::string name;
    std::string text;
};

class GuestConsole {
public:
    GuestEvent Read(const std::string& line);
    // The last `count` lines read, oldest first.
    std::vector<std::string> LastLines(size_t count) const;

private:
    std::vector<std::string> lines_;
    std::string section_;  // the section we are in
    std::string body_;
};

}  // namespace harness
}  // namespace ksso
