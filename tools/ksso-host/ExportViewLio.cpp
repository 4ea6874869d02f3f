// ksso-host list on the kernel's target: configfs, as facts for the
// comparison, and the kernel target's words for what disagrees. The kernel
// masks per LUN, so a grant is a LUN mapped into the initiator's ACL; what
// another tool made in one of our targets is its own and is only named.
#include "ExportFacts.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/lio/LioLayout.h"

namespace ksso {
namespace harness {
namespace {

using scsitarget::LioTarget;
using scsitarget::LunRecord;
using scsitarget::TargetRecord;

// Gives the display form of a name or path for a message. Paths are built from the raw name first
// and quoted as a whole afterwards, so never feed the result back into a path or a lookup.
std::string Q(const std::string& text) {
    return scsitarget::Shown(text);
}

// Turns one configfs target into backend-neutral facts. A null record means nothing in the target
// can be claimed, so every linked LUN becomes foreign. Null sessions leave the session list empty,
// the same as a target nobody is logged in to. For example, with LUN 0 ours, LUN 3 linked to some
// other object and LUN 5 linked to nothing, the foreign flags are false, true, false.
ObservedTarget Observe(const LioTarget& s, const TargetRecord* record,
                       const std::vector<std::string>* sessions) {
    ObservedTarget t;
    t.name = s.name;
    for (const auto& [n, object] : s.luns) {
        // A LUN linked to nothing is one being made or taken apart.
        const bool foreign =
            !object.empty() && (record == nullptr || !scsitarget::OurLioLun(s, *record, n));
        // The empty second field is the serial, which this listing does not supply; the third is
        // the storage object, which foreignLun() quotes. The fourth tells a linked LUN from one
        // that is only a directory so far.
        t.luns.push_back({n, "", object, !object.empty(), foreign});
    }
    // Every initiator with an ACL counts as admitted, even when no LUN is mapped into it. The full
    // map is kept beside the names, since only it tells which LUNs an ACL really opens.
    for (const auto& acl : s.acls)
        t.admitted.push_back(acl.first);
    t.mapped = s.acls;
    if (sessions != nullptr)
        for (const std::string& initiator : *sessions)
            t.sessions.push_back({initiator});
    t.foreignGroups = s.otherTpgs;
    return t;
}

// Supplies the words, while CompareWithRecords() gets the facts. It is a PerLunAccess because a
// grant here opens one LUN and not the whole target, so disagreements are told per mapping.
class Lio : public TargetService, public PerLunAccess {
public:
    explicit Lio(const ExportSources& in) : in_(in) {}

    std::string service() const override { return "the kernel's target"; }
    std::string ref(const ObservedTarget& t) const override { return Q(t.name); }
    std::string target(const ObservedTarget& t) const override {
        return "the kernel's target " + ref(t);
    }
    // The number has to do: Observe() leaves the serial of a kernel LUN empty.
    std::string lun(const ObservedLun& l) const override {
        return "LUN " + std::to_string(l.number);
    }

    std::string unusableRecord(const std::string& problem) const override {
        return problem +
               "; the plug-in ignores this record file, so it neither restores nor settles its "
               "target: look at the kernel's target of that name in configfs, then remove or "
               "replace the file";
    }

    // Deleting such a target could cut off exports that are still in use, so the text puts the
    // check of other state directories before the removal.
    std::string unrecorded(const ObservedTarget& t) const override {
        return "the kernel's target has a target " + Q(t.name) +
               " that carries this plug-in's naming but has no record in " + Q(in_.recordDir) +
               ": it may belong to another state directory (was sStateDir changed? its records "
               "are then there, and its exports still in use), and the plug-in never changes, "
               "grants or deletes it; remove it from configfs (" +
               dirOf(t.name) + ") only once no state directory records it and nobody needs it";
    }

    std::string missingTarget(const std::string& name, size_t luns) const override {
        return "the kernel's target has no target " + Q(name) + ", which is recorded with " +
               std::to_string(luns) +
               " LUN(s) (was the machine restarted, a target module reloaded, or the target "
               "removed by hand?): the next plug-in call restores it with the same LUNs, "
               "serials and grants, as long as their backing stores still hold the same data; "
               "to give it up for good, unmap its snapshots through the plug-in";
    }

    // Covers two cases. With recorded null the LUN number is unknown to the record; otherwise the
    // number is recorded but another object sits behind it. If the record has LUN 2 with one
    // serial and path and configfs links LUN 2 to a different object, both are named so that the
    // reader can compare them.
    std::string foreignLun(const ObservedTarget& t, const ObservedLun& l, const LunRecord* recorded,
                           const std::string&) const override {
        const std::string n = std::to_string(l.number);
        if (recorded == nullptr)
            return target(t) + " serves LUN " + n + " (storage object " + Q(l.backing) +
                   "), which its record does not hold" + consequence(t);
        return target(t) + " serves LUN " + n + " from the storage object " + Q(l.backing) +
               ", where its record holds serial " + Q(recorded->serial) + " backed by " +
               Q(recorded->path) + consequence(t);
    }

    std::string foreignGroup(const ObservedTarget& t, const std::string& group) const override {
        return target(t) + " has the portal group " + Q(group) + ", which the plug-in never makes" +
               consequence(t);
    }

    std::string missingLun(const ObservedTarget& t, const LunRecord& l) const override {
        return "LUN " + std::to_string(l.number) + " of " + Q(t.name) + " (serial " + Q(l.serial) +
               ") is recorded as granted but the kernel's target lacks it (removed by "
               "hand?), so its mount host cannot reach it: the next plug-in request on "
               "this target makes it again, as long as its backing store still holds "
               "the same data";
    }

    // Offers the per-LUN checks to the comparison; the methods below word what these find.
    const PerLunAccess* perLun() const override { return this; }

    std::string emptyAcl(const ObservedTarget& t, const std::string& initiator) const override {
        return target(t) + " has an ACL of " + Q(initiator) +
               " with no LUN mapped, which no grant justifies: the next plug-in "
               "request removes it";
    }

    // The mapped argument is the LUN number inside the initiator's ACL, not a count. The path goes
    // down to that one mapping, so following the advice leaves the initiator's other LUNs alone.
    // The link has to go first because configfs refuses to remove an item while it still links to
    // another.
    std::string unjustifiedMapping(const ObservedTarget& t, const std::string& initiator,
                                   int mapped) const override {
        return Q(initiator) + " is mapped LUN " + std::to_string(mapped) + " of " + Q(t.name) +
               ", which no grant justifies (mapped by hand, or left by a request that "
               "was killed), so it can read that LUN: the next plug-in request removes "
               "the mapping; to end it now, remove " +
               Q(in_.configfsRoot + "/" +
                 scsitarget::lio::MappedLunDir(t.name, initiator, mapped)) +
               " (its link first)";
    }

    // The reverse of unjustifiedMapping(): the record grants the LUN and the ACL lacks it, so the
    // initiator has too little access instead of too much.
    std::string missingMapping(const ObservedTarget& t, int lun,
                               const std::string& initiator) const override {
        return "LUN " + std::to_string(lun) + " of " + Q(t.name) + " is granted to " +
               Q(initiator) +
               ", but the kernel's target does not map it into that initiator's "
               "ACL, so it cannot reach it: the next plug-in request maps it again";
    }

    // Demo mode switched on by hand lets every initiator in, ACL or not; our
    // portal removed or the group disabled by hand lets none in.
    void moreChecks(const TargetRecord& r, std::vector<Inconsistency>& found) const override {
        // Goes back to the raw listing because Observe() does not carry over the open, portal and
        // enable states. A recorded target that is absent from the listing matches nothing here
        // and adds no finding; missingTarget() has the words for that.
        for (const LioTarget& s : in_.lio) {
            if (s.name != r.name)
                continue;
            const std::string tpg = in_.configfsRoot + "/" + scsitarget::lio::TpgDir(r.name);
            // These checks do not exclude each other: a group that is open to all, lacks the
            // portal and is disabled yields three findings, each with its own remedy.
            if (s.openToAll)
                found.push_back({"unjustified-acl", r.name, openToAll(s, r, tpg)});
            // Portal and enable belong to the group, so without one they would only repeat the
            // same cause under two more names.
            if (!s.group)
                continue;  // its LUNs are missing, and named so
            // Asks for the configured portal alone. Portals on other addresses are not looked at
            // here.
            if (!s.hasPortal(in_.lioPortal))
                found.push_back(
                    {"portal-missing", r.name,
                     "the portal group of " + Q(r.name) + " has no portal on " + Q(in_.lioPortal) +
                         " (sLioPortal; removed by hand?), so no initiator can log in to it, "
                         "granted or not: the next plug-in request on this target makes it "
                         "again; to end it now, create the directory " +
                         Q(in_.configfsRoot + "/" +
                           scsitarget::lio::PortalDir(r.name, in_.lioPortal))});
            if (!s.enabled)
                found.push_back({"portal-group-disabled", r.name,
                                 "the portal group of " + Q(r.name) +
                                     " is disabled (its enable is 0, written by hand?), so no "
                                     "initiator can log in to it, granted or not: the next "
                                     "plug-in request on this target enables it again; to end "
                                     "it now, write 1 to " +
                                     Q(tpg + "/enable")});
        }
    }

private:
    // The kernel keeps the ACL it generated for each initiator that logged in
    // meanwhile, unseen in configfs, until the group goes.
    static std::string openToAll(const LioTarget& s, const TargetRecord& r,
                                 const std::string& tpg) {
        // Collects the LUNs that keep the group from being made anew, by the same ownership test
        // as Observe(), so both agree on what is foreign. Unlinked LUNs do not count. With foreign
        // LUNs 3 and 7 the text becomes "LUN 3, LUN 7"; an empty text doubles as the sign that
        // there are none.
        std::string foreign;
        for (const auto& [n, object] : s.luns)
            if (!object.empty() && !scsitarget::OurLioLun(s, r, n))
                foreign += (foreign.empty() ? "LUN " : ", LUN ") + std::to_string(n);
        // Both endings continue this sentence after its colon, so the finding reads the same up to
        // the point where the remedies part.
        const std::string what =
            "the portal group of " + Q(r.name) +
            " admits every initiator (attrib/generate_node_acls is 1, set by hand), so any "
            "initiator can read its LUNs, and the kernel keeps an ACL, which configfs does not "
            "show, for each one that logged in meanwhile: ";
        // With only the plug-in's own LUNs the whole group can be replaced, and that is what gets
        // rid of the hidden ACLs. Clearing the attribute alone stops new ones but keeps those
        // already generated.
        if (foreign.empty())
            return what +
                   "the next plug-in request on this target makes the group anew, which ends "
                   "its sessions and those ACLs; writing 0 to " +
                   Q(tpg + "/attrib/generate_node_acls") +
                   " by hand instead would leave those ACLs admitting their initiators, out of "
                   "the plug-in's sight";
        // Replacing the group would take the foreign LUNs down with it. The remedy is therefore
        // split: the attribute and the sessions are dealt with by the plug-in, the leftover ACLs
        // by hand.
        return what +
               "the next plug-in request sets it back to 0 and ends the group's "
               "sessions, but cannot make the group anew, since it serves " +
               foreign + ", which the plug-in did not make; to end those ACLs, remove the group " +
               Q(tpg) +
               " by hand once its foreign LUNs are dealt with: the next plug-in request makes "
               "it again with the plug-in's LUNs and grants";
    }

    // Returns the plain path, without the quoting of Q(), for use inside parentheses in a message.
    std::string dirOf(const std::string& name) const {
        return in_.configfsRoot + "/" + scsitarget::lio::TargetDir(name);
    }

    // What another tool made in the target: never deleted nor added to.
    std::string consequence(const ObservedTarget& t) const {
        // Begins with a colon because callers append it straight to their finding; do not end the
        // finding with punctuation of its own. It is shared by foreignLun() and foreignGroup(), so
        // the wording must fit a LUN as well as a group.
        return ": the plug-in neither adds to this target nor grants in it, and when its "
               "snapshots are unmapped it removes only its own LUNs and grants and leaves the "
               "target; remove that piece from configfs (" +
               dirOf(t.name) + ") if nobody needs it";
    }

    // A reference, not a copy: the sources must outlive this object.
    const ExportSources& in_;
};

}  // namespace

// Gathers the facts of each target, then lets the comparison with the records ask Lio for the
// wording. Targets that are not in the plug-in's naming travel separately in otherTargets, without
// LUNs or ACLs.
ExportView CompareLioExports(const ExportSources& in) {
    ObservedExports observed;
    observed.backend = "lio";
    observed.otherTargets = in.lioOtherTargets;
    for (const LioTarget& s : in.lio) {
        // Looked up with find() because the sources are const and a missing entry must stay
        // distinct, as a null pointer, from an empty list. The pointer refers into the sources'
        // own map, which stays unchanged during the call.
        auto sessions = in.lioSessions.find(s.name);
        observed.targets.push_back(Observe(
            s, in.record(s.name), sessions == in.lioSessions.end() ? nullptr : &sessions->second));
    }
    // The temporary lives until the comparison has returned its result, which is as long as its
    // words are needed.
    return CompareWithRecords(in, observed, Lio(in));
}

}  // namespace harness
}  // namespace ksso
