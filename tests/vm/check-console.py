#!/usr/bin/env python3
"""Checks what the mount-host guest reported on its serial console."""
import hashlib
import json
import re
import sys

console_path, run_dir = sys.argv[1], sys.argv[2]
text = open(console_path, encoding="utf-8", errors="replace").read().replace("\r", "")

def section(name):
    m = re.search(r"^@@BEGIN %s\n(.*?)^@@END %s$" % (name, name), text, re.S | re.M)
    return m.group(1) if m else None

def value(tag, key):
    m = re.search(r"^@@%s %s (\S+)$" % (tag, re.escape(key)), text, re.M)
    return m.group(1) if m else None

def records(name):
    body = section(name)
    try:
        return json.loads(body)["snapshots"]
    except (TypeError, ValueError, KeyError):
        return None

passed, failed = 0, 0
def check(ok, what):
    global passed, failed
    print(("PASS: " if ok else "FAIL: ") + what)
    if ok:
        passed += 1
    else:
        failed += 1

def first_sector(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read(512)).hexdigest()

check("@@DONE" in text, "the guest ran to the end")

mapped = records("map-file") or []
check(value("RC", "map") == "0", "mount-host map answers 0")
check(len(mapped) == 2 and all(r.get("status") == 12 for r in mapped),
      "every record has status 12 after the map")
devices = [r.get("mappedDevice", "") for r in mapped]
check(len(devices) == 2 and all(re.fullmatch(r"/dev/sd[a-z]+", d) for d in devices)
      and len(set(devices)) == 2, "every record has its own block device: %s" % devices)
for i, r in enumerate(mapped, start=1):
    dev = r.get("mappedDevice", "")
    check(value("SECTOR", dev) == first_sector("%s/snap%d.img" % (run_dir, i)),
          "the first sector read through %s is snapshot %d's" % (dev, i))

released = records("unmap-file") or []
check(value("RC", "unmap") == "0", "mount-host unmap answers 0")
check(len(released) == 2 and all(r.get("status") == 18 for r in released),
      "every record has status 18 after the unmap")
check(value("RC", "sessions") == "21", "no iSCSI session is left in the guest")
nodes = re.search(r"^@@NODES (\d+)$", text, re.M)
# The CHAP and proof targets' records are checked in their scenarios: the
# count leaves them out.
check(nodes is not None and nodes.group(1) == "0"
      and (value("RC", "nodes") == "21" or value("LISTED", "nodes") == "0"),
      "no node record is left in the guest")

refused = records("refused-file") or []
log = section("refused-log") or ""
target = (refused[0].get("metadata", {}).get("SM_MDT_SCSI_TARGET_IQN", "?") if refused else "?")
check(value("RC", "refused") == "1", "the map granted to another initiator answers 1")
check(len(refused) == 1 and refused[0].get("status") == 13, "the refused record keeps status 13")
check("Failed to log in to iSCSI Target[%s]." % target in log, "the login failure is reported")
check("Failed to discover mapped devices." in log, "the discovery failure is reported")
seconds = value("SECONDS", "refused")
check(seconds is not None and int(seconds) < 30, "a refused login does not wait (%s s)" % seconds)

# CHAP: refused without an account and with a wrong secret, granted with the
# right (mutual) accounts; no secret anywhere on the console, which also
# carries the plug-in's own log.
def ini_value(name, key):
    m = re.search(r"^%s = (\S+)$" % key, open("%s/%s" % (run_dir, name)).read(), re.M)
    return m.group(1)

plugin_log = section("plugin-log") or ""
chap_target = "?"
for attempt, advice in (("none", "gives this host's initiator name no account"),
                        ("wrong", "the target refused the CHAP login")):
    recs = records("chap-%s-file" % attempt) or []
    if recs:
        chap_target = recs[0].get("metadata", {}).get("SM_MDT_SCSI_TARGET_IQN", "?")
    log = section("chap-%s-log" % attempt) or ""
    check(value("RC", "chap-" + attempt) == "1" and len(recs) == 1
          and recs[0].get("status") == 13, "CHAP %s: the map is refused" % attempt)
    check("Failed to log in to iSCSI Target[%s]." % chap_target in log,
          "CHAP %s: the login failure is reported" % attempt)
    seconds = value("SECONDS", "chap-" + attempt)
    check(seconds is not None and int(seconds) < 30,
          "CHAP %s: the refusal does not wait (%s s)" % (attempt, seconds))
    check(advice in plugin_log, "CHAP %s: the plug-in's log says why" % attempt)
right = records("chap-right-file") or []
check(value("RC", "chap-right") == "0" and len(right) == 1 and right[0].get("status") == 12,
      "CHAP with the right mutual accounts: the map answers 0")
check(value("SECTOR", "chap") == first_sector("%s/snap4.img" % run_dir),
      "CHAP: the first sector read is snapshot 4's")
check(value("RC", "chap-unmap") == "0" and value("LISTED", "chap-nodes") == "0",
      "CHAP: the unmap answers 0 and removes the target's node record")
check("********" in plugin_log and "node.session.auth.password" in plugin_log,
      "the plug-in's log shows the iscsiadm run that set the account, redacted")
secrets = {ini_value(f, k) for f in ("chap-right.ini", "chap-wrong.ini")
           for k in ("secret", "target_secret")}
check(len(secrets) == 3 and not any(s in text for s in secrets),
      "no CHAP secret on the guest's console or in the plug-in's log")

# The proof scenarios: only the recorded disk is handed, and a release never
# takes a disk from under its user nor reports a failed log-off as done.
proof_log = section("proofs-plugin-log") or ""

def record(name):
    recs = records(name + "-file") or []
    return recs[0] if len(recs) == 1 else {}

def proof_target(n):
    return json.load(open("%s/p%d.json" % (run_dir, n)))["snapshots"][0]["metadata"][
        "SM_MDT_SCSI_TARGET_IQN"]

def mapped(name, image, what):
    check(value("RC", name) == "0" and record(name).get("status") == 12,
          "%s: the map answers 0 with status 12" % what)
    check(value("SECTOR", name) == first_sector("%s/%s" % (run_dir, image)),
          "%s: the disk handed is %s's" % (what, image))

def released(name, what):
    check(value("RC", name) == "0" and record(name).get("status") == 18,
          "%s: the unmap answers 0 with status 18" % what)

def lookups(name, target):
    return (section(name + "-log") or "").count(
        "Failed to get physical device for iSCSI target[%s]." % target)

mapped("other-host", "proof9201.img",
       "a second storage host with a target of the same name and an older session")
released("other-host-unmap", "a second storage host")
check(value("COUNT", "other-host-session") == "1",
      "the other storage host's session outlives our release")
check(value("STATE", "other-host") == "FAILED", "the other storage host's session is in recovery "
      "(%s)" % value("STATE", "other-host"))
mapped("recovery", "proof9201.img", "a session in recovery of the same target name")
released("recovery-unmap", "a session in recovery")

mapped("iface", "proof9206.img", "another tool's iface logged in to the target")
released("iface-unmap", "another tool's iface")
check(value("COUNT", "iface-session") == "1", "another tool's session outlives our release")
check(value("COUNT", "iface-record") not in (None, "0"),
      "another tool's node record outlives our release")

t = proof_target(9202)
serial = json.load(open("%s/p9202.json" % run_dir))["snapshots"][0]["metadata"][
    "SM_MDT_SCSI_LUN_PROP"].split("|")[1]
check(value("RC", "wrong-lun") == "1" and record("wrong-lun").get("status") == 13,
      "another LUN of another serial at the recorded target: the map answers 1 with status 13")
check(lookups("wrong-lun", t) == 5
      and "Failed to find physical device for target[%s]." % t in (section("wrong-lun-log") or ""),
      "another LUN: five lookups, then the failure (%d)" % lookups("wrong-lun", t))
check(("found LUN 5 serial WRONG-SERIAL-5 at 10.0.2.100:3260, the record names LUN 1 serial %s"
       % serial) in proof_log, "another LUN: the platform log says what was found instead")
seconds = value("SECONDS", "wrong-lun")
check(seconds is not None and int(seconds) < 60,
      "another LUN: the shortened waits keep it short (%s s)" % seconds)
released("wrong-lun-unmap", "another LUN")
mapped("two-tagged", "right9203.img", "two LUNs tagged for this initiator")
released("two-tagged-unmap", "two LUNs tagged for this initiator")
check(value("SETTING", "hand-made") == "77",
      "another tool's record of our portal, made by hand, outlives our release with its own "
      "setting (%s)" % value("SETTING", "hand-made"))
check(("The node record of target %s for portal 10.0.2.100:3260 (iface default, no portal group "
       "tag, static) stays" % proof_target(9203)) in proof_log,
      "another tool's record made by hand: the platform log names it")

t = proof_target(9204)
mapped("mounted", "proof9204.img", "a disk to be mounted")
check(value("RC", "mount") == "0", "the guest mounts the disk's file system")
check(record("mounted-unmap").get("status") == 19,
      "a mounted disk: its record keeps status 19 (%s)" % record("mounted-unmap").get("status"))
check((section("mounted-unmap-log") or "").count(
    "Failed to log off from iSCSI target[%s]." % t) == 5, "a mounted disk: five log-off attempts")
check("refused, nothing was logged out: /dev/" in proof_log
      and "is mounted at /mnt/restore" in proof_log, "a mounted disk: the platform log says why")
check(value("SECTOR", "mounted-after") == first_sector("%s/proof9204.img" % run_dir),
      "a mounted disk: still readable after the refused release")
released("unmounted-unmap", "the disk unmounted")
check(value("COUNT", "mounted-session") == "0", "the disk unmounted: its session is gone")

t = proof_target(9205)
mapped("daemon", "proof9205.img", "a disk whose iscsid is then stopped")
check(record("daemon-unmap").get("status") == 19,
      "iscsid stopped: the failed release keeps status 19 (%s)"
      % record("daemon-unmap").get("status"))
check("failed: the logout of session" in proof_log
      and "can not connect to iSCSI daemon (111)" in proof_log,
      "iscsid stopped: the platform log gives iscsiadm's own cause")
check(value("RC", "daemon-down-map") == "1" and record("daemon-down-map").get("status") == 13,
      "iscsid stopped: a map fails")
check(re.search(r"error .*Discovery on 10\.0\.2\.100:3260 failed: iscsiadm exited with \d+ "
                r"\([^)]*can not connect to iSCSI daemon \(111\)", proof_log) is not None,
      "iscsid stopped: the discovery failure gives iscsiadm's own cause, at error")
released("daemon-back-unmap", "iscsid started again")
check(value("COUNT", "daemon-session") == "0", "iscsid started again: the session is gone")

print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
