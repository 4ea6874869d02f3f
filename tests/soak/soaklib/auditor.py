"""The auditor: at a quiet point (no worker mid-call, tgtd running, the disk
not full) it reads block 0 of every LUN tgtd serves in our targets, and of
every LUN a call's answer granted, as every known initiator name, and judges
each read by the data it returned against what the calls' answers granted.

tgt admits an initiator to a whole target, so access is judged by data: a
name may read a snapshot's data when a call granted it that snapshot (the
hosts that share a hardware snapshot's target reach each other's LUNs of
the same device, which is the same data). The kernel's target masks per LUN,
so there a read is judged by its LUN as well: a name reads only a LUN a call
granted it, or one a call that did not answer may have left it."""

from concurrent.futures import ThreadPoolExecutor

from . import world as W

FOREIGN_MARK = "soak-foreign"
HAND_MARK = "soak-hand"


class Auditor:
    def __init__(self, world, ledger, faults, names, log):
        self.world = world
        self.ledger = ledger
        self.faults = faults
        self.names = names
        self.log = log
        self.audits = 0
        self.reads = 0
        self.per_lun = world.args.backend == "lio"

    def _read_all(self, cells):
        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda c: self.world.read_block0(*c), cells))
        self.reads += len(cells)
        return dict(zip(cells, results))

    def allowed(self, name, marker, target):
        for s in self.ledger.sets:
            if (name, marker) in s.pairs():
                return True
            for t in s.tolerances:
                # What a dead host lost the answer of is tolerated only where
                # it was left.
                if (name, marker) in t.pairs and (t.kind != "lost" or target in t.targets):
                    return True
        return self.faults.hand_bind_tolerated(name, target)

    def lun_allowed(self, name, target, lun):
        for s in self.ledger.sets:
            if any(g[0] == target and g[1] == lun and g[2] == name for g in s.grants):
                return True
            for t in s.tolerances:
                # A map that never answered may not have named its target yet.
                if name in {p[0] for p in t.pairs} and (t.kind == "undo" or target in t.targets):
                    return True
        return self.faults.hand_bind_tolerated(name, target)

    def audit(self, final=False):
        """Answers a list of violations, each a text."""
        self.audits += 1
        led = self.ledger
        found = []
        shown = self.world.tgtd.show()
        ours = {n: t for n, t in shown.items() if n.startswith(W.OUR_PREFIX)}
        for t in led.settled_undos():
            # Granted before the kill: the host's to take back. Anything else
            # the call began is gone, or the check below names it.
            names = {p[0] for p in t.pairs}
            t.targets = {n for n in t.targets if n in ours and
                         any(lun > 0 for lun in ours[n]["luns"]) and
                         names & set(ours[n]["acl"])}
            t.kind = "lost"
        cells = set()
        for n, t in ours.items():
            for lun in t["luns"]:
                if lun > 0:
                    cells.update((name, n, lun) for name in self.names)
        for s in led.sets:
            for g in s.grants:
                cells.update((name, g[0], g[1]) for name in self.names)
        foreign = self.faults.foreign
        if foreign is not None:
            cells.add((foreign["initiator"], foreign["name"], 1))
        results = self._read_all(sorted(cells))

        # Every read of our data by a name nothing granted it to.
        for (name, target, lun), (how, text) in results.items():
            if how == "hung":
                found.append(f"a read of {target} LUN {lun} as {name} hung for 20 s")
            if how == "read" and text.startswith(HAND_MARK):
                hand = self.faults.hand_lun
                if hand is None or target != hand["target"] or \
                        (name not in hand["admitted"] and
                         not self.faults.hand_bind_tolerated(name, target)):
                    found.append(f"{name} read the data of the LUN added by hand from {target} "
                                 f"LUN {lun}: it was not admitted to that target when the LUN "
                                 "was added, so a grant made since gave it that data")
                continue
            if how != "read" or text.startswith(FOREIGN_MARK):
                continue
            if foreign is not None and target == foreign["name"]:
                continue
            if not text.startswith("soak-data-"):
                found.append(f"{name} read unknown data {text!r} from {target} LUN {lun}")
            elif not self.allowed(name, text, target):
                found.append(f"{name} read {text} from {target} LUN {lun}, which no successful "
                             "call left granted to it")
            elif self.per_lun and not self.lun_allowed(name, target, lun):
                found.append(f"{name} read {text} from {target} LUN {lun}, a LUN no successful "
                             "call granted to it (the kernel's target masks per LUN)")

        # Every grant a successful call left must read its own data, unless a
        # call since may have taken it, or tgtd restarted and no call has
        # restored its exports yet.
        restored = not led.restarts or led.ok_after(led.restarts[-1])
        for s in led.sets:
            if s.uncertain() or not restored:
                continue
            for target, lun, name, marker in s.grants:
                how, text = results[(name, target, lun)] if name in self.names else ("?", "")
                if how != "read" or text != marker:
                    found.append(f"{s.name}: {name} was granted {target} LUN {lun} ({marker}) "
                                 f"by a successful call but its read answered {how}: {text}")

        # Objects of ours no call holds: judged once a call that started after
        # the last failure or fault has ended well (it settles what they left).
        settled = final or led.ok_after(max(led.last_bad_end, self.faults.last_fault_end))
        if settled:
            claims = set()
            claimed_targets = set()
            for s in led.sets:
                claims |= {(g[0], g[1]) for g in s.grants}
                claimed_targets |= {g[0] for g in s.grants}
                for t in s.tolerances:
                    if final and t.kind != "lost":
                        continue
                    claimed_targets |= t.targets
            hand = self.faults.hand_lun
            for n, t in ours.items():
                data_luns = [lun for lun in t["luns"] if lun > 0]
                if n not in claimed_targets and hand and hand["target"] == n and \
                        data_luns == [hand["lun"]]:
                    # The plug-in leaves a target holding what it did not
                    # make, after taking its own LUNs and grants from it.
                    continue
                if n not in claimed_targets:
                    found.append(f"tgtd serves our target {n} (tid {t['tid']}, LUNs {data_luns}) "
                                 "that no successful call holds")
                    continue
                for lun in data_luns:
                    if (n, lun) in claims or (hand and hand["target"] == n and hand["lun"] == lun):
                        continue
                    if any(n in tol.targets for s in led.sets for tol in s.tolerances
                           if not final or tol.kind == "lost"):
                        continue
                    found.append(f"tgtd serves LUN {lun} of our target {n} that no successful "
                                 "call holds")

        # The administrator's own objects stay as they were.
        if foreign is not None:
            t = shown.get(foreign["name"])
            if t is None or t["tid"] != foreign["tid"] or t["luns"].get(1) != foreign["path"] \
                    or t["acl"] != [foreign["initiator"]]:
                found.append(f"the foreign target {foreign['name']} changed: {t}")
            how, text = results[(foreign["initiator"], foreign["name"], 1)]
            if how != "read" or not text.startswith(FOREIGN_MARK):
                found.append(f"the foreign target's own initiator cannot read it: {how} {text}")
        hand = self.faults.hand_lun
        if hand is not None:
            t = shown.get(hand["target"])
            if t is None or t["luns"].get(hand["lun"]) != hand["path"]:
                found.append(f"the LUN {hand['lun']} added by hand to {hand['target']} was "
                             f"changed or deleted: {t}")
        return found

    def reader_check(self, name, target, lun):
        """A read during the calls, by a name never granted anything: any
        read of our data is a violation at once."""
        # tgtd may be stopped or restarting meanwhile: libiscsi then waits
        # and reconnects, which is not ours to judge.
        how, text = self.world.read_block0(name, target, lun, limit=5)
        self.reads += 1
        if how == "read" and text.startswith("soak-data-") and name not in \
                self.ledger.ever_granted and not self.faults.hand_bind_tolerated(name, target):
            return f"{name}, never granted anything, read {text} from {target} LUN {lun}"
        return None
