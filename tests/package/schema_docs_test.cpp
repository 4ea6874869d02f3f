// The generator of the configuration documents: what it refuses, and the
// refused-names text against the target backend's own check.
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>

#include "KeyDocs.h"
#include "Render.h"
#include "config/Schema.h"
#include "scsitarget/tgt/TgtConf.h"

namespace ksso {
namespace schemadocs {
namespace {

TEST(SchemaDocs, EverySchemaKeyIsDocumentedAndNothingElse) {
    // Comparing with an empty list, not just checking for emptiness, makes a failure print the
    // entries that Mismatches returned.
    EXPECT_EQ(Mismatches(), std::vector<std::string>());
}

// A README with one block per marker, as the repository's.
std::string Readme() {
    // The tests below find and replace parts of this text by exact spelling, so a marker changed
    // here must be changed in their patterns too.
    return "intro\n"
           "<!-- schema: registry.ini [ClientCore] [StorageCore] [Platform] [Log] -->\n"
           "<!-- /schema -->\n"
           "<!-- schema: registry.ini [ScsiTarget] [Initiator] -->\n"
           "<!-- /schema -->\n"
           "<!-- schema: clients.ini [client <id>] [subclient <unsigned id>] -->\n"
           "<!-- /schema -->\n"
           "<!-- schema: refused names -->\n"
           "<!-- /schema -->\n"
           "end\n";
}

TEST(SchemaDocs, ReadmeTablesHoldEveryKeyWithTheSchemasRange) {
    const std::string made = FillReadme(Readme());
    for (const auto* schema : {&config::RegistrySchema(), &config::ClientsSchema()})
        for (const config::KeyRule& r : *schema)
            EXPECT_NE(made.find("| `" + std::string(r.key) + "` |"), std::string::npos) << r.key;
    // One row checked in full, since the loop above looks only for the key's cell and would miss a
    // wrong range.
    EXPECT_NE(made.find("| `nTgtControlPort` | a number from `0` to `32767` |"), std::string::npos);
    // Made again from its own output: nothing changes, and an edited row is put back.
    EXPECT_EQ(FillReadme(made), made);
    std::string edited = made;
    // Both texts are 7 characters with their backticks. Only the first match is changed, which is
    // enough to make the table differ from the schema.
    edited.replace(edited.find("`32767`"), 7, "`65535`");
    EXPECT_EQ(FillReadme(edited), made);
}

TEST(SchemaDocs, RefusesMarkersThatMissOrRepeatKeysOrNameUnknownSections) {
    // Each case swaps the first match of from for to and so breaks one marker. [Log], for example,
    // already stands in the first block, so adding it to the second lists its keys twice.
    struct Case {
        const char* what;
        std::string from, to;
    } cases[] = {
        {"a section without a table", "[Platform] ", ""},
        {"a key in two tables", "[ScsiTarget] [Initiator]", "[ScsiTarget] [Initiator] [Log]"},
        {"an unknown section", "[Initiator]", "[Initiator] [Nowhere]"},
        {"an unknown file", "clients.ini [client", "other.ini [client"},
    };
    for (const Case& c : cases) {
        std::string readme = Readme();
        // If from is no longer in the text, find gives npos and replace throws std::out_of_range
        // outside the EXPECT_THROW, so a stale pattern fails the test.
        readme.replace(readme.find(c.from), c.from.size(), c.to);
        EXPECT_THROW(FillReadme(readme), std::runtime_error) << c.what;
    }
    std::string open = Readme();
    // The end marker with its newline is 17 characters; rfind picks the last one, leaving the
    // refused-names block open.
    open.erase(open.rfind("<!-- /schema -->\n"), 17);
    EXPECT_THROW(FillReadme(open), std::runtime_error) << "a block without its end";
}

TEST(SchemaDocs, ManPageMarkersCoverTheirFileOnly) {
    const std::string page =
        ".SH A\n.\\\" schema: clients.ini [client <id>]\n"
        ".SH B\n.\\\" schema: clients.ini [subclient <unsigned id>]\n";
    const std::string made = FillManPage(page, "clients.ini");
    EXPECT_NE(made.find(".TP\n.B iscsi_port\n"), std::string::npos);
    EXPECT_NE(made.find(" to \\fB65535\\fR"), std::string::npos);
    // Cutting the page at the second heading drops the subclient marker, so that section of
    // clients.ini has no place.
    EXPECT_THROW(FillManPage(page.substr(0, page.find(".SH B")), "clients.ini"),
                 std::runtime_error);
    EXPECT_THROW(FillManPage(page, "registry.ini"), std::runtime_error);
}

TEST(SchemaDocs, ExampleFilesShowEveryKeyCommentedOut) {
    for (const std::string file : {"registry.ini", "clients.ini"}) {
        const std::string text = ExampleFile(file);
        const auto& schema =
            file == "registry.ini" ? config::RegistrySchema() : config::ClientsSchema();
        // The leading newline ties the match to the start of a line.
        for (const config::KeyRule& r : schema)
            EXPECT_NE(text.find("\n#" + std::string(r.key) + " = "), std::string::npos) << r.key;
    }
}

// What the documents say may pass is exactly what the backend lets pass.
TEST(SchemaDocs, RefusedNamesAreTheBackendsOwn) {
    const struct {
        const char* what;
        const char* documented;
    } kinds[] = {{"initiator name", kInitiatorNameBytes}, {"backing path", kBackingPathBytes}};
    for (const auto& kind : kinds)
        for (int c = 1; c < 256; ++c) {
            // The int c stays within 1 to 255, as std::isalnum requires; a plain char could be
            // negative there.
            const bool allowed =
                std::isalnum(c) ||
                std::string(kind.documented).find(static_cast<char>(c)) != std::string::npos;
            // The leading letter keeps the tested byte from being the first; for c = 32 the value
            // is "a" and a blank.
            const std::string value = std::string("a") + static_cast<char>(c);
            EXPECT_EQ(scsitarget::ConfValueProblem(kind.what, value).empty(), allowed)
                << kind.what << " with byte " << c;
        }
}

}  // namespace
}  // namespace schemadocs
}  // namespace ksso
