#include "config/IniFile.h"

#include "os/Cancellation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace ksso {
namespace config {
namespace {

constexpr const char* kDefaultConfigDir = "/etc/ksso";
constexpr const char* kBlanks = " \t\r\v\f";

std::string Trim(const std::string& s) {
    size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A '#' or ';' starts a comment at the start of the text or after a blank, so
// "portal=0.0.0.0:3260   ; how ..." keeps its value while "a#b" stays whole.
std::string WithoutComment(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if ((text[i] == '#' || text[i] == ';') && (i == 0 || IsBlank(text[i - 1])))
            return text.substr(0, i);
    }
    return text;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    // Non-blocking open, so a FIFO put in place of the file cannot hang us;
    // anything but a regular file is refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace

KSSO_LETS_CANCELLATION_THROUGH IniFile IniFile::Load(const std::string& path) {
    try {
        std::string text;
        if (!ReadWholeFile(path, text))
            return IniFile();
        return Parse(text);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return IniFile();
    }
}

// Lines are blank, comments, "[section]" or "key = value", each with an
// optional trailing comment. Anything else, or a key before the first
// section, makes the whole text malformed. A key given twice keeps its last
// value; a section given twice gathers the keys of both.
IniFile IniFile::Parse(const std::string& text) {
    IniFile ini;
    std::map<std::string, std::string>* current = nullptr;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = Trim(WithoutComment(text.substr(start, end - start)));
        start = end + 1;
        if (line.empty())
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                return IniFile();
            std::string name = Trim(line.substr(1, line.size() - 2));
            if (name.empty() || name.find_first_of("[]") != std::string::npos)
                return IniFile();
            current = &ini.sections_[name];
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || current == nullptr)
            return IniFile();
        std::string key = Trim(line.substr(0, eq));
        if (key.empty())
            return IniFile();
        (*current)[key] = Trim(line.substr(eq + 1));
    }
    return ini;
}

bool IniFile::hasSection(const std::string& section) const {
    return sections_.count(section) != 0;
}

std::optional<std::string> IniFile::get(const std::string& section, const std::string& key) const {
    auto s = sections_.find(section);
    if (s == sections_.end())
        return std::nullopt;
    auto k = s->second.find(key);
    if (k == s->second.end())
        return std::nullopt;
    return k->second;
}

std::optional<long long> IniFile::getNumber(const std::string& section,
                                            const std::string& key) const {
    std::optional<std::string> text = get(section, key);
    if (!text)
        return std::nullopt;
    const std::string& s = *text;
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos)
        return std::nullopt;
    errno = 0;
    long long value = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return value;
}

std::optional<unsigned long long> IniFile::getUnsigned(const std::string& section,
                                                       const std::string& key) const {
    std::optional<std::string> text = get(section, key);
    if (!text)
        return std::nullopt;
    const std::string& s = *text;
    size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
    if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos)
        return std::nullopt;
    errno = 0;
    unsigned long long value = std::strtoull(s.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return value;
}

std::string ConfigDir() {
    const char* dir = std::getenv("KSSO_CONFIG_DIR");
    return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string(kDefaultConfigDir);
}

IniFile LoadRegistry() {
    return IniFile::Load(ConfigDir() + "/registry.ini");
}

IniFile LoadClients() {
    return IniFile::Load(ConfigDir() + "/clients.ini");
}

}  // namespace config
}  // namespace ksso
