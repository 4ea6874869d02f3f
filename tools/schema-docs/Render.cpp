/*
 * Joins the configuration schema with the texts of KeyDocs and renders the result as example
 * files, man page key lists and README tables. The schema decides which keys appear, in what order
 * and with what values; the tables add the wording. ExampleFile, FillManPage and FillReadme each
 * begin with RequireComplete, and the helpers rely on that when they use a looked-up row without a
 * null check. The two fill functions read their template line by line, parse each marker, record
 * its keys in a Coverage, put in the rendered keys, and at the end require that no key was left
 * out. Input and output are strings; reading and writing files is left to the caller.
 */
#include "Render.h"

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "KeyDocs.h"
#include "config/Schema.h"

namespace ksso {
namespace schemadocs {

namespace {

using config::FileSchema;
using config::KeyRule;
using config::ValueKind;
using config::ValueRule;

// Doubles as the check of a file name: ParseMarker calls it just for the exception, and
// ExampleFile depends on it to reject an unknown file.
const FileSchema& SchemaOf(const std::string& file) {
    if (file == "registry.ini")
        return config::RegistrySchema();
    if (file == "clients.ini")
        return config::ClientsSchema();
    throw std::runtime_error("no schema for \"" + file + "\" (registry.ini or clients.ini)");
}

// One side of each comparison is a std::string, so contents are compared and not pointers. The
// result points into the static table and is null when the key has no row; Mismatches turns that
// null into a reported problem.
const KeyDoc* DocOf(const std::string& file, const KeyRule& rule) {
    for (const KeyDoc& d : KeyDocs())
        if (d.file == file && std::string(d.section) == rule.section &&
            d.key == std::string(rule.key))
            return &d;
    return nullptr;
}

// Besides finding the intro for ExampleFile, this tells ParseMarker whether a section named in a
// marker exists. Null means it has no row.
const SectionDoc* SectionOf(const std::string& file, const std::string& section) {
    for (const SectionDoc& s : SectionDocs())
        if (s.file == file && s.section == section)
            return &s;
    return nullptr;
}

// The sections of a file in the schema's order.
std::vector<std::string> Sections(const std::string& file) {
    std::vector<std::string> out;
    // Comparing with the last entry settles the usual run of keys from one section; the scan below
    // catches a section that comes back after another. Rules in the order A, A, B, A give A, B.
    for (const KeyRule& r : SchemaOf(file))
        if (out.empty() || out.back() != r.section) {
            bool seen = false;
            for (const auto& s : out)
                seen = seen || s == r.section;
            if (!seen)
                out.push_back(r.section);
        }
    return out;
}

// `code` markup for each output.
std::string Plain(const std::string& text) {
    // Drops every backtick, paired or not. ExampleFile also uses it to compare a default text with
    // the shown value, which carries no markup.
    std::string out;
    for (char c : text)
        if (c != '`')
            out += c;
    return out;
}

// A backslash would start a roff escape, and a plain hyphen may be set as a typographic one, which
// spoils options and paths copied from the page. This must run before Man inserts its font
// changes, whose own backslashes would otherwise be escaped too.
std::string ManEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// Works in three passes: escape the text and turn backticks into font changes, put each sentence
// on its own line, then protect lines that roff would read as requests. A backtick opens bold and
// the next one returns to roman, so an unpaired one would leave the rest bold.
std::string Man(const std::string& text) {
    std::string out;
    bool code = false;
    for (char c : ManEscape(text)) {
        if (c == '`') {
            out += code ? "\\fR" : "\\fB";
            code = !code;
        } else {
            out += c;
        }
    }
    // One sentence a line, as roff wants them; no line may start as a request.
    std::string lines;
    std::istringstream in(out);
    std::string word, line;
    while (in >> word) {
        line += (line.empty() ? "" : " ") + word;
        // A word ending in a full stop closes the line, also when it was code, since the stop then
        // follows the font change. A lone "." does not count, nor does "e.g.", which stands inside
        // a sentence; other abbreviations would end the line.
        if (word.size() > 1 && word.back() == '.' && word != "e.g.") {
            lines += line + "\n";
            line.clear();
        }
    }
    // Keeps a last sentence that has no full stop.
    if (!line.empty())
        lines += line + "\n";
    std::string safe;
    std::istringstream split(lines);
    // A dot or an apostrophe in the first column marks a roff request, and the line would vanish
    // from the page; the zero-width \& in front makes it text.
    while (std::getline(split, line))
        safe += (line[0] == '.' || line[0] == '\'' ? "\\&" : "") + line + "\n";
    return safe;
}

// A pipe would end the table cell, even inside code. Backticks stay, as Markdown reads them the
// same way.
std::string Markdown(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

// What the schema lets a value be.
std::string ValueText(const ValueRule& rule) {
    switch (rule.kind) {
        case ValueKind::AbsolutePath:
            return "an absolute path";
        case ValueKind::Number:
            return "a number from `" + std::to_string(rule.min) + "` to `" +
                   std::to_string(rule.max) + "`";
        case ValueKind::Flag:
            return "`0` or `1`";
        case ValueKind::Unsigned:
            return "a whole number from `0` to `18446744073709551615`";
        default:
            // The word "text" is also a signal: Described compares against it and then says
            // nothing about the value, while the README table prints it. Changing it here means
            // changing it there.
            return "text";
    }
}

// Touches ASCII lower-case letters only, so a text that starts with a backtick, such as the one
// for a flag, comes back unchanged.
std::string Capitalised(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z')
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

std::string Wrapped(const std::string& text, const std::string& prefix, size_t width = 78) {
    std::string out, line;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        // The width includes the prefix and the joining blank. With the prefix "# ", a line of 70
        // characters still takes a word of 5 (2 + 70 + 1 + 5 = 78), while a word of 6 starts a new
        // line. A word longer than the width is not cut but gets a line to itself.
        if (!line.empty() && prefix.size() + line.size() + 1 + word.size() > width) {
            out += prefix + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty())
        out += prefix + line + "\n";
    return out;
}

std::string CommentBlock(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string paragraph;
    while (std::getline(in, paragraph))
        out += paragraph.empty() ? "#\n" : Wrapped(paragraph, "# ");
    return out;
}

// The full description of a key: its meaning, what it may be, its default.
std::string Described(const KeyDoc& doc, const KeyRule& rule) {
    // For a key that takes an absolute path, the sentence " An absolute path." is set between the
    // meaning and the default. The README table does not use this function, as it has a column for
    // each part.
    std::string value = ValueText(rule.value);
    return std::string(doc.meaning) + (value == "text" ? "" : " " + Capitalised(value) + ".") +
           " Default: " + doc.defaultText + ".";
}

// Either both members are empty, or the file is a known one and at least one section is named,
// each with a row in SectionDocs. The sections keep the marker's order, which is the order they
// are rendered in.
struct Marker {
    std::string file;  // empty: the refused names
    std::vector<std::string> sections;
};

// "FILE [A] [B]" or "refused names".
Marker ParseMarker(const std::string& text) {
    Marker m;
    std::string rest = text;
    while (!rest.empty() && rest.back() == ' ')
        rest.pop_back();
    if (rest == "refused names")
        return m;
    // With no blank, find gives npos, substr takes the whole text as the file name, the loop does
    // not run, and the marker fails below for naming no section.
    size_t space = rest.find(' ');
    m.file = rest.substr(0, space);
    SchemaOf(m.file);
    while (space != std::string::npos) {
        // Sections are found by their brackets and not by blanks, so "client <id>" stays whole. In
        // "registry.ini [Platform] [Log]" the search starts at 12, finds brackets at 13 and 22 and
        // takes 8 characters, "Platform"; it goes on from 22 to find "Log", and then no further
        // bracket ends the loop.
        size_t open = rest.find('[', space);
        size_t close = open == std::string::npos ? open : rest.find(']', open);
        if (close == std::string::npos)
            break;
        m.sections.push_back(rest.substr(open + 1, close - open - 1));
        space = close;
    }
    if (m.sections.empty())
        throw std::runtime_error("the marker \"" + text + "\" names no [section]");
    for (const auto& s : m.sections)
        if (!SectionOf(m.file, s))
            throw std::runtime_error("the marker \"" + text + "\" names [" + s + "], which " +
                                     m.file + " does not have");
    return m;
}

// Counts which keys the markers cover, and fails on a key covered twice or
// never.
class Coverage {
public:
    // The count is raised before the test, so the second sighting of a key throws, whether it
    // comes from another marker or from a section named twice in one.
    void add(const Marker& m) {
        for (const auto& s : m.sections)
            for (const KeyRule& r : SchemaOf(m.file))
                if (r.section == s && ++count_[m.file + " [" + s + "] " + r.key] > 1)
                    throw std::runtime_error(m.file + " [" + s + "] " + r.key +
                                             " is covered by two markers");
    }
    // To be called once the whole document has been read; earlier, keys of markers still to come
    // would be reported as having none.
    void require(const std::vector<std::string>& files, const std::string& where) const {
        for (const auto& file : files)
            for (const KeyRule& r : SchemaOf(file)) {
                // Must be put together exactly as in add, or covered keys would look uncovered.
                std::string name = file + " [" + r.section + "] " + r.key;
                if (count_.count(name) == 0)
                    throw std::runtime_error(where + " has no marker for " + name);
            }
    }

private:
    std::map<std::string, int> count_;
};

// Gathers all the problems in one message, so that a single run shows everything there is to
// correct.
void RequireComplete() {
    std::vector<std::string> problems = Mismatches();
    if (problems.empty())
        return;
    std::string text;
    for (const auto& p : problems)
        text += "\n  " + p;
    throw std::runtime_error("the schema and the key documentation disagree:" + text);
}

std::string ManKeys(const Marker& m) {
    std::string out;
    for (const auto& section : m.sections)
        for (const KeyRule& r : SchemaOf(m.file))
            if (r.section == section) {
                // Not null, because the callers have passed RequireComplete. The .TP request takes
                // the next line, the key in bold, as the tag and what follows as its indented
                // text.
                const KeyDoc* doc = DocOf(m.file, r);
                out += ".TP\n.B " + std::string(r.key) + "\n" + Man(Described(*doc, r));
            }
    return out;
}

std::string ReadmeTable(const Marker& m) {
    std::string out = "| Section | Key | Value | Default | Meaning |\n|---|---|---|---|---|\n";
    for (const auto& section : m.sections)
        for (const KeyRule& r : SchemaOf(m.file))
            if (r.section == section) {
                const KeyDoc* doc = DocOf(m.file, r);
                // Section and key stand in code spans, which also keeps the angle brackets of
                // "client <id>" from being read as an HTML tag.
                out += "| `[" + section + "]` | `" + r.key + "` | " + Markdown(ValueText(r.value)) +
                       " | " + Markdown(doc->defaultText) + " | " + Markdown(doc->meaning) + " |\n";
            }
    return out;
}

}  // namespace

// Compares both ways: first what the schema has and the tables lack, then the reverse. An empty
// result guarantees that DocOf and SectionOf find a row for each rule and section of both schemas.
std::vector<std::string> Mismatches() {
    std::vector<std::string> problems;
    for (const std::string file : {"registry.ini", "clients.ini"}) {
        for (const KeyRule& r : SchemaOf(file)) {
            if (!DocOf(file, r))
                problems.push_back(file + " [" + r.section + "] " + r.key +
                                   ": in the schema, not documented in KeyDocs.cpp");
        }
        for (const std::string& s : Sections(file))
            if (!SectionOf(file, s))
                problems.push_back(file + " [" + s + "]: in the schema, not documented");
    }
    for (const KeyDoc& d : KeyDocs()) {
        bool found = false;
        for (const KeyRule& r : SchemaOf(d.file))
            found = found || (r.section == std::string(d.section) && r.key == std::string(d.key));
        if (!found)
            problems.push_back(std::string(d.file) + " [" + d.section + "] " + d.key +
                               ": documented, not in the schema");
    }
    for (const SectionDoc& s : SectionDocs()) {
        bool found = false;
        for (const std::string& name : Sections(s.file))
            found = found || name == s.section;
        if (!found)
            problems.push_back(std::string(s.file) + " [" + s.section +
                               "]: documented, not in the schema");
    }
    return problems;
}

std::string ExampleFile(const std::string& file) {
    RequireComplete();
    const bool templates = file == "clients.ini";  // sections by id: all commented out
    std::string out = CommentBlock(FileIntro(file));
    for (const std::string& section : Sections(file)) {
        const SectionDoc* s = SectionOf(file, section);
        out += "\n" + CommentBlock(s->intro);
        // In registry.ini the section line is live and only its keys are commented out. In
        // clients.ini a live line would already declare a client, since even an empty section
        // counts as a record.
        out += std::string(templates ? "#[" : "[") + s->example + "]\n";
        for (const KeyRule& r : SchemaOf(file))
            if (r.section == section) {
                const KeyDoc* doc = DocOf(file, r);
                // True when the shown value is not the default. For sTgtadm the default without
                // its backticks equals the shown path, so nothing is added; for sTgtdCommand the
                // default text is "empty", so the comment ends with "For example:".
                const bool example = Plain(doc->defaultText) != doc->shown;
                out += CommentBlock(Plain(Described(*doc, r)) + (example ? " For example:" : ""));
                out += "#" + std::string(r.key) + " = " + doc->shown + "\n";
            }
    }
    return out;
}

std::string FillManPage(const std::string& page, const std::string& file) {
    RequireComplete();
    const std::string prefix = ".\\\" schema: ";
    std::istringstream in(page);
    std::string line, out;
    Coverage coverage;
    while (std::getline(in, line)) {
        // compare stops at the end of a shorter line, so short and empty lines are simply copied.
        // The marker is itself a roff comment, and the rendered keys take its place in the output.
        if (line.compare(0, prefix.size(), prefix) != 0) {
            out += line + "\n";
            continue;
        }
        Marker m = ParseMarker(line.substr(prefix.size()));
        if (m.file.empty()) {
            out += Man(RefusedNames());
            continue;
        }
        if (m.file != file)
            throw std::runtime_error("the man page of " + file + " has a marker for " + m.file);
        coverage.add(m);
        out += ManKeys(m);
    }
    coverage.require({file}, "the man page of " + file);
    return out;
}

std::string FillReadme(const std::string& readme) {
    RequireComplete();
    const std::string open = "<!-- schema: ", close = "<!-- /schema -->";
    std::istringstream in(readme);
    std::string line, out;
    Coverage coverage;
    bool inside = false;
    while (std::getline(in, line)) {
        // Drops the old contents of the block up to the closing line, which must match exactly.
        // Marker lines are kept, unlike in the man page, so the result can be filled again and
        // comes out the same while the schema and texts stay as they are.
        if (inside) {
            if (line == close) {
                out += line + "\n";
                inside = false;
            }
            continue;
        }
        out += line + "\n";
        // The length test keeps the opening and the ending from overlapping and the subtraction
        // below from wrapping around. The opening has 13 characters and the ending 4, so a line
        // under 17 is ordinary text.
        if (line.compare(0, open.size(), open) != 0 || line.size() < open.size() + 4 ||
            line.compare(line.size() - 4, 4, " -->") != 0)
            continue;
        Marker m = ParseMarker(line.substr(open.size(), line.size() - open.size() - 4));
        if (m.file.empty()) {
            out += RefusedNames() + "\n";
        } else {
            coverage.add(m);
            out += ReadmeTable(m);
        }
        inside = true;
    }
    // Without this, a lost closing line would silently drop the rest of the README.
    if (inside)
        throw std::runtime_error("the README ends inside a generated block: " + close +
                                 " is missing");
    coverage.require({"registry.ini", "clients.ini"}, "the README");
    return out;
}

}  // namespace schemadocs
}  // namespace ksso
