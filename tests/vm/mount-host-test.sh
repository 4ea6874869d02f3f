#!/usr/bin/env bash
# The mount-host side for real: a kernel iSCSI initiator in a QEMU guest maps
# and unmaps snapshots that ksso-host exported on this machine through a
# private tgtd on loopback.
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
for f in "$host_bin" "$plugin"; do
  [ -e "$f" ] || { echo "FAIL: $f is not built"; exit 1; }
done

bash "$here/guest-image.sh" "$work/guest" >/dev/null

run=$(mktemp -d "$work/run.XXXXXX")
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/private-tgtd.sh
. "$here/../../scripts/lib/private-tgtd.sh"
cleanup() {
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

# Two hardware snapshots with known first sectors, and one granted elsewhere.
for n in 1 2 3; do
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
for set in granted refused; do
  KSSO_CONFIG_DIR=$run/storage-etc timeout 60 "$host_bin" map --target-side --plugin "$plugin" \
    --snapshots "$run/$set.json" >"$run/$set.target.log" 2>&1 ||
    { echo "FAIL: target-side map of $set"; cat "$run/$set.target.log"; exit 1; }
done

# The mount host: the sets just written go into the guest, whose configuration
# names the storage host by the address it reaches tgtd at.
console=$run/console.log
started=$(date +%s)
timeout 180 bash "$here/guest-run.sh" --guest "$work/guest" --run "$run" --tgtd-port "$port" \
  --initiator-name "$guest_iqn" --storage-client 3 --ksso-host "$host_bin" --plugin "$plugin" \
  "$run/granted.json" "$run/refused.json" </dev/null >"$console" 2>&1 || true
echo "vm: guest ran $(($(date +%s) - started)) s"

python3 "$here/check-console.py" "$console" "$run" && status=0 || status=1
if [ $status -ne 0 ]; then
  echo "---- guest console"; tr -d '\r' <"$console" | tail -120
fi
exit $status
