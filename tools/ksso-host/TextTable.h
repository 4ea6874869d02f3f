// Rows of cells printed in aligned columns, two blanks apart.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ksso {
namespace harness {

using TextRow = std::vector<std::string>;

// Every row has as many cells as the first; the last column is not padded.
void PrintAligned(std::ostream& out, const std::vector<TextRow>& rows);

}  // namespace harness
}  // namespace ksso
