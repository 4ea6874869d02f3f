"""A private tgtd on 127.0.0.1, its tgtadm, and a parser of its full listing.

It is started on a free portal port and a control port without socket files,
counts as up once the control socket answers with its own portal and the
portal accepts connections, and is stopped by its PID with SIGKILL (tgtd
ignores SIGTERM). A restart keeps both ports, as tgt's service would."""

import os
import signal
import socket
import subprocess
import time

SOCKET_DIR = "/var/run/tgtd"


def _port_free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


class TgtdError(Exception):
    pass


class Tgtd:
    def __init__(self, tgtd_bin, tgtadm_bin, log_path, rng):
        self.tgtd_bin = tgtd_bin
        self.tgtadm_bin = tgtadm_bin
        self.log_path = log_path
        self.rng = rng
        self.proc = None
        self.port = None
        self.ctl = None
        self.stopped = False  # SIGSTOP sent, no SIGCONT yet

    # Ports -----------------------------------------------------------------
    def start(self):
        problem = "no attempt was made"
        for _ in range(8):
            port = self.rng.randrange(32768, 60000)
            ctl = self.rng.randrange(1, 32768)
            if not _port_free(port):
                continue
            if os.path.exists(f"{SOCKET_DIR}/socket.{ctl}") or os.path.exists(
                    f"{SOCKET_DIR}/socket.{ctl}.lock"):
                continue
            self.port, self.ctl = port, ctl
            ok, problem = self._launch(deadline=10.0)
            if ok:
                return
        raise TgtdError("could not start a private tgtd: " + problem)

    def _launch(self, deadline):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            [self.tgtd_bin, "-f", "--iscsi", f"portal=127.0.0.1:{self.port}",
             "--control-port", str(self.ctl), "--nr_iothreads", "1"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.stopped = False
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                self.proc = None
                return False, f"tgtd exited at once on 127.0.0.1:{self.port}"
            r = self.tgtadm(["--lld", "iscsi", "--op", "show", "--mode", "portal"], timeout=2)
            if r is not None and r.returncode == 0:
                if f"Portal: 127.0.0.1:{self.port}," not in r.stdout:
                    self.kill()
                    return False, f"control port {self.ctl} answers without our portal"
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                        return True, ""
                except OSError:
                    pass
            time.sleep(0.02)
        self.kill()
        return False, "tgtd did not answer within %.0f s" % deadline

    def restart(self):
        """kill -9 and start again on the same ports, as its service would."""
        self.kill(remove_sockets=False)
        end = time.monotonic() + 20
        while True:
            ok, problem = self._launch(deadline=10.0)
            if ok:
                return
            if time.monotonic() > end:
                raise TgtdError("tgtd did not come back on its ports: " + problem)
            time.sleep(0.2)

    def pause(self):
        if self.proc is not None:
            os.kill(self.proc.pid, signal.SIGSTOP)
            self.stopped = True

    def resume(self):
        if self.proc is not None and self.stopped:
            os.kill(self.proc.pid, signal.SIGCONT)
        self.stopped = False

    def kill(self, remove_sockets=True):
        if self.proc is None:
            return
        try:
            os.kill(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc = None
        self.stopped = False
        if remove_sockets and self.ctl is not None:
            for f in (f"{SOCKET_DIR}/socket.{self.ctl}", f"{SOCKET_DIR}/socket.{self.ctl}.lock"):
                try:
                    os.unlink(f)
                except FileNotFoundError:
                    pass

    # Control ---------------------------------------------------------------
    def tgtadm(self, args, timeout=10):
        """tgtadm's answer, or None when it did not end in time."""
        try:
            return subprocess.run([self.tgtadm_bin, "-C", str(self.ctl)] + args,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def show(self):
        r = self.tgtadm(["--lld", "iscsi", "--op", "show", "--mode", "target"], timeout=20)
        if r is None or r.returncode != 0:
            raise TgtdError("tgtd's listing failed: " +
                            ("no answer in 20 s" if r is None else r.stderr.strip()))
        return parse_show(r.stdout)


def parse_show(text):
    """{name: {"tid": N, "luns": {L: path}, "acl": [..], "nexus": [initiators]}}."""
    targets = {}
    cur = None
    section = None
    lun = None
    for line in text.splitlines():
        indent = len(line) - len(line.lstrip(" "))
        s = line.strip()
        if indent == 0 and s.startswith("Target "):
            head, _, name = s.partition(": ")
            cur = {"tid": int(head.split()[1]), "luns": {}, "acl": [], "nexus": []}
            targets[name] = cur
            section = lun = None
        elif cur is None:
            continue
        elif indent == 4:
            section = s.rstrip(":")
            lun = None
        elif section == "LUN information" and indent == 8 and s.startswith("LUN: "):
            lun = int(s[5:])
            cur["luns"][lun] = ""
        elif section == "LUN information" and indent == 12 and lun is not None and \
                s.startswith("Backing store path: "):
            cur["luns"][lun] = s[len("Backing store path: "):]
        elif section == "ACL information" and indent == 8:
            cur["acl"].append(s)
        elif section == "I_T nexus information" and s.startswith("Initiator: "):
            cur["nexus"].append(s[len("Initiator: "):].split(" alias:")[0])
    return targets
