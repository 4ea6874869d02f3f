// What each configuration key means, for the documents made from the schema
// (platform/config/Schema.cpp): the example files, the man pages' key lists
// and the README's key tables. The schema says which keys exist and what
// values they take; this table says what they are for. The generator refuses
// a key that one has and the other lacks.
//
// Texts use one markup: `code`, shown as code in the README and bold in the
// man pages, plainly in the example files.
#pragma once

#include <string>
#include <vector>

namespace ksso {
namespace schemadocs {

struct SectionDoc {
    const char* file;     // "registry.ini" or "clients.ini"
    const char* section;  // as the schema writes it ("client <id>")
    const char* example;  // the section line in the example file ("client 7")
    const char* intro;    // what the section is for
};

struct KeyDoc {
    const char* file;
    const char* section;
    const char* key;
    const char* shown;        // the value the example file shows, commented out
    const char* defaultText;  // what a missing value means
    const char* meaning;
};

const std::vector<SectionDoc>& SectionDocs();
const std::vector<KeyDoc>& KeyDocs();

// The opening comment of an example file.
const char* FileIntro(const std::string& file);

// The bytes, beyond ASCII letters and digits, that an initiator name and a
// backing path may hold: tgt-admin hands both to a shell. Tested against the
// target backend's own check.
extern const char* const kInitiatorNameBytes;
extern const char* const kBackingPathBytes;

// Which names and paths the target backend refuses, from the two sets above.
std::string RefusedNames();

}  // namespace schemadocs
}  // namespace ksso
