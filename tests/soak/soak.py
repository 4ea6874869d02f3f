#!/usr/bin/env python3
"""An audited soak of the storage host's side on tgt: worker threads run
ksso-host map, remap (developer snapshots) and unmap --target-side on
snapshot sets of all three kinds for several mount hosts (two hosts share a
hardware snapshot's target), initiators read with libiscsi meanwhile, and a
fault injector kills workers, restarts or stops tgtd, fills the state
directory's file system and changes things by hand with tgtadm. After each
round, at a quiet point, the auditor reads every LUN as every known name and
judges the reads against what the calls' answers granted (ledger.py). At the
end every set is unmapped, the auditor must find nothing of ours left, and
`ksso-host list` must find the records and tgt in agreement.

With --backend lio the same runs against the kernel's target through
configfs on this machine (the QEMU guest of tests/vm/lio-soak-test.sh): no
daemon to restart or stop, our configfs objects removed by hand instead, and
the foreign target and the mapping by hand made in configfs.

  soak.py --seconds 60 [--seed N] [--without KIND,...] --build-dir BUILD

Exit status: 0 no violation, 1 a violation (the run stops at the first
audit that finds one and keeps its folder, logs and seed), 2 it could not
run. Needs root for the state directory's own file system (the full-disk
fault is left out otherwise, and the figures say so)."""

import argparse
import os
import random
import shutil
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from soaklib import faults as F          # noqa: E402
from soaklib import world as W           # noqa: E402
from soaklib.auditor import Auditor      # noqa: E402
from soaklib.figures import Figures      # noqa: E402
from soaklib.ledger import Ledger, SnapSet, unmap_relevant  # noqa: E402
from soaklib.lio import Lio                # noqa: E402
from soaklib.tgtd import Tgtd, TgtdError  # noqa: E402

HOSTS = 6
NEVER_GRANTED = [W.NAME_BASE + "never-granted"]
MAX_OPS_PER_ROUND = 400
MAX_READS_PER_ROUND = 400
# Not faults but parts of the workload that --without can leave out too.
EXTRA_WITHOUT = {"shared-hw", "kill-map", "configfs-all"}


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--backend", choices=("tgt", "lio"), default="tgt",
                   help="lio: the kernel's target through configfs on this machine, read on "
                   "127.0.0.1:3260 (root; in a guest: tests/vm/lio-soak-test.sh)")
    p.add_argument("--configfs", default="/sys/kernel/config")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--without", action="append", default=[],
                   help="leave a fault out (" + ", ".join(F.KINDS) + "); shared-hw: no two "
                   "mount hosts' sets on one hardware snapshot's target; kill-map: kill -9 "
                   "only unmap and remap calls; configfs-all: no removal of everything of ours from "
                   "configfs while calls run (comma-separated)")
    p.add_argument("--build-dir", help="a build folder: finds ksso-host and ksso-iscsi-read")
    p.add_argument("--ksso-host")
    p.add_argument("--iscsi-read")
    p.add_argument("--plugin")
    p.add_argument("--tgtd", default=shutil.which("tgtd", path="/usr/sbin:/sbin:" +
                                                  os.environ.get("PATH", "")))
    p.add_argument("--tgtadm", default=shutil.which("tgtadm", path="/usr/sbin:/sbin:" +
                                                    os.environ.get("PATH", "")))
    p.add_argument("--work-dir", help="where the run's folder is made (default: the system's)")
    p.add_argument("--round-seconds", type=float, default=2.0)
    p.add_argument("--fault-probability", type=float, default=0.8,
                   help="chance of one fault in a round")
    p.add_argument("--kill-window", type=float, default=0.02,
                   help="a kill -9 lands up to this many seconds into a call")
    p.add_argument("--tgtadm-timeout-ms", type=int, default=4000)
    p.add_argument("--call-limit", type=float, default=45.0,
                   help="a call running longer has hung: a violation")
    p.add_argument("--keep", action="store_true", help="keep the run's folder")
    p.add_argument("--prove-auditor", action="store_true",
                   help="after the rounds, bind a never-granted name and unbind a granted one "
                   "by hand behind the auditor's back: exit 0 only if it sees both")
    a = p.parse_args(argv)
    if a.seed is None:
        a.seed = random.SystemRandom().randrange(1, 1 << 31)
    if a.build_dir:
        a.ksso_host = a.ksso_host or os.path.join(a.build_dir, "tools/ksso-host/ksso-host")
        a.iscsi_read = a.iscsi_read or os.path.join(a.build_dir, "tools/ksso-host/ksso-iscsi-read")
    if a.work_dir:
        a.work_dir = os.path.abspath(a.work_dir)
    a.without = {k.strip() for w in a.without for k in w.split(",") if k.strip()}
    unknown = a.without - set(F.KINDS) - EXTRA_WITHOUT
    if unknown:
        p.error(f"unknown fault {sorted(unknown)}; known: {', '.join(F.KINDS)}, "
                f"{', '.join(sorted(EXTRA_WITHOUT))}")
    needed = ("ksso_host", "iscsi_read") + (("tgtd", "tgtadm") if a.backend == "tgt" else ())
    for what in needed:
        path = getattr(a, what)
        if not path or not os.access(path, os.X_OK):
            p.error(f"--{what.replace('_', '-')}: {path} is not an executable")
    return a


def make_sets(world, ledger, shared):
    """Hardware sets (two hosts on one snapshot's target, a third with other
    data on it, one set of two snapshots), pseudo-block and developer sets."""
    def hw(name, ids, host, data):
        recs, marks = [], []
        for i in ids:
            path = os.path.join(world.data, f"{data}-{i}.img")
            mark = f"soak-data-{data}-{i}"
            if not os.path.exists(path):
                world.make_data(path, mark)
            recs.append({"uuid": f"hw-{i}", "id": i, "engineId": 0,
                         "mountHostId": W.FIRST_MOUNT_HOST + host,
                         "scsiServerHostId": W.STORAGE_HOST, "mappedDevice": path,
                         "clientInitiatorIQN": W.host_iqn(host)})
            marks.append(mark)
        return name, "hw", recs, marks, host

    def pb(name, ns, host):
        recs, marks = [], []
        for n in ns:
            path = world.make_data(os.path.join(world.data, f"pb-{n}.img"), f"soak-data-pb-{n}")
            recs.append({"uuid": f"Pseudo_Blk-{n}", "id": 100 + n, "engineId": 53,
                         "mountHostId": W.FIRST_MOUNT_HOST + host,
                         "scsiServerHostId": W.STORAGE_HOST, "mappedDevice": path,
                         "clientInitiatorIQN": W.host_iqn(host)})
            marks.append(f"soak-data-pb-{n}")
        return name, "pb", recs, marks, host

    def dev(name, ns, host):
        recs, marks = [], []
        for n in ns:
            uuid = f"devsnap-{n:04d}"
            world.make_data(os.path.join(world.devsnaps, uuid), f"soak-data-{uuid}")
            recs.append({"uuid": uuid, "id": 200 + n, "subclientId": W.DEVSNAP_SUBCLIENT,
                         "mountHostId": W.FIRST_MOUNT_HOST + host,
                         "scsiServerHostId": W.STORAGE_HOST,
                         "clientInitiatorIQN": W.host_iqn(host)})
            marks.append(f"soak-data-{uuid}")
        return name, "dev", recs, marks, host

    # Without sharing, each hardware set has a snapshot id, and so a target, of its own.
    b, c = (9001, 9001) if shared else (9011, 9021)
    specs = [hw("hw-shared-a", [9001], 0, "hw"), hw("hw-shared-b", [b], 1, "hw"),
             hw("hw-other-data", [c], 2, "hwother"), hw("hw-pair", [9002, 9003], 3, "hw"),
             pb("pb-one", [1], 1), pb("pb-pair", [2, 3], 4),
             dev("dev-one", [1], 0), dev("dev-pair", [2, 3], 2), dev("dev-three", [4], 5)]
    for name, kind, recs, marks, host in specs:
        path = os.path.join(world.sets, name + ".json")
        s = SnapSet(name, kind, path, recs, marks, host)
        W.save_set(path, {"snapshots": [dict(r) for r in recs]})
        ledger.add(s)


class Worker:
    def __init__(self, n, world, ledger, faults, figures, rng, args, violations):
        self.n = n
        self.world = world
        self.ledger = ledger
        self.faults = faults
        self.figures = figures
        self.rng = rng
        self.args = args
        self.violations = violations
        self.current = None
        self.current_op = None
        self.killed_by_us = None

    def choose(self, s):
        if not unmap_relevant(s, W.load_set(s.path)):
            # Killed or failed before any target name reached the file: the
            # host has nothing to unmap.
            s.mapped = False
            return "map"
        if s.mapped or any(t.kind != "lost" for t in s.tolerances):
            if s.kind == "dev" and s.grants and not s.uncertain() and self.rng.random() < 0.4:
                return "remap"
            return "unmap"
        return "map"

    def prepare(self, s, op):
        data = W.load_set(s.path)
        if op == "map":
            data = {"snapshots": [dict(r) for r in s.template]}
            for r in data["snapshots"]:
                r["mountHostId"] = W.FIRST_MOUNT_HOST + s.host
                r["clientInitiatorIQN"] = W.host_iqn(s.host)
        elif op == "remap":
            j = self.rng.choice([k for k in range(HOSTS) if k != s.host])
            for r in data["snapshots"]:
                r["mountHostId"] = W.FIRST_MOUNT_HOST + j
                r["clientInitiatorIQN"] = W.host_iqn(j)
        W.save_set(s.path, data)
        return data

    def call(self, s, op):
        before = self.prepare(s, op)
        with self.ledger.lock:
            # Before the call starts: the readers meanwhile may see its grants.
            self.ledger.note_intent(s, op, before)
        start = W.now()
        proc, out = self.world.start_call("map" if op == "remap" else op, s.path,
                                          remap=(op == "remap"))
        self.current_op = op
        self.current = proc
        finished = W.wait_limited(proc, self.args.call_limit)
        if not finished:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            self.violations.append(f"worker {self.n}: ksso-host {op} of {s.name} hung past "
                                   f"{self.args.call_limit:.0f} s (output {out})")
        end = W.now()
        self.current = None
        killed = self.killed_by_us is proc
        self.killed_by_us = None
        with open(out, errors="replace") as f:
            output = f.read()
        answered = " answered " in output and "host: ksso_" in output
        try:
            after = W.load_set(s.path)
        except (OSError, ValueError) as e:
            after = None
            if not killed:
                self.violations.append(f"{s.name}: the set file is unreadable after a call "
                                       f"that was not killed: {e} (output {out})")
        if proc.returncode < 0 and not killed and finished:
            self.violations.append(f"worker {self.n}: ksso-host {op} of {s.name} died of signal "
                                   f"{-proc.returncode} (output {out})")
        with self.ledger.lock:
            outcome = self.ledger.record_answer(s, op, before, after, proc.returncode, answered,
                                                output, start, end, killed)
        self.figures.record(op, s.kind, outcome, end - start, self.faults.overlapped(start, end))

    def run_round(self, deadline):
        for _ in range(MAX_OPS_PER_ROUND):
            if W.now() >= deadline or self.violations or STOPPING.is_set():
                return
            s = self.ledger.take_idle(self.rng)
            if s is None:
                time.sleep(0.005)
                continue
            try:
                self.call(s, self.choose(s))
            finally:
                self.ledger.release([s])


def reader_round(world, ledger, auditor, figures, rng, deadline, names, violations):
    """Initiators logging in and reading while the calls run: the granted
    names, the revoked ones and those never granted; a read of our data by a
    name never granted anything is a violation at once."""
    for _ in range(MAX_READS_PER_ROUND):
        if W.now() >= deadline or STOPPING.is_set():
            return
        with ledger.lock:
            cells = [(g[0], g[1]) for s in ledger.sets for g in s.grants]
        if not cells or world.tgtd.stopped:
            time.sleep(0.01)
            continue
        target, lun = rng.choice(cells)
        name = rng.choice(names)
        v = auditor.reader_check(name, target, lun)
        figures.reads_during += 1
        if v:
            violations.append(v)


def final_settle(ledger, workers, faults, violations):
    """Faults over: the hand-added LUN is taken away by hand, and every set
    is unmapped (a few tries: the first calls after the faults may still
    meet what they left)."""
    faults.undo_hand_lun()
    w = workers[0]

    def open_sets():
        # A set whose file names no target has nothing to unmap; the final
        # audit judges what such a set's calls may have left.
        return [s for s in ledger.sets if unmap_relevant(s, W.load_set(s.path)) and
                (s.mapped or any(t.kind != "lost" for t in s.tolerances))]

    # Passes over every set: a hardware target shared with another host's
    # set goes only with the last of them.
    for _ in range(4):
        for s in open_sets():
            w.call(s, "unmap")
    for s in open_sets():
        violations.append(f"{s.name}: four unmaps after the faults settled did not all "
                          "succeed")


def prove_auditor(world, ledger, auditor):
    """Changes made behind the auditor's back must be seen: a never-granted
    name bound by hand, and a granted name unbound by hand. Answers what the
    auditor missed (empty: it saw both)."""
    shown = world.tgtd.show()
    grants = [(s, g) for s in ledger.sets if not s.uncertain() for g in s.grants
              if g[0] in shown]
    if not grants:
        return ["no grant to try the auditor on: run longer"]
    s, (target, lun, name, marker) = grants[0]
    if world.args.backend == "lio":
        return prove_auditor_lio(world, auditor, target, lun, name, marker)
    tid = str(shown[target]["tid"])
    missed = []
    for step, expect in ((["--op", "bind", "--mode", "target", "--tid", tid, "-Q",
                           NEVER_GRANTED[0]], f"{NEVER_GRANTED[0]} read {marker}"),
                         (["--op", "unbind", "--mode", "target", "--tid", tid, "-Q", name],
                          f"{name} was granted {target} LUN {lun}")):
        r = world.tgtd.tgtadm(["--lld", "iscsi"] + step)
        if r is None or r.returncode != 0:
            return [f"tgtadm {' '.join(step)}: {r.stderr if r else 'no answer'}"]
        found = auditor.audit()
        print(f"soak: after tgtadm {' '.join(step[:6])}: the auditor found {found}", flush=True)
        if not any(expect in v for v in found):
            missed.append(f"the auditor did not see: tgtadm {' '.join(step)}")
    return missed


def prove_auditor_lio(world, auditor, target, lun, name, marker):
    missed = []
    lio = world.tgtd
    for what, step, expect in (
            (f"LUN {lun} mapped by hand for {NEVER_GRANTED[0]}",
             lambda: lio.map_by_hand(target, NEVER_GRANTED[0], lun),
             f"{NEVER_GRANTED[0]} read {marker}"),
            (f"LUN {lun} unmapped by hand for {name}",
             lambda: lio.unmap_by_hand(target, name, lun),
             f"{name} was granted {target} LUN {lun}")):
        try:
            step()
        except OSError as e:
            return [f"{what}: {e}"]
        found = auditor.audit()
        print(f"soak: after {what}: the auditor found {found}", flush=True)
        if not any(expect in v for v in found):
            missed.append(f"the auditor did not see: {what}")
    return missed


STOPPING = threading.Event()


def _terminated(signum, frame):
    # ctest's time limit and Ctrl-C: the rounds end, tgtd is stopped and the
    # state directory's file system unmounted on the way out.
    STOPPING.set()
    raise SystemExit(128 + signum)


def main(argv):
    args = parse_args(argv)
    signal.signal(signal.SIGTERM, _terminated)
    signal.signal(signal.SIGINT, _terminated)
    rng = random.Random(args.seed)
    print(f"soak: seed {args.seed} (replay with --seed {args.seed}), {args.seconds:.0f} s, "
          f"{args.workers} workers", flush=True)
    logs = []

    def log(text):
        logs.append(f"{time.strftime('%H:%M:%S')} {text}")

    if args.backend == "lio":
        tgtd = Lio(args.configfs)
        rng.random()  # the same choices as on tgt from here on
    else:
        tgtd = Tgtd(args.tgtd, args.tgtadm, "/dev/null", random.Random(rng.random()))
    world = None
    violations = []
    keep = args.keep
    try:
        tgtd.start()
        world = W.World(args, tgtd, log)
        if args.backend == "tgt":
            tgtd.log_path = os.path.join(world.root, "tgtd.log")
        kinds = [k for k in F.BACKEND_KINDS[args.backend] if k not in args.without]
        if not world.mount_state_fs() and "disk" in kinds:
            kinds.remove("disk")
            print("soak: not root, or no tmpfs: the full-disk fault is left out", flush=True)
        world.make_state_dir()
        world.write_config(HOSTS)
        ledger = Ledger()
        make_sets(world, ledger, "shared-hw" not in args.without)
        faults = F.Faults(world, ledger, random.Random(rng.random()), kinds, log,
                          kill_maps="kill-map" not in args.without,
                          configfs_all="configfs-all" not in args.without)
        figures = Figures()
        names = [W.host_iqn(k) for k in range(HOSTS)] + NEVER_GRANTED + \
            [F.HAND_BIND_NAME, F.FOREIGN_INITIATOR]
        auditor = Auditor(world, ledger, faults, names, log)
        workers = [Worker(i, world, ledger, faults, figures, random.Random(rng.random()), args,
                          violations) for i in range(args.workers)]
        print("soak: faults " + (", ".join(kinds) or "none") +
              (f"; left out: {', '.join(sorted(args.without))}" if args.without else ""),
              flush=True)
        end = W.now() + args.seconds
        log("rounds begin")
        rounds = 0
        while W.now() < end and not violations:
            rounds += 1
            length = min(rng.uniform(0.5, 2) * args.round_seconds, max(0.2, end - W.now()))
            deadline = W.now() + length
            threads = [threading.Thread(target=w.run_round, args=(deadline,)) for w in workers]
            threads.append(threading.Thread(
                target=faults.run_round, args=(workers, length, args.fault_probability)))
            threads.append(threading.Thread(
                target=reader_round, args=(world, ledger, auditor, figures,
                                           random.Random(rng.random()), deadline, names,
                                           violations)))
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            log(f"round {rounds}: {length:.1f} s planned, {W.now() - deadline + length:.1f} s")
            if violations:
                break
            t0 = W.now()
            violations += auditor.audit()
            log(f"audit {auditor.audits}: {W.now() - t0:.1f} s")
        if args.prove_auditor:
            if violations:
                for v in violations:
                    print("VIOLATION: " + v, flush=True)
                print("soak: the rounds already found violations; the auditor is not tried")
                keep = True
                return 1
            missed = prove_auditor(world, ledger, auditor)
            for m in missed:
                print("MISSED: " + m, flush=True)
            return 1 if missed else 0
        if not violations:
            final_settle(ledger, workers, faults, violations)
        if not violations:
            violations += auditor.audit(final=True)
        if not violations:
            r = world.list_call()
            if r is None or r.returncode != 0:
                violations.append("ksso-host list after the faults settled: " +
                                  ("no answer in 60 s" if r is None else
                                   f"exit {r.returncode}\n{r.stdout}{r.stderr}"))
        lost = sum(1 for s in ledger.sets for t in s.tolerances if t.kind == "lost")
        header = (f"soak: seed {args.seed}, {args.seconds:.0f} s, {args.workers} workers, "
                  f"{rounds} rounds; exports whose answer died with a killed host: {lost}")
        print(figures.report(header, faults, auditor, violations), flush=True)
        for v in violations:
            print("VIOLATION: " + v, flush=True)
        if violations:
            keep = True
        return 1 if violations else 0
    except TgtdError as e:
        print(f"soak: {e}", file=sys.stderr)
        return 2
    finally:
        STOPPING.set()
        for t in threading.enumerate():
            if t is not threading.main_thread():
                t.join(timeout=60)
        tgtd.kill()
        if world is not None:
            if logs:
                with open(os.path.join(world.root, "soak.log"), "w") as f:
                    f.write("\n".join(logs) + "\n")
            world.unmount_state_fs()
            if keep:
                print(f"soak: the run's folder is kept: {world.root} (seed {args.seed})")
            elif not world.mounted:
                shutil.rmtree(world.root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
