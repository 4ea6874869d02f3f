"""The fault injector: one fault per round at most, at a random moment of it,
each one over before the round ends (tgtd answering again, the disk freed),
except the administrator's objects, which stay until a later round takes them
away by hand again."""

import errno
import os
import signal
import threading
import time

from . import world as W

KINDS = ("kill", "restart", "stop", "disk", "foreign", "hand-lun", "hand-bind", "configfs")
# The kernel's target has no daemon to restart or stop; configfs objects of
# ours are removed by hand instead, its modules staying loaded.
BACKEND_KINDS = {"tgt": KINDS[:-1], "lio": ("kill", "disk", "foreign", "hand-bind", "configfs")}
CONFIGFS_REMOVALS = ("mapping", "acl", "lun", "target", "all")
HAND_LUN = 200
FOREIGN_TID_BASE = 1000
HAND_BIND_NAME = W.NAME_BASE + "bound-by-hand"
FOREIGN_INITIATOR = W.NAME_BASE + "foreign-initiator"
FOREIGN_TARGET = W.NAME_BASE + "foreign-target"
# An access bound by hand inside one of our targets is removed by the first
# service start a minute or more after tgt's last full listing.
HAND_BIND_GRACE = 61.0
# On the kernel's target every service start removes such a mapping.
LIO_HAND_BIND_GRACE = 0.0


class Faults:
    def __init__(self, world, ledger, rng, kinds, log, kill_maps=True, configfs_all=True):
        self.world = world
        self.lio = world.args.backend == "lio"
        self.kill_maps = kill_maps
        self.configfs_all = configfs_all
        self.ledger = ledger
        self.rng = rng
        self.kinds = list(kinds)
        self.log = log
        self.counts = {k: 0 for k in BACKEND_KINDS[world.args.backend]}
        self.foreign = None     # the administrator's target, while it is there
        self.hand_lun = None    # a LUN added by hand to one of our targets
        self.hand_binds = []    # (target, when)
        self.active = False     # a fault is under way
        self.intervals = []     # (start, end) of every fault
        self.last_fault_end = 0.0
        self.lock = threading.Lock()
        self.foreign_path = world.make_data(os.path.join(world.data, "foreign.img"),
                                            "soak-foreign-target")
        self.hand_path = world.make_data(os.path.join(world.data, "hand.img"), "soak-hand-lun")

    def hand_bind_tolerated(self, name, target):
        if name != HAND_BIND_NAME:
            return False
        grace = LIO_HAND_BIND_GRACE if self.lio else HAND_BIND_GRACE
        return any(t == target and not self.ledger.ok_after(when + grace)
                   for t, when in self.hand_binds)

    # One round ---------------------------------------------------------------
    def run_round(self, workers, round_seconds, probability):
        if not self.kinds or self.rng.random() > probability:
            return
        kind = self.rng.choice(self.kinds)
        time.sleep(self.rng.uniform(0, round_seconds * 0.6))
        self.active = True
        start = W.now()
        try:
            if getattr(self, "_" + kind.replace("-", "_"))(workers):
                self.counts[kind] += 1
        finally:
            self.active = False
            self.last_fault_end = W.now()
            self.intervals.append((start, self.last_fault_end))

    def overlapped(self, start, end):
        return self.active or any(a <= end and b >= start for a, b in self.intervals[-4:])

    def _kill(self, workers):
        # kill -9 of one worker's ksso-host at a random moment of its call
        # (with kill-map left out, only of an unmap or remap).
        w = self.rng.choice(workers)
        end = W.now() + 2.0
        while W.now() < end:
            proc = w.current
            if proc is not None and proc.poll() is None and \
                    (self.kill_maps or w.current_op != "map"):
                time.sleep(self.rng.uniform(0, self.world.args.kill_window))
                if w.current is proc and proc.poll() is None:
                    w.killed_by_us = proc
                    try:
                        os.kill(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        return False  # it ended meanwhile; its answer stands
                    return True
            time.sleep(0.001)
        return False

    def _restart(self, workers):
        self.world.tgtd.restart()
        self.ledger.restarts.append(W.now())
        # tgtd forgets everything: the administrator's objects too.
        self.foreign = None
        self.hand_lun = None
        self.hand_binds = []
        return True

    def _stop(self, workers):
        self.world.tgtd.pause()
        try:
            time.sleep(self.rng.uniform(1.0, 4.0))
        finally:
            self.world.tgtd.resume()
        return True

    def _disk(self, workers):
        fill = os.path.join(self.world.statefs, "filler")
        if not self.world.mounted:
            return False
        chunk = b"\0" * (64 << 10)
        try:
            with open(fill, "wb") as f:
                try:
                    while True:
                        f.write(chunk)
                        f.flush()
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                time.sleep(self.rng.uniform(1.0, 4.0))
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            try:
                os.unlink(fill)
            except FileNotFoundError:
                pass
        return True

    def _tgtadm(self, args):
        r = self.world.tgtd.tgtadm(["--lld", "iscsi"] + args)
        return r is not None and r.returncode == 0, (r.stderr.strip() if r else "no answer")

    def _foreign(self, workers):
        if self.lio:
            return self._foreign_lio()
        if self.foreign is not None:
            ok, why = self._tgtadm(["--op", "delete", "--force", "--mode", "target", "--tid",
                                    str(self.foreign["tid"])])
            self.log(f"fault: the foreign target deleted by hand: {ok} {why}")
            self.foreign = None
            return True
        for tid in range(FOREIGN_TID_BASE, FOREIGN_TID_BASE + 20):
            ok, why = self._tgtadm(["--op", "new", "--mode", "target", "--tid", str(tid), "-T",
                                    FOREIGN_TARGET])
            if not ok:
                continue
            steps = [["--op", "new", "--mode", "logicalunit", "--tid", str(tid), "--lun", "1",
                      "-b", self.foreign_path],
                     ["--op", "bind", "--mode", "target", "--tid", str(tid), "-Q",
                      FOREIGN_INITIATOR]]
            for s in steps:
                ok, why = self._tgtadm(s)
                if not ok:
                    self.log(f"fault: making the foreign target: {why}")
                    self._tgtadm(["--op", "delete", "--force", "--mode", "target", "--tid",
                                  str(tid)])
                    return False
            self.foreign = {"tid": tid, "name": FOREIGN_TARGET, "path": self.foreign_path,
                            "initiator": FOREIGN_INITIATOR}
            self.log(f"fault: a foreign target made by hand on tid {tid}")
            return True
        return False

    def _foreign_lio(self):
        lio = self.world.tgtd
        if self.foreign is not None:
            gone = lio.remove_target(FOREIGN_TARGET)
            lio.remove_objects("soak-foreign")
            self.log(f"fault: the foreign target removed from configfs by hand: {gone}")
            self.foreign = None
            return True
        try:
            obj = lio.make_object("soak-foreign", self.foreign_path)
            lio.make_target(FOREIGN_TARGET, obj, FOREIGN_INITIATOR)
        except OSError as e:
            self.log(f"fault: making the foreign target in configfs: {e}")
            lio.remove_target(FOREIGN_TARGET)
            lio.remove_objects("soak-foreign")
            return False
        self.foreign = {"tid": 1, "name": FOREIGN_TARGET, "path": self.foreign_path,
                        "initiator": FOREIGN_INITIATOR}
        self.log("fault: a foreign target made by hand in configfs")
        return True

    def _configfs(self, workers):
        """Objects of ours removed from configfs by hand: a mapping, an ACL, a
        LUN with its mappings or a whole target, between two calls on it; or,
        while calls run, everything of ours down to the storage objects (the
        kernel losing its configuration, its modules left loaded). The next
        request's service start must make the exports again."""
        lio = self.world.tgtd
        what = self.rng.choice(CONFIGFS_REMOVALS if self.configfs_all else
                               CONFIGFS_REMOVALS[:-1])
        if what == "all":
            for name in lio.show():
                if name.startswith(W.OUR_PREFIX):
                    lio.remove_target(name)
            lio.remove_objects(W.LIO_OBJECT_PREFIX)
            self.ledger.restarts.append(W.now())
            self.log("fault: every target and storage object of ours removed from configfs")
            return True
        name, _, held = self._one_of_ours()
        if name is None:
            return False
        try:
            t = lio.show().get(name)
            if t is None:
                return False
            maps = sorted((i, m) for i, ms in t["maps"].items() for m in ms)
            luns = sorted(t["luns"])
            if what == "mapping" and maps:
                init, m = self.rng.choice(maps)
                lio.unmap_by_hand(name, init, m)
                done = f"LUN {m} of {init}'s ACL"
            elif what == "acl" and t["maps"]:
                init = self.rng.choice(sorted(t["maps"]))
                lio.remove_acl(name, init)
                done = f"the ACL of {init}"
            elif what == "lun" and luns:
                lun = self.rng.choice(luns)
                lio.remove_lun(name, lun)
                done = f"LUN {lun} with its mappings"
            else:
                lio.remove_target(name)
                done = "the whole target"
            self.ledger.restarts.append(W.now())
            self.log(f"fault: removed from configfs by hand in {name}: {done}")
            return True
        finally:
            self.ledger.release(held)

    def _one_of_ours(self):
        """A target that a successful call granted, with every set that could
        act on it held, so that the change falls between two calls: (name,
        tid, held sets), or Nones."""
        shown = self.world.tgtd.show()
        granted = sorted({g[0] for s in self.ledger.sets for g in s.grants if g[0] in shown})
        self.rng.shuffle(granted)
        for name in granted:
            held = self.ledger.hold_target(name)
            if held is not None:
                return name, shown[name]["tid"], held
        return None, None, None

    def _hand_lun(self, workers):
        shown = self.world.tgtd.show()
        if self.hand_lun is not None:
            t = shown.get(self.hand_lun["target"])
            if t is not None:
                held = None
                while held is None:
                    held = self.ledger.hold_target(self.hand_lun["target"])
                    if held is None:
                        time.sleep(0.005)
                try:
                    ok, why = self._tgtadm(["--op", "delete", "--mode", "logicalunit", "--tid",
                                            str(t["tid"]), "--lun", str(HAND_LUN)])
                    self.log(f"fault: the LUN added by hand deleted by hand again: {ok} {why}")
                    # The plug-in left the target to that LUN once its own
                    # were gone: the administrator deletes what is then
                    # empty, as the plug-in's warning says.
                    left = self.world.tgtd.show().get(self.hand_lun["target"])
                    if ok and left is not None and not [n for n in left["luns"] if n > 0] and \
                            self.hand_lun["target"] not in {g[0] for s in self.ledger.sets
                                                            for g in s.grants}:
                        gone, why = self._tgtadm(["--op", "delete", "--force", "--mode",
                                                  "target", "--tid", str(left["tid"])])
                        self.log(f"fault: the target left to the hand-added LUN deleted by "
                                 f"hand: {gone} {why}")
                finally:
                    self.ledger.release(held)
                if not ok:
                    return False
            self.hand_lun = None
            return True
        name, tid, held = self._one_of_ours()
        if name is None:
            return False
        try:
            ok, why = self._tgtadm(["--op", "new", "--mode", "logicalunit", "--tid", str(tid),
                                    "--lun", str(HAND_LUN), "-b", self.hand_path])
            self.log(f"fault: LUN {HAND_LUN} added by hand to {name} (tid {tid}): {ok} {why}")
            if ok:
                # Whom tgt admitted to the target when the LUN came: the
                # administrator exposed its data to them, nobody else may
                # reach it through a grant made later.
                acl = self.world.tgtd.show().get(name, {}).get("acl", [])
                self.hand_lun = {"target": name, "lun": HAND_LUN, "path": self.hand_path,
                                 "admitted": set(acl)}
        finally:
            self.ledger.release(held)
        return ok

    def _hand_bind(self, workers):
        name, tid, held = self._one_of_ours()
        if name is None:
            return False
        # Tolerated from before the bind, since readers run meanwhile.
        entry = (name, W.now())
        self.hand_binds.append(entry)
        try:
            if self.lio:
                ok, why = self._map_by_hand(name, HAND_BIND_NAME)
            else:
                ok, why = self._tgtadm(["--op", "bind", "--mode", "target", "--tid", str(tid),
                                        "-Q", HAND_BIND_NAME])
            self.log(f"fault: {HAND_BIND_NAME} bound by hand to {name} (tid {tid}): {ok} {why}")
        finally:
            self.ledger.release(held)
        if not ok:
            self.hand_binds.remove(entry)
        return ok

    def _map_by_hand(self, target, initiator):
        # The kernel masks per LUN: the name gets one of the target's LUNs.
        luns = sorted(self.world.tgtd.show().get(target, {}).get("luns", {}))
        if not luns:
            return False, "the target has no LUN"
        try:
            self.world.tgtd.map_by_hand(target, initiator, self.rng.choice(luns))
            return True, ""
        except OSError as e:
            return False, str(e)

    def undo_hand_lun(self):
        if self.hand_lun is not None:
            self._hand_lun([])
