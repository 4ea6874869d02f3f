/*
 * Supplies the helpers around an export view: the fixed words for findings, the test for a running
 * client's hold, the lookup of a record, and the filter over two successive looks.
 */
#include "ExportView.h"

namespace ksso {
namespace harness {

const std::vector<std::string>& InconsistencyKinds() {
    static const std::vector<std::string> kinds = {
        "unusable-record",   "target-missing",       "foreign-lun",         "lun-differs",
        "lun-missing",       "unjustified-acl",      "unjustified-session", "missing-acl",
        "unrecorded-target", "leftover-target",      "leftover-lun",        "leftover-record",
        "conf-differs",      "foreign-portal-group", "portal-missing",      "portal-group-disabled",
    };
    return kinds;
}

bool HeldByLiveClient(const scsitarget::TargetRecord& record,
                      const std::function<bool(const std::string&)>& alive) {
    for (const std::string& h : record.holders)
        if (alive(h))
            return true;
    // A LUN can be held without the target being held. An empty holder means nobody and is never
    // passed to `alive`.
    for (const scsitarget::LunRecord& l : record.luns)
        if (!l.holder.empty() && alive(l.holder))
            return true;
    return false;
}

const scsitarget::TargetRecord* RecordedExports::record(const std::string& name) const {
    // Searching from the end makes the last of two equal names win.
    for (auto r = records.rbegin(); r != records.rend(); ++r)
        if (r->name == name)
            return &*r;
    return nullptr;
}

std::vector<Inconsistency> SeenInBoth(const std::vector<Inconsistency>& earlier,
                                      const std::vector<Inconsistency>& later) {
    std::vector<Inconsistency> both;
    // The result keeps the order of `later`. The text must match too, so a finding whose wording
    // changed between the looks is dropped.
    for (const Inconsistency& i : later)
        for (const Inconsistency& e : earlier)
            if (e.kind == i.kind && e.target == i.target && e.text == i.text) {
                both.push_back(i);
                break;
            }
    return both;
}

}  // namespace harness
}  // namespace ksso
