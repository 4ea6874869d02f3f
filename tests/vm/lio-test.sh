#!/usr/bin/env bash
# The kernel target backend (sBackend = lio) for real, in one boot of a QEMU
# guest that is its own storage host: ksso-host maps snapshots target-side on
# the guest's kernel target, and libiscsi on this machine reads them through
# a port on 127.0.0.1 forwarded to the guest's portal, as the granted name and
# as others (per-LUN masking on a shared target, remap, unmap, the portal
# group opened to every initiator, stripped of its portal or disabled by hand,
# the kernel losing its configuration); the guest's own kernel initiator then
# plays the mount host. The guest also times map plus unmap on both backends.
#
#   lio-test.sh BUILD_DIR [WORK_DIR]
#
# Exits 0 when every check passed, 1 when one failed, 77 when QEMU cannot run
# here. The guest's timings end up in WORK_DIR/lio-bench.txt.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/vm}
mkdir -p "$work"
work=$(cd "$work" && pwd)

if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "SKIP: qemu-system-x86_64 is not installed"
  exit 77
fi
for tool in iscsi-inq iscsi-readcapacity16; do
  command -v $tool >/dev/null || { echo "FAIL: $tool (libiscsi-bin) is not installed"; exit 1; }
done
host_bin=$build/tools/ksso-host/ksso-host
plugin=$build/src/libKSSOSCSIServer.so
for f in "$host_bin" "$plugin"; do
  [ -e "$f" ] || { echo "FAIL: $f is not built"; exit 1; }
done

bash "$here/guest-image.sh" "$work/guest" >/dev/null

run=$(mktemp -d "$work/lio.XXXXXX")
qemu_pid=
cleanup() {
  if [ -n "$qemu_pid" ]; then
    kill -9 "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT INT TERM

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
A=iqn.2026-12.com.example:lio-host-a
B=iqn.2026-12.com.example:lio-host-b
C=iqn.2026-12.com.example:lio-host-c
G=iqn.2026-12.com.example:lio-guest
stranger=iqn.2026-12.com.example:stranger
H=iqn.2026-12.com.example:lio-host-h
hsecret=lio-chap-$RANDOM$RANDOM-secret
printf 'A=%s\nB=%s\nC=%s\nG=%s\nH=%s\nHSECRET=%s\n' "$A" "$B" "$C" "$G" "$H" "$hsecret" >"$run/names"

console=$run/console.log
started=$(date +%s)
timeout -s KILL 400 bash "$here/guest-run.sh" --guest "$work/guest" --run "$run" \
  --initiator-name "$G" --ksso-host "$host_bin" --plugin "$plugin" \
  --init "$here/lio-guest-init.sh" --serve-port "$port" --gate "bash $here/lio-gate.sh $run" \
  "$run/names" </dev/null >"$console" 2>&1 &
qemu_pid=$!

checks=$run/host-checks.txt
: >"$checks"
check() { # description command...
  local what=$1
  shift
  if "$@" >>"$run/host-tools.log" 2>&1; then echo "PASS: $what" >>"$checks"; else echo "FAIL: $what" >>"$checks"; fi
}
both() { [ -n "$1" ] && [ "$1" = "$2" ]; }
url() { echo "iscsi://127.0.0.1:$port/$1/$2"; }
# The LUN answers INQUIRY for this name with the recorded serial, and a size.
reads() { # initiator target lun serial
  local out
  echo "== $1 reads $2 LUN $3 (serial $4)"
  out=$(timeout 30 iscsi-inq -i "$1" -e 1 -c 128 "$(url "$2" "$3")" 2>&1) || { echo "$out"; return 1; }
  grep -qF -- "$4" <<<"$out" || { echo "$out"; return 1; }
  timeout 30 iscsi-readcapacity16 -i "$1" "$(url "$2" "$3")"
}
refused() { ! timeout 30 iscsi-inq -i "$1" "$(url "$2" "$3")" >/dev/null 2>&1; }
# The same with a CHAP account (libiscsi takes it from its environment).
chap_reads() { # user secret initiator target lun serial
  LIBISCSI_CHAP_USERNAME=$1 LIBISCSI_CHAP_PASSWORD=$2 reads "$3" "$4" "$5" "$6"
}
chap_refused() { # user secret initiator target lun
  ! LIBISCSI_CHAP_USERNAME=$1 LIBISCSI_CHAP_PASSWORD=$2 timeout 30 iscsi-inq -i "$3" \
    "$(url "$4" "$5")" >/dev/null 2>&1
}
# Target, LUN and serial of a set the guest handed over: "T L S".
lun_of() { # step file
  python3 - "$run/at.$1" "$2" <<'PY'
import json, sys
text = open(sys.argv[1]).read()
body = text.split("==" + sys.argv[2] + "\n", 1)[1].split("\n==", 1)[0]
r = json.loads(body)["snapshots"][0]["metadata"]
lun, serial = r["SM_MDT_SCSI_LUN_PROP"].split("|")[:2]
print(r["SM_MDT_SCSI_TARGET_IQN"], lun, serial)
PY
}
# Waits for the guest to reach a step, at most 240 s from now.
at() {
  local i
  for ((i = 0; i < 2400; i++)); do
    [ -e "$run/at.$1" ] && return 0
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: the guest did not reach step $1" >>"$checks"
  return 1
}
go() { touch "$run/go.$1"; }

steps_ok=1
if at mapped; then
  read -r ta la sa < <(lun_of mapped /ksso/a.json) || true
  read -r tb lb sb < <(lun_of mapped /ksso/b.json) || true
  read -r td ld sd < <(lun_of mapped /ksso/dev.json) || true
  check "the two hosts of the hardware snapshot share one target" both "${ta:-}" "${tb:-}"
  check "the shared target gives each host its own LUN" [ "${la:-}" != "${lb:-}" ]
  check "host A reads its LUN through the forwarded portal" reads "$A" "$ta" "$la" "$sa"
  check "host B reads its LUN" reads "$B" "$tb" "$lb" "$sb"
  check "host A does not see host B's LUN" refused "$A" "$tb" "$lb"
  check "host B does not see host A's LUN" refused "$B" "$ta" "$la"
  check "another name is refused on the shared target" refused "$stranger" "$ta" "$la"
  check "host A reads the developer snapshot" reads "$A" "$td" "$ld" "$sd"
  check "host C may not read it yet" refused "$C" "$td" "$ld"
  go mapped
else steps_ok=0; fi

if [ $steps_ok = 1 ] && at remapped; then
  check "after the remap host C reads the developer snapshot" reads "$C" "$td" "$ld" "$sd"
  check "after the remap host A may not" refused "$A" "$td" "$ld"
  go remapped
else steps_ok=0; fi

if [ $steps_ok = 1 ] && at unmapped; then
  check "after host A's unmap it may not read its LUN" refused "$A" "$ta" "$la"
  check "host B still reads its LUN in the shared target" reads "$B" "$tb" "$lb" "$sb"
  go unmapped
else steps_ok=0; fi

if [ $steps_ok = 1 ] && at repaired; then
  read -r pb plb _ < <(lun_of repaired /ksso/b2.json) || true
  check "the repeated map after a removal by hand keeps host B's target and LUN" [ "${pb:-}|${plb:-}" = "$tb|$lb" ]
  check "and host B reads its LUN again" reads "$B" "$tb" "$lb" "$sb"
  go repaired
else steps_ok=0; fi

if [ $steps_ok = 1 ] && at opened; then
  check "with every initiator admitted by hand, a stranger reads host B's LUN" reads "$stranger" "$tb" "$lb" "$sb"
  go opened
else steps_ok=0; fi

if [ $steps_ok = 1 ] && at closed; then
  # The stranger logged out after reading: the kernel kept the ACL it had
  # generated for it, which only the group's removal frees.
  check "after the next request on the target the stranger that read meanwhile is refused" refused "$stranger" "$tb" "$lb"
  check "and so is a name that never logged in" refused "$C" "$tb" "$lb"
  check "and host B still reads its LUN" reads "$B" "$tb" "$lb" "$sb"
  go closed
else steps_ok=0; fi

if [ $steps_ok = 1 ] && at unserved; then
  check "with its portal removed and the group disabled by hand, host B cannot log in" refused "$B" "$tb" "$lb"
  go unserved
else steps_ok=0; fi

if [ $steps_ok = 1 ] && at served; then
  check "after the next request on the target host B reads its LUN again" reads "$B" "$tb" "$lb" "$sb"
  go served
else steps_ok=0; fi

if [ $steps_ok = 1 ] && at chap; then
  read -r th lh sh < <(lun_of chap /ksso/h.json) || true
  check "a CHAP initiator reads its LUN with its account" chap_reads lio-h "$hsecret" "$H" "$th" "$lh" "$sh"
  check "it is refused without CHAP" refused "$H" "$th" "$lh"
  check "it is refused with a wrong secret" chap_refused lio-h "wrong-$hsecret" "$H" "$th" "$lh"
  check "another user with its secret is refused" chap_refused lio-x "$hsecret" "$H" "$th" "$lh"
  go chap
else steps_ok=0; fi

if [ $steps_ok = 1 ] && at restored; then
  read -r rb rlb rsb < <(lun_of restored /ksso/b.json) || true
  check "the restore keeps host B's target, LUN and serial" [ "${rb:-}|${rlb:-}|${rsb:-}" = "$tb|$lb|$sb" ]
  check "after the restore host B reads its LUN again" reads "$B" "$tb" "$lb" "$sb"
  check "after the restore host C reads the developer snapshot again" reads "$C" "$td" "$ld" "$sd"
  check "after the restore host A is still refused" refused "$A" "$ta" "$la"
  go restored
else steps_ok=0; fi

if [ $steps_ok = 1 ] && at cleaned; then
  check "after the last unmap host B is refused" refused "$B" "$tb" "$lb"
  go cleaned
fi

# The guest powers off by itself after the timings.
for ((i = 0; i < 3000; i++)); do
  kill -0 "$qemu_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=
echo "vm lio: guest ran $(($(date +%s) - started)) s"

status=0
cat "$checks"
grep -q '^FAIL' "$checks" && status=1
python3 "$here/lio-check-console.py" "$console" "$work/lio-bench.txt" || status=1
if [ $status -ne 0 ]; then
  echo "---- libiscsi"; tail -40 "$run/host-tools.log" 2>/dev/null || true
  echo "---- guest console"; tr -d '\r' <"$console" | tail -150
fi
exit $status
