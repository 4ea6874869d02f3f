"""Everything around the plug-in on one storage host: the run's folders, the
plug-in's configuration, the snapshots' data (each first block names its
snapshot), the state directory on a small file system of its own, ksso-host
run on a snapshot-set file, and libiscsi reading block 0 as a given name."""

import collections
import json
import os
import subprocess
import tempfile
import time

STORAGE_HOST = 3
DEVSNAP_SUBCLIENT = 12
FIRST_MOUNT_HOST = 20
NAME_BASE = "iqn.2027-01.org.soak:"
# The plug-in's own target names begin with this.
OUR_PREFIX = "iqn.2026-12.com.example.scsiserver:"
# And its storage objects on the kernel's target.
LIO_OBJECT_PREFIX = "ksso-"
STATE_FS_BYTES = 4 << 20
# Call outputs kept: the latest ones, which a violation's history needs.
KEPT_CALL_LOGS = 5000


def host_iqn(k):
    return f"{NAME_BASE}host-{k}"


class World:
    def __init__(self, args, tgtd, log):
        self.args = args
        self.tgtd = tgtd
        self.log = log
        self.root = tempfile.mkdtemp(prefix="ksso-soak-", dir=args.work_dir)
        os.chmod(self.root, 0o755)
        self.config = os.path.join(self.root, "config")
        self.data = os.path.join(self.root, "data")
        self.devsnaps = os.path.join(self.root, "devsnaps")
        self.sets = os.path.join(self.root, "sets")
        self.logs = os.path.join(self.root, "calls")
        self.statefs = os.path.join(self.root, "statefs")
        self.state = os.path.join(self.statefs, "ksso")
        for d in (self.config, self.data, self.devsnaps, self.sets, self.logs, self.statefs):
            os.mkdir(d, 0o755)
        self.mounted = False
        self.call_seq = 0
        self.call_logs = collections.deque()

    # The state directory on a tmpfs of its own, so that it can be filled.
    def mount_state_fs(self):
        if os.geteuid() != 0:
            return False
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={STATE_FS_BYTES},mode=0700",
                            "ksso-soak", self.statefs], capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            self.log(f"cannot mount a tmpfs for the state directory: {r.stderr.strip()}")
            return False
        self.mounted = True
        return True

    def make_state_dir(self):
        os.makedirs(self.state, 0o700, exist_ok=True)
        os.chmod(self.statefs, 0o700)
        os.chmod(self.state, 0o700)

    def unmount_state_fs(self):
        # A ksso-host that was killed may still be going away: a few tries.
        for _ in range(20):
            if not self.mounted:
                return
            r = subprocess.run(["umount", self.statefs], capture_output=True, text=True,
                               timeout=30)
            if r.returncode == 0:
                self.mounted = False
                return
            self.log(f"umount {self.statefs}: {r.stderr.strip()}")
            time.sleep(0.5)
        print(f"soak: could not unmount {self.statefs}; unmount it by hand", flush=True)

    def write_config(self, hosts):
        if self.args.backend == "lio":
            service = "sBackend = lio\n"
        else:
            service = (f"sTgtadm = {self.tgtd.tgtadm_bin}\n"
                       f"nTgtControlPort = {self.tgtd.ctl}\n"
                       "sTgtdCommand =\n"
                       f"nTgtadmTimeoutMs = {self.args.tgtadm_timeout_ms}\n")
        with open(os.path.join(self.config, "registry.ini"), "w") as f:
            f.write("[ScsiTarget]\n" + service +
                    f"sDevSnapDir = {self.devsnaps}\n"
                    f"sStateDir = {self.state}\n")
        with open(os.path.join(self.config, "clients.ini"), "w") as f:
            f.write(f"[client {STORAGE_HOST}]\nhostname = 127.0.0.1\n"
                    f"iscsi_port = {self.tgtd.port}\n")
            for k in range(hosts):
                f.write(f"[client {FIRST_MOUNT_HOST + k}]\nhostname = 127.0.0.1\n"
                        f"devsnap_initiator_iqn = {host_iqn(k)}\n")
            f.write(f"[subclient {DEVSNAP_SUBCLIENT}]\ndevsnap = 1\n")

    def make_data(self, path, marker, size=1 << 20):
        block = marker.encode().ljust(512, b"\0")
        with open(path, "wb") as f:
            f.write(block)
            f.truncate(size)
        return path

    # ksso-host ---------------------------------------------------------------
    def start_call(self, op, set_file, remap=False):
        """Starts ksso-host; answers (Popen, path of its output)."""
        self.call_seq += 1
        out = os.path.join(self.logs, f"{self.call_seq:06d}-{op}-{os.path.basename(set_file)}.log")
        argv = [self.args.ksso_host, "map" if remap else op, "--snapshots", set_file, "--target-side"]
        if remap:
            argv.append("--remap")
        if self.args.plugin:
            argv += ["--plugin", self.args.plugin]
        env = dict(os.environ, KSSO_CONFIG_DIR=self.config)
        self.call_logs.append(out)
        while len(self.call_logs) > KEPT_CALL_LOGS:
            try:
                os.unlink(self.call_logs.popleft())
            except FileNotFoundError:
                pass
        fh = open(out, "wb")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=fh, stderr=subprocess.STDOUT,
                             env=env, start_new_session=True)
        fh.close()
        return p, out

    def list_call(self):
        env = dict(os.environ, KSSO_CONFIG_DIR=self.config)
        argv = [self.args.ksso_host, "list"]
        try:
            return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  env=env, timeout=60)
        except subprocess.TimeoutExpired:
            return None

    # libiscsi ------------------------------------------------------------------
    def read_block0(self, initiator, target, lun, limit=20):
        """("read", text) / ("refused", why) / ("hung", "")."""
        url = f"iscsi://127.0.0.1:{self.tgtd.port}/{target}/{lun}"
        # Login status 0x0301 (769), "service unavailable", is temporary by the
        # iSCSI standard, and an initiator tries again: a few tries, so that a
        # target that keeps answering it is still judged refused.
        for attempt in range(3):
            try:
                r = subprocess.run([self.args.iscsi_read, "-i", initiator, url],
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=limit)
            except subprocess.TimeoutExpired:
                return "hung", ""
            if r.returncode in (0, 1) or "(769)" not in r.stderr:
                break
            time.sleep(0.2)
        if r.returncode in (0, 1):
            line = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
            at = line.rfind(': "')
            return "read", (line[at + 3:-1] if at >= 0 and line.endswith('"') else line)
        return "refused", r.stderr.strip()


def load_set(path):
    with open(path) as f:
        return json.load(f)


def save_set(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


def wait_limited(proc, limit):
    """Waits up to `limit` seconds; answers False when the process is still running."""
    try:
        proc.wait(timeout=limit)
        return True
    except subprocess.TimeoutExpired:
        return False


def now():
    return time.monotonic()
