/*
 * Turns console lines into typed events, keeping just enough state to know whether a section is
 * open. Read() stores each line for LastLines(), then either adds it to the open section's body or
 * splits it into words to recognise a marker. Lines must arrive in order, because what one means
 * depends on the section_ left by those before it.
 */
#include "GuestConsole.h"

namespace ksso {
namespace harness {

namespace {

// The n-th word of the line, counting from 0; words are separated by spaces.
std::string Word(const std::string& line, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n && at != std::string::npos; ++i) {
        at = line.find(' ', at);
        if (at != std::string::npos)
            at = line.find_first_not_of(' ', at);
    }
    if (at == std::string::npos)
        return std::string();
    // For the last word of a line find() gives npos, and the huge count that results still stops
    // at the line's end.
    return line.substr(at, line.find(' ', at) - at);
}

// The line from its n-th word on.
std::string Rest(const std::string& line, size_t n) {
    // Once the n-th word is known to exist, none of the searches below can run off the line.
    if (Word(line, n).empty())
        return std::string();
    size_t at = 0;
    for (size_t i = 0; i < n; ++i)
        at = line.find_first_not_of(' ', line.find(' ', at));
    return line.substr(at);
}

}  // namespace

GuestEvent GuestConsole::Read(const std::string& line) {
    lines_.push_back(line);
    GuestEvent e;
    // Inside a section even a line that looks like a marker, such as @@RC, is body text; it takes
    // an exact @@END with the open section's name to close it.
    if (!section_.empty() && line != "@@END " + section_) {
        body_ += line + "\n";
        e.kind = GuestEvent::Kind::SectionLine;
        e.name = section_;
        e.text = line;
        return e;
    }
    const std::string tag = Word(line, 0);
    if (tag == "guest-run:" && Word(line, 1) == "QEMU") {
        e.kind = GuestEvent::Kind::QemuStarted;
        e.name = Word(line, 3);
    } else if (tag == "@@BEGIN") {
        section_ = Word(line, 1);
        body_.clear();
        e.kind = GuestEvent::Kind::SectionBegins;
        e.name = section_;
    } else if (tag == "@@END") {
        e.kind = GuestEvent::Kind::SectionEnds;
        e.name = section_;
        e.text = body_;
        section_.clear();
    } else if (tag == "@@RC") {
        e.kind = GuestEvent::Kind::ExitCode;
        e.name = Word(line, 1);
        e.text = Word(line, 2);
    } else if (tag == "@@TEXT") {
        e.kind = GuestEvent::Kind::FirstSector;
        e.name = Word(line, 1);
        e.text = Rest(line, 2);
    } else if (tag == "@@NODES") {
        e.kind = GuestEvent::Kind::NodeFiles;
        e.text = Word(line, 1);
    } else if (tag == "@@DONE") {
        e.kind = GuestEvent::Kind::Done;
    }
    return e;
}

std::vector<std::string> GuestConsole::LastLines(size_t count) const {
    // With 10 lines and a count of 3 this starts at 7; a count above the size gives all lines
    // instead of wrapping below zero.
    const size_t from = lines_.size() > count ? lines_.size() - count : 0;
    return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from),
                                    lines_.end());
}

}  // namespace harness
}  // namespace ksso
