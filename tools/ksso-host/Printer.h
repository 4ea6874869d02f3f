// What the harness shows a person: the plug-in's log messages as they arrive,
// the harness's own remarks, and a table of the records after the request.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "SnapshotSet.h"

namespace ksso {
namespace harness {

// Where the host objects send what they are told and what they do.
class LogSink {
public:
    virtual ~LogSink() = default;
    // A message the plug-in logged through record `record`; `function` is null
    // for logText, which carries no function name.
    virtual void PluginLog(size_t record, int level, const char* function,
                           const std::string& text) = 0;
    // Something the harness itself did or skipped.
    virtual void HostNote(const std::string& text) = 0;
};

class ConsolePrinter : public LogSink {
public:
    explicit ConsolePrinter(std::ostream& out) : out_(out) {}
    void PluginLog(size_t record, int level, const char* function,
                   const std::string& text) override;
    void HostNote(const std::string& text) override;

private:
    std::ostream& out_;
};

// Control characters as escapes, so that every message stays on one line.
std::string OneLine(const std::string& text);

// "L1 #0 ksso_mapSnaps_SCSIServer: Received map request in KSSCSISrvEngine".
std::string FormatLogLine(size_t record, int level, const char* function, const std::string& text);

// "9 SnapMapped"; a code without a name is shown alone.
std::string StatusText(int code);

// One row per record: index, status, UUID, mapped device and metadata.
void PrintStatusTable(std::ostream& out, const SnapshotSet& set);

}  // namespace harness
}  // namespace ksso
