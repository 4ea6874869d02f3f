// The documents made from the configuration schema and KeyDocs.h. Each
// function throws std::runtime_error naming what is missing or wrong.
#pragma once

#include <string>
#include <vector>

namespace ksso {
namespace schemadocs {

// Keys or sections that the schema and the documentation table do not share.
std::vector<std::string> Mismatches();

// The example file (registry.ini or clients.ini): every key commented out.
std::string ExampleFile(const std::string& file);

// A man page with each marker line filled in:
//   .\" schema: FILE [SECTION]   the section's keys, as a .TP list
//   .\" schema: refused names    which names and paths the target refuses
// Every key of FILE must be covered once.
std::string FillManPage(const std::string& page, const std::string& file);

// The README with each block between a marker and <!-- /schema --> made anew:
//   <!-- schema: FILE [SECTION] [SECTION]... -->   a table of those keys
//   <!-- schema: refused names -->
// Every key of both files must be covered once.
std::string FillReadme(const std::string& readme);

}  // namespace schemadocs
}  // namespace ksso
