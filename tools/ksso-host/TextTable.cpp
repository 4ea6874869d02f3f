/*
 * Prints rows as left-aligned columns in two passes, first measuring the widest cell of each
 * column, then padding; the first row fixes the number of columns.
 */
#include "TextTable.h"

#include <algorithm>

namespace ksso {
namespace harness {

void PrintAligned(std::ostream& out, const std::vector<TextRow>& rows) {
    if (rows.empty())
        return;
    std::vector<size_t> width(rows[0].size(), 0);
    for (const TextRow& row : rows)
        for (size_t c = 0; c < row.size() && c < width.size(); ++c)
            width[c] = std::max(width[c], row[c].size());
    for (const TextRow& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size() && c < width.size(); ++c) {
            line += row[c];
            // The row's last cell gets no padding. With width 5, "ab" is followed by 5 spaces.
            if (c + 1 < row.size())
                line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        out << line << "\n";
    }
}

}  // namespace harness
}  // namespace ksso
