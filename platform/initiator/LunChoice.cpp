/*
 * Settles which single disk of a session listing may be handed out, or words the reason why none
 * may. The search for our own tag comes first, and a match, single or double, ends the matter
 * there. Only without one do the counts of foreign tags and unreadable pages decide whether a lone
 * disk will do. Those same counts then make up the refusal text. Nothing is kept between calls, so
 * a retry with a fresh listing is judged anew.
 */
#include "initiator/LunChoice.h"

#include <algorithm>

#include "initiator/Log.h"
#include "os/GrantTag.h"

namespace ksso {
namespace initiator {
namespace {

const std::string kTagPrefix = "ksso-g-";

// False also for a disk whose page could not be read; ChooseDisk counts those apart, so that
// unreadable does not pass for untagged.
bool Carries(const SessionDisk& d, const std::string& id) {
    return d.ids && std::find(d.ids->begin(), d.ids->end(), id) != d.ids->end();
}

bool CarriesAnyTag(const SessionDisk& d) {
    return d.ids && std::any_of(d.ids->begin(), d.ids->end(), [](const std::string& id) {
               return id.compare(0, kTagPrefix.size(), kTagPrefix) == 0;
           });
}

std::string Count(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

DiskChoice ChooseDisk(const std::vector<SessionDisk>& disks, const std::string& initiatorName) {
    DiskChoice choice;
    if (disks.empty()) {
        choice.why = "the session shows no disk yet";
        return choice;
    }
    // Without a name there is no tag to look for, but a lone untagged disk can still be taken
    // below.
    const std::string ourTag = initiatorName.empty() ? "" : os::GrantTag(initiatorName);
    if (!ourTag.empty()) {
        std::vector<const SessionDisk*> ours;
        for (const SessionDisk& d : disks)
            if (Carries(d, ourTag))
                ours.push_back(&d);
        if (ours.size() == 1) {
            choice.disk = ours.front()->name;
            return choice;
        }
        if (ours.size() > 1) {
            choice.why = Count(ours.size(), "LUN", "LUNs") + " (LUN " +
                         std::to_string(ours[0]->lun) + " and LUN " + std::to_string(ours[1]->lun) +
                         ") are tagged for this initiator, so which one is the snapshot's cannot "
                         "be told without the record's LUN; none is handed";
            return choice;
        }
    }
    size_t tagged = 0, unknown = 0;
    for (const SessionDisk& d : disks) {
        tagged += CarriesAnyTag(d) ? 1 : 0;
        unknown += d.ids ? 0 : 1;
    }
    // A single disk with an empty id list is handed out; the same disk with an unreadable page
    // makes unknown 1 and is refused, since its tag might be another host's.
    if (tagged == 0 && unknown == 0 && disks.size() == 1) {
        choice.disk = disks.front().name;
        return choice;
    }

    std::string why = "the target shows " + Count(disks.size(), "LUN", "LUNs") +
                      " and none is tagged for this initiator (";
    why += initiatorName.empty() ? std::string("its name could not be read")
                                 : Printable(initiatorName) + ", tag " + ourTag;
    why += "): ";
    std::string parts;
    const auto add = [&](const std::string& part) { parts += (parts.empty() ? "" : ", ") + part; };
    if (tagged != 0 && initiatorName.empty())
        add(Count(tagged, "carries an initiator's tag", "carry initiators' tags"));
    else if (tagged != 0)
        add(Count(tagged, "carries another initiator's tag", "carry other initiators' tags"));
    if (unknown != 0)
        add(Count(unknown, "has an identification page that cannot be read",
                  "have identification pages that cannot be read"));
    // No disk is both tagged and unknown, so the subtraction cannot wrap: 5 disks with 2 tagged
    // and 1 unknown leave 2.
    if (const size_t untagged = disks.size() - tagged - unknown; untagged != 0)
        add(Count(untagged, "carries no tag", "carry no tag"));
    choice.why = why + parts +
                 "; a LUN granted to this host may not be scanned yet, so retry, and if it stays "
                 "so check on the storage host that a LUN of the target is granted to this "
                 "initiator";
    return choice;
}

}  // namespace initiator
}  // namespace ksso
