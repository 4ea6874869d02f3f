"""The snapshot sets the workers map, remap and unmap, and what the answers of
their calls granted and revoked. Only ksso-host's exit status, the statuses
and metadata it wrote back to the set file, and the line it prints when the
plug-in has answered are used: never the plug-in's own state files.

Per set, a grant (target, LUN, initiator, data) is certain when a record
ended in its road's success status. What a call that did not answer (killed,
or hung) may have left is tolerated, not required:
  - "undo": a map that never answered. The plug-in hands each record's
    metadata to the host as soon as its grant is made, but ksso-host writes
    the records back only when the call ends, so a grant made before the kill
    is the host's and may stay. What the call had only begun (a target without
    a granted LUN of its data) must be undone by the next request of any
    client: once a call started after the kill has ended well, the tolerance
    keeps only the targets that serve the call's data to its initiator, and
    turns into "lost";
  - "either": an unmap or remap that did not finish, or failed records of an
    unmap; both outcomes are right until the set is unmapped again;
  - "lost": the plug-in answered but the host died before it wrote the
    answer down: the exports are in effect and only the host lost their
    names (the output's lines name the targets), which no plug-in can mend."""

import re
import threading

from . import world as W

SNAP_MAPPED = 9
SNAP_UNMAPPED = 14
SNAP_MAP_REQUESTED = 11
# The plug-in's level-3 message when the call's records could not be made durable.
END_NOT_DURABLE = "Failed to end the SCSI target service requests"
TGT_KEY = "SM_MDT_SCSI_TARGET_IQN"
LUN_KEY = "SM_MDT_SCSI_LUN_PROP"

# Any target name of ours in a call's output: the targets it worked on.
_TARGET_NAME = re.compile(re.escape(W.OUR_PREFIX) + r"[A-Za-z0-9.:-]+")


class Tolerance:
    def __init__(self, kind, pairs, targets, since, call):
        self.kind = kind          # "undo", "either" or "lost"
        self.pairs = set(pairs)   # (initiator, data marker)
        self.targets = set(targets)
        self.since = since        # when the call that left it ended
        self.call = call          # its output file, for the report


class SnapSet:
    def __init__(self, name, kind, path, records, markers, host):
        self.name = name
        self.kind = kind          # "hw", "pb" or "dev"
        self.path = path
        self.template = records   # the records as first written
        self.markers = markers    # data marker per record
        self.host = host          # mount host index the set is for now
        self.busy = False
        self.grants = []          # (target, lun, initiator, marker)
        self.tolerances = []
        self.mapped = False       # a map answered for some record and no unmap since

    def pairs(self):
        return {(g[2], g[3]) for g in self.grants}

    def uncertain(self):
        return any(t.kind == "either" for t in self.tolerances) or \
            any(t.kind == "undo" for t in self.tolerances)


class Ledger:
    def __init__(self):
        self.lock = threading.Lock()
        self.sets = []
        self.ever_granted = set()  # initiator names any call may ever have granted
        self.ok_calls = []         # (start, end) of calls that ended well
        self.restarts = []         # when tgtd was restarted
        self.last_bad_end = 0.0    # end of the latest call that did not end well

    def add(self, s):
        self.sets.append(s)

    def hold_target(self, target):
        """Marks busy every idle set that holds `target` or could map into it
        (a hardware snapshot's target is named after its id); None when one
        of them is mid-call."""
        with self.lock:
            ids = {r["id"] for s in self.sets if s.kind == "hw" and
                   any(g[0] == target for g in s.grants) for r in s.template}
            near = [s for s in self.sets
                    if any(g[0] == target for g in s.grants) or
                    any(target in t.targets for t in s.tolerances) or
                    (s.kind == "hw" and ids & {r["id"] for r in s.template})]
            if any(s.busy for s in near):
                return None
            for s in near:
                s.busy = True
            return near

    def release(self, held):
        with self.lock:
            for s in held or []:
                s.busy = False

    def take_idle(self, rng):
        with self.lock:
            idle = [s for s in self.sets if not s.busy]
            if not idle:
                return None
            s = rng.choice(idle)
            s.busy = True
            return s

    def ok_after(self, t):
        """A call that started after t has ended well."""
        return any(start > t for start, _ in self.ok_calls)

    def settled_undos(self):
        """The undo tolerances that a call started after their kill and ended
        well must have settled."""
        return [t for s in self.sets for t in s.tolerances
                if t.kind == "undo" and self.ok_after(t.since)]

    def note_intent(self, s, op, before):
        self.ever_granted |= {p[0] for p in self._intended_pairs(s, op, before)}

    # What a call's answer means ----------------------------------------------
    def record_answer(self, s, op, before, after, exit_code, answered, output, start, end,
                      killed):
        """Updates set `s` from one call. `before`/`after` are the set file's
        contents around the call (after None when unreadable). Answers the
        outcome name used in the figures."""
        intended = self._intended_pairs(s, op, before)
        targets = set(_TARGET_NAME.findall(output)) | _targets_of(before)
        self.ever_granted |= {p[0] for p in intended}
        changed = after is not None and after != before
        if killed and not changed:
            self.last_bad_end = end
            kind = "lost" if answered else ("undo" if op == "map" else "either")
            pairs = intended | (s.pairs() if op != "map" else set())
            s.tolerances.append(Tolerance(kind, pairs, targets, end, output))
            if op != "map" or answered:
                s.mapped = True
            return "killed-answered" if answered else "killed"
        recs = after["snapshots"] if after is not None else []
        if op in ("map", "remap"):
            new = []
            reused = 0
            for i, r in enumerate(recs):
                md = r.get("metadata", {})
                if TGT_KEY not in md or LUN_KEY not in md:
                    continue
                fields = md[LUN_KEY].split("|")
                if len(fields) < 3 or not fields[0].isdigit():
                    continue
                if r.get("status") == SNAP_MAPPED and fields[2]:
                    new.append((md[TGT_KEY], int(fields[0]), fields[2], s.markers[i]))
                elif op == "map" and r.get("status") == SNAP_MAP_REQUESTED and \
                        fields[1:] == ["", ""] and exit_code in (0, 3):
                    # A hardware LUN already granted to this initiator, reused.
                    reused += 1
                    new.append((md[TGT_KEY], int(fields[0]), r.get("clientInitiatorIQN", ""),
                                s.markers[i]))
            ok = exit_code in ((0, 3) if reused else (0,)) and bool(recs) and \
                len(new) == len(recs)
            if op == "remap":
                moved_luns = {(g[0], g[1]) for g in new}
                s.grants = [g for g in s.grants if (g[0], g[1]) not in moved_luns] + new
            else:
                s.grants = list(dict.fromkeys(s.grants + new))
            self.ever_granted |= {g[2] for g in new}
            if new:
                s.mapped = True
                if op == "remap":
                    s.host = _host_of(new[0][2], s.host)
            if not ok and op == "remap":
                # A remap that stopped half-way leaves each unmoved LUN with
                # either initiator until the next unmap.
                s.tolerances.append(Tolerance("either", intended | s.pairs(), targets, end,
                                              output))
            if not ok and op == "map" and killed:
                s.tolerances.append(Tolerance("undo", intended, targets, end, output))
            elif not ok and op == "map" and END_NOT_DURABLE in output:
                # A map whose grants could not be made final at its end left
                # its records requested: a grant it made may stay or go until
                # the set is unmapped again. Any other failed map must have
                # undone its grants.
                s.tolerances.append(Tolerance("either", intended, targets, end, output))
            if not ok and op == "map":
                s.mapped = s.mapped or any(TGT_KEY in r.get("metadata", {}) for r in recs)
        else:  # unmap
            # A record that holds no target name was never exported: the host
            # has nothing to unmap for it (the developer and pseudo-block
            # mappers answer 15 for such a record).
            # ksso-host exits 3 for such records; they do not make the call fail.
            relevant = [i for i in unmap_relevant(s, before) if i < len(recs)]
            ok = exit_code in (0, 3) and bool(recs) and \
                all(recs[i].get("status") == SNAP_UNMAPPED for i in relevant)
            # A record that ended unmapped had its LUN revoked and deleted, and
            # its target too unless another host holds a LUN there.
            revoked = set()
            for r in recs:
                md = r.get("metadata", {})
                lun = md.get(LUN_KEY, "").split("|")[0]
                if r.get("status") == SNAP_UNMAPPED and TGT_KEY in md and lun.isdigit():
                    revoked.add((md[TGT_KEY], int(lun)))
            # A grant whose answer died with a host is gone once its target
            # has been unmapped by name (a hardware target's name is the
            # snapshot's own, so the set's next map found and reused it).
            for t in s.tolerances:
                if t.kind == "lost":
                    t.targets -= {r[0] for r in revoked}
            s.tolerances = [t for t in s.tolerances if t.kind != "lost" or t.targets]
            if ok:
                s.grants = []
                # An undo names targets of the killed call, which this unmap
                # (going by the file) did not know: the audit settles it.
                s.tolerances = [t for t in s.tolerances if t.kind in ("lost", "undo")]
                s.mapped = False
            else:
                # The others may still be granted or not.
                s.grants = [g for g in s.grants if (g[0], g[1]) not in revoked]
                s.tolerances.append(Tolerance("either", s.pairs(), targets, end, output))
        if ok:
            self.ok_calls.append((start, end))
        else:
            self.last_bad_end = end
        if killed:
            return "killed-after-answer"
        return "ok" if ok else {1: "failed", 2: "harness-error", 3: "records-failed"}.get(
            exit_code, f"exit-{exit_code}")

    def _intended_pairs(self, s, op, before):
        """(initiator, marker) pairs this call could grant."""
        recs = before["snapshots"]
        if op == "unmap":
            return set()
        iqn = W.host_iqn(s.host) if op == "map" else None
        out = set()
        for i, r in enumerate(recs):
            name = r.get("clientInitiatorIQN") or iqn
            if op == "remap":
                name = W.host_iqn(r["mountHostId"] - W.FIRST_MOUNT_HOST)
            out.add((name, s.markers[i]))
        return out


def unmap_relevant(s, set_data):
    """Indexes of the records an unmap has something to do for."""
    return [i for i, r in enumerate(set_data["snapshots"])
            if s.kind == "hw" or TGT_KEY in r.get("metadata", {})]


def _targets_of(set_data):
    return {r.get("metadata", {}).get(TGT_KEY) for r in set_data["snapshots"]} - {None}


def _host_of(iqn, default):
    if iqn.startswith(W.NAME_BASE + "host-"):
        return int(iqn.rsplit("-", 1)[1])
    return default
