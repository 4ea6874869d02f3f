// ksso-host list on tgt: tgtadm's listing and tgt's configuration files, as
// facts for the comparison, and tgt's words for what disagrees.
#include <algorithm>
#include <set>

#include "ExportFacts.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/tgt/Observed.h"
#include "scsitarget/tgt/TgtConf.h"

namespace ksso {
namespace harness {
namespace {

using scsitarget::LunRecord;
using scsitarget::ShownLun;
using scsitarget::ShownTarget;
using scsitarget::TargetRecord;

std::string Q(const std::string& text) {
    return scsitarget::Shown(text);
}

// The number goes into descriptions and into the tgtadm commands offered to the reader. Observe()
// copies it from the listing; 0 is printed when a target has none.
std::string Tid(const ObservedTarget& t) {
    return std::to_string(t.tid.value_or(0));
}

// The target serves a LUN the plug-in did not make, which access to the
// target reaches as well.
bool BesideForeign(const ObservedTarget& t) {
    // False for a target without LUNs. Messages on missing LUNs, on entries and on sessions ask
    // this, because a LUN of someone else changes both what an initiator can reach and what the
    // plug-in is willing to mend.
    return std::any_of(t.luns.begin(), t.luns.end(),
                       [](const ObservedLun& l) { return l.foreign; });
}

// Turns one listed target into backend-neutral facts. Without a record the list of own numbers
// stays empty, so every data LUN comes out as foreign.
ObservedTarget Observe(const ShownTarget& s, const TargetRecord* record) {
    ObservedTarget t;
    t.name = s.name;
    t.tid = s.tid;
    // Ours by the backend's own rule: the recorded number, backing store and
    // (once made) serial.
    const std::vector<int> own =
        record == nullptr ? std::vector<int>() : scsitarget::OwnIn(s, *record);
    for (const ShownLun* l : s.dataLuns()) {
        // Only the number is searched for here, since OwnIn() has already weighed path and serial.
        // If the listing shows LUNs 1 and 2 and OwnIn() returns just 1, LUN 2 is foreign even when
        // the record has a LUN 2 too.
        const bool foreign = std::find(own.begin(), own.end(), l->number) == own.end();
        // Unlike on the kernel's target, a listed data LUN always counts as complete, hence the
        // fixed true.
        t.luns.push_back({l->number, l->serial, l->path, true, foreign});
    }
    // The address entry of tgt's own configuration files admits nobody.
    for (const std::string& entry : s.acl)
        if (entry != scsitarget::kNoAddress)
            t.admitted.push_back(entry);
    // The session number is kept because ending a session with tgtadm needs it as --sid.
    for (const scsitarget::ShownNexus& n : s.nexuses)
        t.sessions.push_back({n.initiator, n.id});
    return t;
}

// Supplies tgt's words for the comparison. It is a WholeTargetAccess because tgt admits an
// initiator to a target as a whole: once in, it reaches every LUN there. Excess access is
// therefore told per entry and per session, not per LUN.
class Tgt : public TargetService, public WholeTargetAccess {
public:
    explicit Tgt(const ExportSources& in) : in_(in) {}

    std::string service() const override { return "tgt"; }
    std::string ref(const ObservedTarget& t) const override {
        return Q(t.name) + " (tid " + Tid(t) + ")";
    }
    std::string target(const ObservedTarget& t) const override { return "tgt's target " + ref(t); }
    // Carries serial and backing store as well, so that foreignLun() can set them against the
    // recorded pair.
    std::string lun(const ObservedLun& l) const override {
        return "LUN " + std::to_string(l.number) + " (serial " + Q(l.serial) + ", backed by " +
               Q(l.backing) + ")";
    }

    std::string unusableRecord(const std::string& problem) const override {
        return problem +
               "; the plug-in ignores this record file, so it neither restores nor settles its "
               "target: look at tgt's target of that name (tgtadm --op show --mode target), "
               "then remove or replace the file";
    }

    // The command comes last, after the warning, because --force deletes the target even while
    // initiators are logged in.
    std::string unrecorded(const ObservedTarget& t) const override {
        return target(t) + " carries this plug-in's naming but has no record in " +
               Q(in_.recordDir) +
               ": it may belong to another state directory (was sStateDir changed? its records "
               "are then there, and its exports still in use), and the plug-in never changes, "
               "grants or deletes it; delete it only once no state directory records it and "
               "nobody needs it: tgtadm --op delete --force --mode target --tid " +
               Tid(t);
    }

    // Gets a bare name because there is no observed target to describe, and so no tid to show
    // either.
    std::string missingTarget(const std::string& name, size_t luns) const override {
        return "tgt has no target " + Q(name) + ", which is recorded with " + std::to_string(luns) +
               " LUN(s) (was tgtd restarted, or the target deleted by hand?): the next plug-in "
               "request restores it with the same LUNs, serials and grants, as long as their "
               "backing stores still hold the same data; to give it up for good, unmap its "
               "snapshots through the plug-in";
    }

    // The plug-in refuses to add to such a target, and its unmaps take away
    // only its own LUNs and grants, leaving the target in place.
    std::string foreignLun(const ObservedTarget& t, const ObservedLun& l, const LunRecord* recorded,
                           const std::string& recordFile) const override {
        // A null recorded means the number is not in the record at all. Otherwise the number is
        // taken by something else: for a recorded LUN 1 with another serial or path, the text
        // shows what is served first and what was expected second.
        return target(t) + " serves " + lun(l) +
               (recorded == nullptr ? std::string(", which its record does not hold")
                                    : ", where its record holds serial " + Q(recorded->serial) +
                                          " backed by " + Q(recorded->path)) +
               ": the plug-in never changes, grants or deletes a LUN that is not its own, "
               "so maps into this target are refused and an unmap removes only the "
               "plug-in's own LUNs and grants and leaves the target; if nobody needs that "
               "LUN, delete it with tgtadm --op delete --mode logicalunit --tid " +
               Tid(t) + " --lun " + std::to_string(l.number) + ", or remove the record " +
               Q(recordFile) + " if the target is no longer the plug-in's";
    }

    // The remedy depends on who else is in the target. Promising that the LUN comes back would be
    // false beside a foreign LUN, since the plug-in adds nothing there; the reader is then told to
    // clear that LUN and map the snapshot again.
    std::string missingLun(const ObservedTarget& t, const LunRecord& l) const override {
        return "LUN " + std::to_string(l.number) + " of " + Q(t.name) + " (tid " + Tid(t) +
               ", serial " + Q(l.serial) +
               ") is recorded but tgt's target lacks it (deleted by hand?), so its "
               "mount host cannot reach it" +
               (BesideForeign(t)
                    ? std::string("; the plug-in makes no LUN in a target that serves a LUN it "
                                  "did not make: once that LUN is deleted, unmap that snapshot "
                                  "and map it again")
                    : std::string("; the next plug-in request that lists tgt whole (at the "
                                  "latest a call's service start a minute after the last full "
                                  "listing) makes it again from its record, as long as its "
                                  "backing store holds the same data (the platform log says why "
                                  "not)"));
    }

    // Offers the whole-target checks to the comparison; the methods below word what these find.
    const WholeTargetAccess* wholeTarget() const override { return this; }

    // An entry can be an initiator name or an address, and tgtadm takes them by different options.
    // The command is written for a name with -Q and mentions -I for the other case. The entry
    // stands unquoted in the command but in display form in the sentence.
    std::string unjustifiedEntry(const ObservedTarget& t, const std::string& entry) const override {
        return target(t) + " admits " + Q(entry) +
               (BesideForeign(t)
                    ? ", which no grant justifies (bound by hand, maybe for the LUN the plug-in "
                      "did not make, or left by a request that was killed), so it can reach "
                      "every LUN of the target, the plug-in's too"
                    : ", which no grant justifies (bound by hand, or left by a request that "
                      "was killed), so it can reach every LUN of the target") +
               ": the next plug-in request unbinds it; to end it now, tgtadm --op unbind "
               "--mode target --tid " +
               Tid(t) + " -Q " + entry + " (-I for an address)";
    }

    // Too little access, the reverse of unjustifiedEntry(). Binding the initiator again would open
    // a foreign LUN to it as well, so beside one the plug-in holds back and the text names the
    // condition for going on.
    std::string missingEntry(const ObservedTarget& t, const std::string& initiator) const override {
        const std::string what = "a LUN of " + ref(t) + " is granted to " + Q(initiator) +
                                 ", but tgt does not admit it, so it cannot log in";
        if (!BesideForeign(t))
            return what + ": the next plug-in request binds it again";
        return what +
               "; the plug-in does not admit it again while the target serves a LUN the "
               "plug-in did not make, which it would reach too: once that LUN is deleted, the "
               "next plug-in request binds it again";
    }

    // Unbinding an initiator does not end a session it already has, so sessions get a finding of
    // their own. tgtadm closes connections one by one; C is left for the reader to fill in, as
    // only the session number is kept here.
    std::string unjustifiedSession(const ObservedTarget& t,
                                   const ObservedSession& s) const override {
        return Q(s.initiator) + " has a session to " + Q(t.name) + " (tid " + Tid(t) +
               ", session " + std::to_string(s.id) + ") that no grant justifies" +
               (BesideForeign(t) ? ", and that reaches the plug-in's LUNs too" : "") +
               ": the next plug-in request ends it; to end it now, tgtadm --op delete --mode "
               "conn --tid " +
               Tid(t) + " --sid " + std::to_string(s.id) + " --cid C for each connection";
    }

    // tgt's service brings back what the file says when it starts or
    // reloads: it must say what the record does.
    void moreChecks(const TargetRecord& r, std::vector<Inconsistency>& found) const override {
        // No file under this name means nothing to compare, so no finding is made.
        auto file = in_.confFiles.find(r.name);
        if (file == in_.confFiles.end())
            return;
        const std::string& text = file->second;
        const std::string path = in_.confDir + "/" + r.name + ".conf";
        // Ends both findings below, so it starts with the colon that joins it to them.
        const char* mends =
            ": the next plug-in call makes the record durable and writes the file again";
        // Asked before the texts are compared: during a deletion even a file that matches the
        // record exactly is wrong to have, because it would bring the target back.
        if (r.deleting) {
            found.push_back({"conf-differs", r.name,
                             "tgt's configuration file " + Q(path) + " still describes " +
                                 Q(r.name) +
                                 ", whose deletion is under way: should tgt's service start or "
                                 "reload before the next plug-in call, it brings the target back" +
                                 mends});
            return;
        }
        // Compares the whole text with what the record would produce now. Any difference counts,
        // down to a space, so a change to FormatTgtConf() makes files written earlier show up
        // here.
        if (text == scsitarget::FormatTgtConf(r))
            return;
        // Looks for the more serious kind of difference, initiators the file would let in without
        // a grant. Duplicates in the file are listed as often as they occur.
        const std::set<std::string> granted = r.initiators();
        std::string extra;
        const std::string key = "initiator-name ";
        // Takes the rest of the line after each key as a name. With the key at offset 10, the 15
        // characters of the key put the name at 25; a line end at 33 gives substr(25, 8). On a
        // last line without a line end, find() returns npos and the oversized count makes substr()
        // stop at the end of the text.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            const size_t from = at + key.size();
            const std::string name = text.substr(from, text.find('\n', from) - from);
            if (granted.count(name) == 0)
                extra += (extra.empty() ? "" : ", ") + Q(name);
        }
        // One finding in either case. If the file names iqn.a and iqn.b and only iqn.a is granted,
        // the text names iqn.b; if no name is left over, the difference lies elsewhere and the
        // general wording is used.
        found.push_back(
            {"conf-differs", r.name,
             "tgt's configuration file " + Q(path) + " of " + Q(r.name) +
                 (extra.empty() ? std::string(" holds other LUNs or grants than its record (it "
                                              "brings back less)")
                                : " admits " + extra +
                                      ", which the record does not grant: should tgt's service "
                                      "start or reload before the next plug-in call, it admits "
                                      "them again") +
                 mends});
    }

private:
    // A reference, not a copy: the configuration texts used in moreChecks() are read from the
    // caller's sources.
    const ExportSources& in_;
};

}  // namespace

// Gathers the facts of each listed target with its record, which may be missing, and has the
// comparison word its findings through Tgt. The temporary lasts until the result is returned.
ExportView CompareExports(const ExportSources& in) {
    ObservedExports observed;
    observed.backend = "tgt";
    for (const ShownTarget& s : in.shown)
        observed.targets.push_back(Observe(s, in.record(s.name)));
    return CompareWithRecords(in, observed, Tgt(in));
}

}  // namespace harness
}  // namespace ksso
