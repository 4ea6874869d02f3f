/*
 * Turns the text of an INI file into sections of keys, each tied to its line number, and answers
 * lookups on the result. Load reads the whole file into memory and hands it to Parse, which cuts
 * it into lines and feeds them in order to one LineReader. The reader remembers the section it is
 * in and writes straight into the map of the IniFile being built. The first problem ends the parse
 * with an exception, so a half-filled object never reaches the caller.
 */
#include "config/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/Cancellation.h"

namespace ksso {
namespace config {
namespace {

// Must list the same characters as IsBlank. '\n' is in neither, since Parse has already split the
// text there.
constexpr const char* kBlanks = " \t\r\v\f";
// Far above any real configuration; a file this large was put there by mistake.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// Text of blanks alone is answered first, because substr would throw if it were given npos as its
// start. " a b " has first 1 and last 3, so 3 characters from 1 give "a b".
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
    // Quotes and backslashes get no special treatment: "key = x #1" is cut to "key = x ", and "key
    // = #1" ends up with an empty value.
    for (size_t i = 0; i < text.size(); ++i) {
        if ((text[i] == '#' || text[i] == ';') && (i == 0 || IsBlank(text[i - 1])))
            return text.substr(0, i);
    }
    return text;
}

// Tabs are blanks and a line may end in CR (a file saved with CRLF); any other
// control byte means the file is not text, or a value would be cut short
// where it is handed on as a C string.
std::optional<unsigned char> ControlByte(const std::string& line) {
    // Just one CR at the very end is let through; of two in a row, the first is reported.
    const size_t end = !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size();
    for (size_t i = 0; i < end; ++i) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // byte without this cast.
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return c;
    }
    return std::nullopt;
}

// Serves an error message, so failure gives "?" instead of an error of its own. readlink writes no
// terminating zero; the length has to come from n.
std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

std::string Hex(unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    // The high four bits pick the first digit and the low four the second: 27 gives 1 and 11,
    // hence "0x1b".
    return std::string("0x") + hex[c >> 4] + hex[c & 15];
}

// Reads a file's lines in order into its sections, and throws at the first
// line that is wrong.
class LineReader {
public:
    LineReader(const IniFile& ini, std::map<std::string, IniSection>& sections)
        : ini_(ini), sections_(sections) {}

    void read(const std::string& raw, int line) {
        // Looks at the raw line, so a control byte inside a comment is refused too.
        if (std::optional<unsigned char> c = ControlByte(raw))
            fail(line,
                 "the line holds the control byte " + Hex(*c) + "; only text belongs in this file");
        // The comment goes first, so that the blanks in front of it are then at the end and get
        // trimmed: "a = 1  ; x" becomes "a = 1".
        const std::string text = Trim(WithoutComment(raw));
        if (text.empty())
            return;
        if (text.front() == '[')
            section(text, line);
        else
            keyValue(text, line);
    }

private:
    [[noreturn]] void fail(int line, const std::string& problem) const {
        throw ConfigError(ini_.at(line) + ": " + problem);
    }

    void section(const std::string& text, int line) {
        // The caller saw '[' in front, so a lone "[" fails here. Past this check the text has at
        // least two characters, and size() - 2 below cannot wrap around.
        if (text.back() != ']')
            fail(line, "malformed section header " + Quoted(text) +
                           ": write it as [name], with nothing but a comment after it");
        const std::string name = Trim(text.substr(1, text.size() - 2));
        if (name.empty())
            fail(line, "the section header [] names no section");
        if (name.find_first_of("[]") != std::string::npos)
            fail(line, "malformed section header " + Quoted(text) +
                           ": a section name holds no '[' or ']'");
        // emplace leaves an existing entry as it was and returns it, which is how the message
        // knows the line of the first header.
        auto [it, added] = sections_.emplace(name, IniSection{line, {}});
        if (!added)
            fail(line, "section [" + Escaped(name) + "] is repeated (first at line " +
                           std::to_string(it->second.line) +
                           "); put all of its keys in one section");
        // A std::map never moves its elements, so this pointer stays good while further sections
        // are added.
        current_ = &it->second;
        currentName_ = name;
    }

    void keyValue(const std::string& text, int line) {
        // Splits at the first '=', so a value may hold more of them: "a = b=c" is key "a" with
        // value "b=c".
        const size_t eq = text.find('=');
        if (eq == std::string::npos)
            fail(line, "malformed line " + Quoted(text) +
                           ": expected \"key = value\", \"[section]\" or a comment");
        const std::string key = Trim(text.substr(0, eq));
        if (key.empty())
            fail(line, "malformed line " + Quoted(text) + ": the value has no key before '='");
        if (current_ == nullptr)
            fail(line, "key " + Quoted(key) +
                           " comes before any [section]; move it into the section it belongs to");
        // "key =" is stored with an empty text, which get can tell from a key that is not there.
        auto [it, added] = current_->keys.emplace(key, IniValue{Trim(text.substr(eq + 1)), line});
        if (!added)
            fail(line, "key " + Quoted(key) + " is repeated in [" + Escaped(currentName_) +
                           "] (first at line " + std::to_string(it->second.line) +
                           "); keep only the value you mean");
    }

    // Used for its file name in messages. sections_ refers to the map inside this same object,
    // which must outlive the reader.
    const IniFile& ini_;
    std::map<std::string, IniSection>& sections_;
    // Null until the first header, which is how keyValue notices a key outside any section.
    IniSection* current_ = nullptr;
    std::string currentName_;
};

enum class ReadResult { Read, Missing };

// Appends the file to text. Missing is returned just for ENOENT without a dangling link at the
// path; other failures throw.
ReadResult ReadWholeFile(const std::string& path, std::string& text) {
    // Non-blocking open, so a FIFO put in place of the file cannot hang us;
    // anything but a regular file is refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            // A link to nothing is a file someone meant to be there: reading it
            // as missing would put every default in place without a word.
            struct stat link;
            // open followed the link, while lstat looks at the link itself and so still succeeds
            // when its target is gone.
            if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
                throw ConfigError(path + " is a symbolic link to " + Quoted(LinkTarget(path)) +
                                  ", which does not exist; point it at the file, or remove it "
                                  "to leave every setting unset");
            return ReadResult::Missing;
        }
        throw ConfigError(path + " cannot be opened: " + std::strerror(errno) +
                          "; make it a readable file, or remove it to leave every setting unset");
    }
    // Closes the descriptor on every way out below, the throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Asks about the open descriptor and not the path, so the file checked is the one that gets
    // read.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw ConfigError(path +
                          " is not a regular file; put a file there, or nothing to leave every "
                          "setting unset");
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            // Checked after each chunk, so memory stays bounded even if the file grows meanwhile.
            // Exactly 1048576 bytes still pass.
            if (text.size() > kMaxFileBytes)
                throw ConfigError(path + " is larger than " + std::to_string(kMaxFileBytes) +
                                  " bytes, far more than any configuration; is it the right file?");
        } else if (n == 0) {
            return ReadResult::Read;
        } else if (errno != EINTR) {
            // EINTR does not come here: a read interrupted by a signal is simply tried again by
            // the loop.
            throw ConfigError(path + " cannot be read: " + std::strerror(errno));
        }
    }
}

}  // namespace

KSSO_LETS_CANCELLATION_THROUGH IniFile IniFile::Load(const std::string& path) {
    try {
        std::string text;
        if (ReadWholeFile(path, text) == ReadResult::Missing)
            return IniFile(path);
        return Parse(text, path);
    } catch (abi::__forced_unwind&) {
        // The GNU C++ runtime carries out thread cancellation as this exception; a handler that
        // kept it would abort the process.
        throw;
    } catch (const ConfigError&) {
        // The message already names the file, so it goes on unchanged, without a second prefix.
        throw;
    } catch (const std::exception& e) {
        // Running out of memory, for instance, reaches the caller as a ConfigError as well.
        throw ConfigError(path + " cannot be read: " + e.what());
    }
}

// Lines are blank, comments, "[section]" or "key = value", each with an
// optional trailing comment.
IniFile IniFile::Parse(const std::string& text, const std::string& fileName) {
    IniFile ini(fileName);
    // The reader fills ini in place; if a line throws, ini is dropped with what it holds so far.
    LineReader reader(ini, ini.sections_);
    // Some editors start a UTF-8 file with a byte order mark.
    size_t start = text.compare(0, 3, kUtf8Bom) == 0 ? 3 : 0;
    int line = 1;
    // With "<=" a text ending in '\n' yields one more, empty line, which the reader ignores.
    // "a\nb" has size 3: lines start at 0 and 2, then start becomes 4 and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        reader.read(text.substr(start, end - start), line);
        start = end + 1;
        ++line;
    }
    return ini;
}

// A header without keys is enough.
bool IniFile::hasSection(const std::string& section) const {
    return sections_.count(section) != 0;
}

// Names match exactly, upper and lower case included. A key with an empty value gives an empty
// string, not nullopt.
std::optional<std::string> IniFile::get(const std::string& section, const std::string& key) const {
    auto s = sections_.find(section);
    if (s == sections_.end())
        return std::nullopt;
    auto k = s->second.keys.find(key);
    if (k == s->second.keys.end())
        return std::nullopt;
    return k->second.text;
}

// No value can mean an absent key or text that is no number; a caller that must tell them apart
// needs get.
std::optional<long long> IniFile::getNumber(const std::string& section,
                                            const std::string& key) const {
    std::optional<std::string> text = get(section, key);
    return text ? ParseNumber(*text) : std::nullopt;
}

std::optional<unsigned long long> IniFile::getUnsigned(const std::string& section,
                                                       const std::string& key) const {
    std::optional<std::string> text = get(section, key);
    return text ? ParseUnsigned(*text) : std::nullopt;
}

// The syntax is checked before strtoll, which by itself would skip leading blanks and stop quietly
// at the first non-digit. A bare sign or an empty string leaves i at the end and is refused.
std::optional<long long> ParseNumber(const std::string& s) {
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos)
        return std::nullopt;
    // strtoll does not reset errno on success, so an old ERANGE would spoil a good number.
    // "9223372036854775808", one above the maximum, gives no value.
    errno = 0;
    long long value = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return value;
}

// '-' is refused up front because strtoull accepts it and wraps: "-1" would become the largest
// 64-bit number.
std::optional<unsigned long long> ParseUnsigned(const std::string& s) {
    size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
    if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos)
        return std::nullopt;
    errno = 0;
    unsigned long long value = std::strtoull(s.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return value;
}

}  // namespace config
}  // namespace ksso
