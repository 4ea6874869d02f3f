#!/usr/bin/env python3
"""Checks what the guest of lio-test.sh reported on its serial console, and
writes its timings of map plus unmap per snapshot to BENCH_FILE."""
import re
import sys

console_path, bench_path = sys.argv[1], sys.argv[2]
text = open(console_path, encoding="utf-8", errors="replace").read().replace("\r", "")

def value(tag, key):
    m = re.search(r"^@@%s %s (.*)$" % (tag, re.escape(key)), text, re.M)
    return m.group(1).strip() if m else None

passed, failed = 0, 0
def check(ok, what):
    global passed, failed
    print(("PASS: " if ok else "FAIL: ") + what)
    if ok:
        passed += 1
    else:
        failed += 1

check("@@DONE" in text, "the guest ran to the end")
check(value("MODULES", "before") == "0", "no target module was loaded before the first request")
check(value("MODULES", "after") == "4", "the backend loaded the four target modules")
check("@@CONFIGFS mounted" in text, "the backend mounted configfs")
for tag in ("map-a", "map-b", "map-dev", "remap", "map-b-again", "map-b-open", "map-b-served",
            "map-g", "map-h", "unmap-h",
            "restore",
            "unmap-own", "unmap-b", "unmap-dev"):
    check(value("RC", tag) == "0", "target-side %s answers 0" % tag)
# An unmap that leaves another host's LUN in the shared target revokes and
# deletes its own LUN; the target stays for the other host's grant, and this
# host's unmap is done (its record ends at SnapUnmapped, ksso-host exits 0).
for tag in ("unmap-a", "unmap-g"):
    check(value("RC", tag) == "0",
          "target-side %s keeps the shared target for the other host" % tag)
check(value("ATTRIB", "generate_node_acls") == "0", "generated ACLs are off")
check(value("ATTRIB", "enable") == "1", "the portal group is enabled")
check(value("ATTRIB", "chap-authentication") == "1",
      "a CHAP grant makes the portal group demand authentication")
check(value("ATTRIB", "chap-userid") == "lio-h", "the ACL carries the initiator's CHAP user")
check("@@SECRET none" in text,
      "the secret is in no log or record of the guest")
check(value("UNPRIV", "uid") == "65534" and value("UNPRIV", "plain") == "1",
      "an unprivileged user in the guest reads the portal group's plain attributes")
check(value("UNPRIV", "password") == "refused",
      "but not the CHAP secret from configfs (its mode shows %s)" % value("UNPRIV", "mode"))
check(value("LIST", "before") == "rc 0 backend 1 missing 0",
      "ksso-host list reads the kernel's target and finds it consistent")
check(value("LIST", "removed") == "rc 1 backend 1 missing 1",
      "after a LUN and its mapping were removed by hand it names the missing LUN")
check(value("LIST", "repaired") == "rc 0 backend 1 missing 0",
      "after the repeated map it is consistent again")
for step in ("mapped", "remapped", "unmapped", "repaired", "opened", "closed", "unserved",
             "served", "chap", "restored", "cleaned"):
    check(value("GATE", step) == "go", "this machine checked step %s" % step)

check(value("RC", "open-login") == "0" and value("RC", "open-read") == "0",
      "with every initiator admitted by hand the guest's initiator, granted nothing there, "
      "logged in and read")
check(value("ATTRIB", "cache_dynamic_acls-open") == "1",
      "the kernel switched its cache of generated ACLs on with that")
check(value("ATTRIB", "generate_node_acls-after") == "0", "the next request switched it back")
check(value("SESSIONS", "open-after") not in (None, "", "LOGGED_IN"),
      "and ended that session (%s)" % value("SESSIONS", "open-after"))
check(value("RC", "open-read-after") not in (None, "0"), "whose device reads nothing any more")
check(value("RC", "open-login-after") not in (None, "0"), "and whose new login is refused")
check(value("LIST", "unserved") == "rc 1 portal 1 disabled 1",
      "ksso-host list names the portal removed and the group disabled by hand")
check(value("ATTRIB", "served") == "portal 1",
      "the next request made the portal again and enabled the group")
check(value("LIST", "served") == "rc 0 backend 1 missing 0", "after which list is consistent")

check(value("RC", "g-login") == "0", "the guest's initiator logged in to the shared target")
check(value("DISK", "g") not in (None, "none"), "and its disk appeared")
check(value("SESSIONS", "acl") == "1" and value("SESSIONS", "state") == "LOGGED_IN",
      "the target shows its session in the initiator's ACL")
check(value("ACL", "g") == "gone", "unmapping its last LUN there removed its ACL")
check(value("SESSIONS", "state-after") not in (None, "", "LOGGED_IN"),
      "and ended its session (%s)" % value("SESSIONS", "state-after"))
check(value("RC", "g-read-after") not in (None, "0"), "its device reads nothing any more")
check(value("MODULES", "lost") == "0", "the configuration and the modules were gone")

check(value("RC", "own-mount") == "0", "the guest's own mount-host map answers 0")
dev = value("DEVICE", "own") or ""
check(re.fullmatch(r"/dev/sd[a-z]+", dev) is not None, "it found a block device (%s)" % dev)
check(value("SECTOR", "own") is not None and value("SECTOR", "own") == value("SECTOR", "file"),
      "the first sector read through it is the snapshot's")
check(value("RC", "own-release") == "0", "the mount-host unmap answers 0")
check(value("RC", "own-sessions") == "21", "no iSCSI session is left in the guest")
check(value("LEFT", "targets") == "0 objects 0", "nothing is left in configfs after the unmaps")
check(re.search(r"^@@RC bench-", text, re.M) is None, "every timed map and unmap answered 0")

bench = re.findall(r"^@@BENCH (\w+) (\d+) (\d+) (\d+) (\d+)$", text, re.M)
check(len(bench) == 6, "three timed rounds on each backend")
with open(bench_path, "w") as out:
    out.write("backend round snapshots map_ms unmap_ms per_snapshot_ms\n")
    totals = {}
    for backend, rnd, n, map_ms, unmap_ms in bench:
        per = (int(map_ms) + int(unmap_ms)) / int(n)
        totals.setdefault(backend, []).append(per)
        out.write("%s %s %s %s %s %.0f\n" % (backend, rnd, n, map_ms, unmap_ms, per))
    if "lio" in totals and "tgt" in totals:
        lio, tgt = sorted(totals["lio"]), sorted(totals["tgt"])
        out.write("median per snapshot: lio %.0f ms, tgt %.0f ms, lio/tgt %.2f\n" %
                  (lio[len(lio) // 2], tgt[len(tgt) // 2], lio[len(lio) // 2] / tgt[len(tgt) // 2]))
print(open(bench_path).read().rstrip())

print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
