/*
 * Holds a parsed IniFile against a schema table and throws at the first section, key or value, in
 * line order, that the table does not allow. Each section name is first matched to a schema
 * section, either literally or as a family with an id. That schema section then selects the rules
 * its keys are looked up in, and the rule found decides how the value is tested. Nothing is
 * changed or returned: coming back without an exception means the file fits.
 */
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "config/Schema.h"

namespace ksso {
namespace config {
namespace {

// A rule's section: one name, or a family such as "client <id>".
struct SectionPattern {
    // None asks for the exact name; the other two say how the text after the prefix is read as an
    // id.
    enum class Id { None, Signed, Unsigned };
    std::string prefix;  // "client " for a family; the whole name otherwise
    Id id = Id::None;
};

// The prefix keeps its blank, hence the + 1: "client <id>" has 11 characters and its tail 5, so
// the first 7, "client ", remain. A section named "clients" therefore does not match the family.
SectionPattern PatternOf(const std::string& section) {
    struct Placeholder {
        const char* text;
        SectionPattern::Id id;
    };
    // Neither text is the ending of the other, so their order does not matter.
    static const Placeholder kPlaceholders[] = {{" <id>", SectionPattern::Id::Signed},
                                                {" <unsigned id>", SectionPattern::Id::Unsigned}};
    for (const Placeholder& p : kPlaceholders) {
        const std::string tail = p.text;
        if (section.size() > tail.size() &&
            section.compare(section.size() - tail.size(), tail.size(), tail) == 0)
            return {section.substr(0, section.size() - tail.size() + 1), p.id};
    }
    return {section, SectionPattern::Id::None};
}

// The id as the plug-in writes the one it looks up (std::to_string), since
// any other spelling of the same number would never be found.
bool IsIdAsLookedUp(const std::string& text, SectionPattern::Id id) {
    // Parsing and writing back must give the same text: "007" comes back as "7" and "-0" as "0",
    // so both are refused, as is "+5".
    if (id == SectionPattern::Id::Signed) {
        std::optional<long long> v = ParseNumber(text);
        return v && std::to_string(*v) == text;
    }
    std::optional<unsigned long long> v = ParseUnsigned(text);
    return v && std::to_string(*v) == text;
}

// Names the limits of the types that IsIdAsLookedUp parses into; the two have to change together.
std::string IdRange(SectionPattern::Id id) {
    if (id == SectionPattern::Id::Signed)
        return std::to_string(std::numeric_limits<long long>::min()) + " to " +
               std::to_string(std::numeric_limits<long long>::max());
    return "0 to " + std::to_string(std::numeric_limits<unsigned long long>::max());
}

class SchemaCheck {
public:
    SchemaCheck(const IniFile& ini, const FileSchema& schema) : ini_(ini), schema_(schema) {}

    void run() const {
        // Sections in the order of their headers, and each one's keys in
        // order too, so the first problem named is the first in the file.
        std::vector<const std::pair<const std::string, IniSection>*> sections;
        // Pointers spare copying the sections, and stay valid because the map is not changed
        // during the check. The map itself is ordered by name, hence the sort by line.
        for (const auto& s : ini_.sections())
            sections.push_back(&s);
        std::sort(sections.begin(), sections.end(),
                  [](auto* a, auto* b) { return a->second.line < b->second.line; });
        for (const auto* s : sections) {
            // The schema's spelling, such as "client <id>" for [client 12]. It is settled before
            // the keys, whose rules are found through it.
            const std::string rule = sectionRule(s->first, s->second.line);
            std::vector<const std::pair<const std::string, IniValue>*> keys;
            for (const auto& k : s->second.keys)
                keys.push_back(&k);
            std::sort(keys.begin(), keys.end(),
                      [](auto* a, auto* b) { return a->second.line < b->second.line; });
            for (const auto* k : keys)
                checkKey(rule, s->first, k->first, k->second);
        }
    }

private:
    [[noreturn]] void fail(int line, const std::string& problem) const {
        throw ConfigError(ini_.at(line) + ": " + problem);
    }

    // The rule section that [name] belongs to; a section of none is refused.
    std::string sectionRule(const std::string& name, int line) const {
        // Serves twice: a section with several keys in the schema is tried just once, and the
        // final message lists these names.
        std::vector<std::string> known;
        for (const KeyRule& rule : schema_) {
            if (std::find(known.begin(), known.end(), rule.section) != known.end())
                continue;
            known.push_back(rule.section);
            const SectionPattern pattern = PatternOf(rule.section);
            if (pattern.id == SectionPattern::Id::None) {
                if (name == pattern.prefix)
                    return rule.section;
                continue;
            }
            // [client] without an id lacks the blank of the prefix, so it ends as an unknown
            // section, not as a bad id.
            if (name.compare(0, pattern.prefix.size(), pattern.prefix) != 0)
                continue;
            const std::string id = name.substr(pattern.prefix.size());
            // Once the prefix fits, a bad id fails at once, with a message about the id instead of
            // "unknown section". The blank at the end of the prefix is dropped for the wording "is
            // no client id".
            if (!IsIdAsLookedUp(id, pattern.id))
                fail(line, "section [" + Escaped(name) + "]: " + Quoted(id) + " is no " +
                               pattern.prefix.substr(0, pattern.prefix.size() - 1) +
                               " id; write the id in decimal, without '+' or leading zeros, "
                               "from " +
                               IdRange(pattern.id));
            return rule.section;
        }
        std::string list;
        for (const std::string& k : known)
            list += (list.empty() ? "[" : ", [") + k + "]";
        fail(line, "unknown section [" + Escaped(name) + "] (known: " + list + ")");
    }

    // sectionRule is the schema's name and picks the rules; section is the name in the file and
    // appears in messages.
    void checkKey(const std::string& sectionRule, const std::string& section,
                  const std::string& key, const IniValue& value) const {
        std::string known;
        for (const KeyRule& rule : schema_) {
            if (rule.section != sectionRule)
                continue;
            if (key == rule.key)
                return checkValue(rule.value, section, key, value);
            // Collected while searching, so the list is complete when no rule has matched.
            known += (known.empty() ? "" : ", ") + std::string(rule.key);
        }
        // The section needs no escaping here: having passed sectionRule, it is a schema name or a
        // prefix with a decimal id.
        fail(value.line,
             "unknown key " + Quoted(key) + " in [" + section + "] (known: " + known + ")");
    }

    void checkValue(const ValueRule& rule, const std::string& section, const std::string& key,
                    const IniValue& value) const {
        const std::string what = key + " in [" + section + "] is ";
        const std::string shown = value.text.empty() ? "empty" : Quoted(value.text);
        switch (rule.kind) {
            case ValueKind::Text:
                return;
            case ValueKind::AbsolutePath:
                // The test for empty also guards the access to the first character.
                if (!value.text.empty() && value.text[0] != '/')
                    fail(value.line,
                         what + shown + "; it must be an absolute path (or empty for the default)");
                return;
            case ValueKind::Unsigned:
                // Has its own kind because ParseNumber stops at the signed maximum:
                // 9223372036854775808 is accepted here and would be refused there.
                if (!ParseUnsigned(value.text))
                    fail(value.line,
                         what + shown + "; it must be a whole number from 0 to " +
                             std::to_string(std::numeric_limits<unsigned long long>::max()) +
                             ", or leave the key out");
                return;
            case ValueKind::Number:
            case ValueKind::Flag: {
                // An empty value, other text and a number beyond 64 bits all give no n, and so
                // share the message below. With the range 0 to 32767, "40000" parses but is
                // refused by the maximum. Flag brings its own range of 0 to 1, so "01" passes as
                // 1.
                std::optional<long long> n = ParseNumber(value.text);
                if (n && *n >= rule.min && *n <= rule.max)
                    return;
                const std::string wanted = rule.kind == ValueKind::Flag
                                               ? "0 or 1"
                                               : "a whole number from " + std::to_string(rule.min) +
                                                     " to " + std::to_string(rule.max);
                fail(value.line,
                     what + shown + "; it must be " + wanted + ", or leave the key out");
            }
        }
    }

    // Both are borrowed from the caller of Check and need to live only as long as that call.
    const IniFile& ini_;
    const FileSchema& schema_;
};

}  // namespace

void Check(const IniFile& ini, const FileSchema& schema) {
    SchemaCheck(ini, schema).run();
}

}  // namespace config
}  // namespace ksso
