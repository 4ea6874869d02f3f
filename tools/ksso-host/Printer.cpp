/*
 * Turns plug-in log messages, host remarks and snapshot records into lines of text. Free text goes
 * through OneLine first, and both the log and the table depend on that: one entry stays one line,
 * and column widths are measured on the escaped text. ConsolePrinter writes to the stream it was
 * given, which must outlive it.
 */
#include "Printer.h"

#include <cstdio>
#include <map>
#include <vector>

#include "SnapInfo.h"

namespace ksso {
namespace harness {

std::string OneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // unsigned char matters: with a signed char, bytes from 0x80 up would compare below 0x20 and
    // UTF-8 text would come out as escapes.
    for (unsigned char c : text) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\x%02x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string FormatLogLine(size_t record, int level, const char* function, const std::string& text) {
    std::string line = "L" + std::to_string(level) + " #" + std::to_string(record) + " ";
    // A message with a null or empty function name goes without that part: level 1 on record 0
    // gives "L1 #0 " and then the text.
    if (function != nullptr && *function != '\0')
        line += OneLine(function) + ": ";
    return line + OneLine(text);
}

void ConsolePrinter::PluginLog(size_t record, int level, const char* function,
                               const std::string& text) {
    // endl flushes each line, so the messages up to that point are out even if the plug-in then
    // crashes the process.
    out_ << FormatLogLine(record, level, function, text) << std::endl;
}

void ConsolePrinter::HostNote(const std::string& text) {
    out_ << "host: " << OneLine(text) << std::endl;
}

std::string StatusText(int code) {
    static const std::map<int, const char*> names = {
        {KSSO::SnapMapped, "SnapMapped"},
        {KSSO::SnapMapRequested, "SnapMapRequested"},
        {KSSO::SnapDeviceFound, "SnapDeviceFound"},
        {KSSO::SnapDiscoverRequested, "SnapDiscoverRequested"},
        {KSSO::SnapUnmapped, "SnapUnmapped"},
        {KSSO::SnapUnmapRequested, "SnapUnmapRequested"},
        {KSSO::SnapDeviceReleased, "SnapDeviceReleased"},
        {KSSO::SnapReleaseRequested, "SnapReleaseRequested"},
    };
    auto it = names.find(code);
    return std::to_string(code) + (it == names.end() ? "" : std::string(" ") + it->second);
}

void PrintStatusTable(std::ostream& out, const SnapshotSet& set) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"#", "status", "uuid", "mapped device", "SM_MDT_SCSI_TARGET_IQN",
                    "SM_MDT_SCSI_LUN_PROP", "other metadata"});
    auto cell = [](const std::string& s) { return s.empty() ? std::string("-") : OneLine(s); };
    for (size_t i = 0; i < set.snapshots.size(); ++i) {
        const SnapshotRecord& r = set.snapshots[i];
        std::string iqn, prop, other;
        for (const auto& m : r.metadata) {
            // Two keys have columns of their own; the others share the last column as key=value
            // pairs parted by spaces.
            if (m.first == KSSO::SM_MDT_SCSI_TARGET_IQN)
                iqn = m.second;
            else if (m.first == KSSO::SM_MDT_SCSI_LUN_PROP)
                prop = m.second;
            else
                other += (other.empty() ? "" : " ") + std::to_string(m.first) + "=" + m.second;
        }
        rows.push_back({std::to_string(i), StatusText(r.status), cell(r.uuid), cell(r.mappedDevice),
                        cell(iqn), cell(prop), cell(other)});
    }
    // The header row is pushed first, so rows[0] exists even without records and sets the least
    // width of each column.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // The last cell gets no padding, which avoids trailing spaces. Elsewhere a 5-byte cell
            // in an 8-byte column is followed by 3 + 2 = 5 spaces.
            if (c + 1 < row.size())
                line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        out << line << "\n";
    }
    out.flush();
}

}  // namespace harness
}  // namespace ksso
