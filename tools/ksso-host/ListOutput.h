// How ksso-host list shows an ExportView: a table for people, or JSON for
// programs (the shape is documented in ksso-host(1) and stays stable).
#pragma once

#include <ostream>
#include <string>

#include "ExportView.h"

namespace ksso {
namespace harness {

// One row per LUN (a target without LUNs gets one row), then the
// inconsistencies, one per line.
void PrintExportTable(std::ostream& out, const ExportView& view, const std::string& recordDir);

// {"stateDir", "backend", "consistent", "targets": [{"name", "tid", "present",
//  "recorded", "busy",
//  "luns": [{"number", "serial", "path", "state", "grants"}], "acl",
//  "sessions"}], "otherTargets", "inconsistencies": [{"kind", "target",
//  "message"}]}, indented, ending in a line feed.
std::string ExportJson(const ExportView& view, const std::string& stateDir);

}  // namespace harness
}  // namespace ksso
