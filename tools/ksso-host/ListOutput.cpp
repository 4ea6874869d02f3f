/*
 * Turns a finished ExportView into text, either an aligned table with closing remarks or one JSON
 * document, without asking the host anything. The table passes names and messages through OneLine
 * and shows "-" for what is empty. The JSON keeps the view's own values and state words, with null
 * for a missing tid or target.
 */
#include "ListOutput.h"

#include <nlohmann/json.hpp>

#include "Printer.h"
#include "TextTable.h"

namespace ksso {
namespace harness {
namespace {

std::string Cell(const std::string& text) {
    return text.empty() ? std::string("-") : OneLine(text);
}

// The names a and b become "a,b". An empty list joins to an empty string, which the other overload
// shows as "-".
std::string Cell(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& n : names)
        joined += (joined.empty() ? "" : ",") + n;
    return Cell(joined);
}

// Only these three states are reworded for people; any other passes through unchanged. ExportJson
// does not call this, so programs see the raw words.
std::string StateText(const std::string& state) {
    if (state == "pending")
        return "being set up";
    if (state == "deleting")
        return "being deleted";
    if (state == "unrecorded")
        return "not recorded";
    return state;
}

std::string Service(const ExportView& view) {
    return view.backend == "lio" ? "the kernel's target" : "tgt";
}

}  // namespace

void PrintExportTable(std::ostream& out, const ExportView& view, const std::string& recordDir) {
    // An empty list does not end the output: the remark on other targets and the inconsistencies
    // below are still printed.
    if (view.targets.empty()) {
        out << "No exports: no records in " << recordDir << " and no target of this plug-in in "
            << Service(view) << ".\n";
    } else {
        std::vector<TextRow> rows;
        rows.push_back(
            {"TARGET", "TID", "LUN", "SERIAL", "STATE", "BACKING PATH", "GRANTED TO", "SESSIONS"});
        for (const ListedTarget& t : view.targets) {
            // The name, tid and sessions are repeated on each LUN's row, so a target with two LUNs
            // gives two rows that can each be read alone.
            const std::string name = OneLine(t.name) + (t.busy ? " (request running)" : "");
            const std::string tid = t.tid ? std::to_string(*t.tid) : "-";
            // This row has eight cells like the heading, so the sessions stay in their column; the
            // loop below adds nothing for such a target.
            if (t.luns.empty())
                rows.push_back({name, tid, "-", "-", "-", "-", "-", Cell(t.sessions)});
            for (const ListedLun& l : t.luns)
                rows.push_back({name, tid, std::to_string(l.number), Cell(l.serial),
                                StateText(l.state), Cell(l.path), Cell(l.grants),
                                Cell(t.sessions)});
        }
        PrintAligned(out, rows);
    }
    if (view.otherTargets > 0)
        out << view.otherTargets << " other target(s) in " << Service(view)
            << " are not named as this plug-in names its targets and are not listed.\n";
    if (view.inconsistencies.empty()) {
        out << "Consistent: the records in " << recordDir << " and " << Service(view)
            << " agree.\n";
        return;
    }
    // One gives "1 inconsistency", two give "2 inconsistencies".
    out << view.inconsistencies.size() << " inconsistenc"
        << (view.inconsistencies.size() == 1 ? "y" : "ies") << " between the records in "
        << recordDir << " and " << Service(view) << ":\n";
    for (const Inconsistency& i : view.inconsistencies)
        out << "  " << i.kind << ": " << OneLine(i.text) << "\n";
}

std::string ExportJson(const ExportView& view, const std::string& stateDir) {
    // Keys in the documented order.
    using json = nlohmann::ordered_json;
    // An explicit array prints as [] when nothing is added, where a default json value would print
    // as null. The inner lists are made the same way.
    json targets = json::array();
    for (const ListedTarget& t : view.targets) {
        json luns = json::array();
        for (const ListedLun& l : t.luns)
            luns.push_back({{"number", l.number},
                            {"serial", l.serial},
                            {"path", l.path},
                            {"state", l.state},
                            {"grants", l.grants}});
        targets.push_back({{"name", t.name},
                           {"tid", t.tid ? json(*t.tid) : json(nullptr)},
                           {"present", t.present},
                           {"recorded", t.recorded},
                           {"busy", t.busy},
                           {"luns", luns},
                           {"acl", t.acl},
                           {"sessions", t.sessions}});
    }
    // An inconsistency that belongs to no single target has an empty target name, which becomes
    // null here.
    json inconsistencies = json::array();
    for (const Inconsistency& i : view.inconsistencies)
        inconsistencies.push_back({{"kind", i.kind},
                                   {"target", i.target.empty() ? json(nullptr) : json(i.target)},
                                   {"message", i.text}});
    // The library reads a braced list as an object when each element is a pair starting with a
    // string, so every entry must keep that form. "consistent" is derived from the same list that
    // is printed last, so the two cannot disagree.
    json whole = {{"stateDir", stateDir},
                  {"backend", view.backend},
                  {"consistent", view.inconsistencies.empty()},
                  {"targets", targets},
                  {"otherTargets", view.otherTargets},
                  {"inconsistencies", inconsistencies}};
    // Names and paths are bytes: a byte that is not UTF-8 is replaced rather
    // than making the whole answer fail.
    return whole.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace harness
}  // namespace ksso
