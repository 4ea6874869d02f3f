#!/usr/bin/env bash
# The mount-host side for real: a kernel iSCSI initiator in a QEMU guest maps
# and unmaps snapshots that ksso-host exported on this machine through a
# private tgtd on loopback. In the same boot, a target that demands CHAP (its
# accounts bound by the plug-in's storage side from a chap.ini there) is mapped
# without an account, with a wrong secret and with the right accounts (mutual
# CHAP); then the proof scenarios (proofs-prepare.sh, guest-proofs.sh): a
# second storage host on 127.0.0.2 serving a target of the same name, its
# session in recovery, another tool's iface, LUNs other than the recorded one,
# a mounted disk at release and a stopped iscsid.
#
#   mount-host-test.sh BUILD_DIR [WORK_DIR]
#
# Exits 0 when every check passed, 1 when one failed, 77 when QEMU cannot run here.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/vm}
mkdir -p "$work"
work=$(cd "$work" && pwd)

qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ]; then
  echo "SKIP: qemu-system-x86_64 is not installed"
  exit 77
fi
host_bin=$build/tools/ksso-host/ksso-host
plugin=$build/src/libKSSOSCSIServer.so
fast_sleep=$build/tests/vm/libksso-fast-sleep.so
for f in "$host_bin" "$plugin" "$fast_sleep"; do
  [ -e "$f" ] || { echo "FAIL: $f is not built"; exit 1; }
done

bash "$here/guest-image.sh" "$work/guest" >/dev/null

run=$(mktemp -d "$work/run.XXXXXX")
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/private-tgtd.sh
. "$here/../../scripts/lib/private-tgtd.sh"
# shellcheck source=tests/vm/proofs-prepare.sh
. "$here/proofs-prepare.sh"
cleanup() {
  proofs_stop
  private_tgtd_stop
  rm -rf "$run"
}
trap cleanup EXIT INT TERM

# The storage host: a private tgtd on loopback.
private_tgtd_start "$run/tgtd.log" || { echo "FAIL: tgtd did not start"; exit 1; }
port=$tgtd_port
control=$tgtd_ctl

guest_iqn=iqn.2026-12.com.example:vm-guest
other_iqn=iqn.2026-12.com.example:someone-else
tool_iqn=iqn.2026-12.com.example:another-tool
mkdir -p "$run/storage-etc" "$run/state" "$run/devsnaps"
cat >"$run/storage-etc/registry.ini" <<INI
[Platform]
sPhysicalMachine = storage-vm
[ScsiTarget]
sTgtadm = $tgtadm_bin
nTgtControlPort = $control
sTgtdCommand =
sStateDir = $run/state
sDevSnapDir = $run/devsnaps
INI
cat >"$run/storage-etc/clients.ini" <<INI
[client 7]
hostname = mount-vm
[client 3]
hostname = 127.0.0.1
iscsi_port = $port
INI

# Two hardware snapshots with known first sectors, one granted elsewhere, and
# one behind CHAP.
for n in 1 2 3 4; do
  truncate -s 16M "$run/snap$n.img"
  printf 'ksso vm snapshot %s\n' "$n" | dd of="$run/snap$n.img" conv=notrunc status=none
done
snapshot() { # id device initiator
  printf '{"uuid": "vm-snap-%s", "id": %s, "engineId": 0, "mountHostId": 7, "scsiServerHostId": 3,
   "mappedDevice": "%s", "clientInitiatorIQN": "%s", "deviceNumber": %s}' "$1" "$1" "$2" "$3" "$1"
}
printf '{"snapshots": [%s, %s]}\n' "$(snapshot 9101 "$run/snap1.img" "$guest_iqn")" \
  "$(snapshot 9102 "$run/snap2.img" "$guest_iqn")" >"$run/granted.json"
printf '{"snapshots": [%s]}\n' "$(snapshot 9103 "$run/snap3.img" "$other_iqn")" >"$run/refused.json"
printf '{"snapshots": [%s]}\n' "$(snapshot 9104 "$run/snap4.img" "$guest_iqn")" >"$run/chap.json"
guest_secret=guest-chap-$RANDOM$RANDOM-secret
target_secret=storage-chap-$RANDOM$RANDOM-secret
# The storage host's chap.ini for the CHAP snapshot: the plug-in binds the
# guest's account (incoming) and the target's own (outgoing, for mutual CHAP)
# to its target before the guest's name.
mkdir -p "$run/storage-etc-chap"
cp "$run/storage-etc/registry.ini" "$run/storage-etc/clients.ini" "$run/storage-etc-chap/"
printf '[client 7]\ninitiator_iqn = %s\nuser = vm-guest\nsecret = %s\ntarget_user = storage-vm\ntarget_secret = %s\n' \
  "$guest_iqn" "$guest_secret" "$target_secret" >"$run/storage-etc-chap/chap.ini"
chmod 600 "$run/storage-etc-chap/chap.ini"
for set in granted refused chap; do
  etc=$run/storage-etc
  [ "$set" = chap ] && etc=$run/storage-etc-chap
  KSSO_CONFIG_DIR=$etc timeout 60 "$host_bin" map --target-side --plugin "$plugin" \
    --snapshots "$run/$set.json" >"$run/$set.target.log" 2>&1 ||
    { echo "FAIL: target-side map of $set"; cat "$run/$set.target.log"; exit 1; }
done
if grep -rqF -e "$guest_secret" -e "$target_secret" "$run/state" "$run"/*.target.log; then
  echo "FAIL: a CHAP secret is in the storage host's records or logs"
  exit 1
fi
# The guest's chap.ini for each attempt (the guest installs it mode 600).
chap_ini() { # secret
  printf '[client 7]\ninitiator_iqn = %s\nuser = vm-guest\nsecret = %s\n' "$guest_iqn" "$1"
  printf 'target_user = storage-vm\ntarget_secret = %s\n' "$target_secret"
}
chap_ini "$guest_secret" >"$run/chap-right.ini"
chap_ini "wrong-$RANDOM$RANDOM-secret" >"$run/chap-wrong.ini"
proofs_prepare || exit 1

# The mount host: the sets just written go into the guest, whose configuration
# names the storage host by the address it reaches tgtd at.
console=$run/console.log
started=$(date +%s)
timeout 240 bash "$here/guest-run.sh" --guest "$work/guest" --run "$run" --tgtd-port "$port" \
  --second-storage-port "$tgtd_b_port" \
  --initiator-name "$guest_iqn" --storage-client 3 --ksso-host "$host_bin" --plugin "$plugin" \
  "$run/granted.json" "$run/refused.json" "$run/chap.json" "$run/chap-right.ini" \
  "$run/chap-wrong.ini" "$here/guest-proofs.sh" "$fast_sleep" "$run/proofs.env" "$run"/p92??.json \
  </dev/null >"$console" 2>&1 || true
echo "vm: guest ran $(($(date +%s) - started)) s"

cp "$console" "$work/mount-host-console.log"  # kept for a look after the run
python3 "$here/check-console.py" "$console" "$run" && status=0 || status=1
if [ $status -ne 0 ]; then
  echo "---- guest console"; tr -d '\r' <"$console" | tail -120
fi
exit $status
