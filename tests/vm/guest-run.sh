#!/usr/bin/env bash
# Boots the mount-host guest that guest-image.sh built: packs an initramfs of
# its base tree, guest-init.sh as /init, and under /ksso ksso-host, the
# plug-in, the mount host's configuration and the given snapshot-set files;
# then QEMU takes this process over with the guest's serial console on stdout.
#
#   guest-run.sh --guest DIR --run DIR --tgtd-port PORT --initiator-name IQN \
#                --storage-client ID --ksso-host PATH --plugin PATH FILE...
#
# --guest is guest-image.sh's WORKDIR, --run a folder for the initramfs,
# --tgtd-port the port of the tgtd on 127.0.0.1 that the guest reaches as
# 10.0.2.100:3260, --initiator-name the guest's own, --storage-client the
# client id of the storage host in the records. guest-init.sh maps and unmaps
# granted.json, and maps refused.json when it is among the files.
#
# --second-storage-port PORT: a second storage host, a tgtd on 127.0.0.2:PORT
# that the guest reaches as 10.0.2.101:3260.
#
# A guest with another job takes --init FILE (its /init instead of
# guest-init.sh), --serve-port PORT (127.0.0.1:PORT on this machine forwarded
# to the guest's port 3260, so that this machine reaches a target the guest
# serves) and --gate COMMAND (run per connection the guest opens to
# 10.0.2.101:5000, with the connection as its standard input and output);
# --tgtd-port and --storage-client are then optional.
#
# QEMU replaces this script (exec), so the caller stops the guest by the PID it
# started, which the line "guest-run: QEMU pid PID" repeats. The caller also
# bounds the run in time (180 s).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage() {
  echo "usage: guest-run.sh --guest DIR --run DIR --tgtd-port PORT --initiator-name IQN" \
    "--storage-client ID --ksso-host PATH --plugin PATH FILE..." >&2
  exit 2
}
guest='' run='' port='' iqn='' storage='' host_bin='' plugin='' init='' serve='' gate='' second=''
while [ $# -gt 0 ]; do
  case $1 in
    --guest) guest=${2:-} ;;
    --run) run=${2:-} ;;
    --tgtd-port) port=${2:-} ;;
    --initiator-name) iqn=${2:-} ;;
    --storage-client) storage=${2:-} ;;
    --ksso-host) host_bin=${2:-} ;;
    --plugin) plugin=${2:-} ;;
    --init) init=${2:-} ;;
    --serve-port) serve=${2:-} ;;
    --gate) gate=${2:-} ;;
    --second-storage-port) second=${2:-} ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
  [ $# -ge 2 ] || usage
  shift 2
done
for v in "$guest" "$run" "$iqn" "$host_bin" "$plugin"; do
  [ -n "$v" ] || usage
done
if [ -z "$init" ]; then
  [ -n "$port" ] && [ -n "$storage" ] || usage
  init=$here/guest-init.sh
fi
[ $# -gt 0 ] || usage

qemu=$(command -v qemu-system-x86_64) || { echo "guest-run: qemu-system-x86_64 is not installed" >&2; exit 1; }
for f in "$host_bin" "$plugin" "$@"; do
  [ -e "$f" ] || { echo "guest-run: $f is missing" >&2; exit 1; }
done

root=$run/root
rm -rf "$root"
mkdir -p "$root"
# guest-image.sh rebuilds base/ under this lock; base.ready says it finished.
{
  timeout --foreground 900 flock -s 9 || { echo "guest-run: $guest stayed locked" >&2; exit 1; }
  [ -e "$guest/base.ready" ] && [ -s "$guest/vmlinux" ] ||
    { echo "guest-run: no guest image in $guest (guest-image.sh builds it)" >&2; exit 1; }
  cp -a "$guest/base/." "$root/"
} 9>"$guest/.lock"

mkdir -p "$root/ksso/etc"
cp "$init" "$root/init"
cp "$here/guest-boot.sh" "$root/ksso/guest-boot.sh"
chmod +x "$root/init"
cp "$@" "$host_bin" "$plugin" "$root/ksso/"
echo "InitiatorName=$iqn" >"$root/ksso/initiatorname.iscsi"
printf '[Initiator]\nsIscsiadm = /sbin/iscsiadm\nsSysfsRoot = /sys\n' >"$root/ksso/etc/registry.ini"
if [ -n "$storage" ]; then
  printf '[client %s]\nhostname = 10.0.2.100\niscsi_port = 3260\n' "$storage" >"$root/ksso/etc/clients.ini"
fi
for bin in "$host_bin" "$plugin"; do
  timeout --foreground 30 ldd "$bin" | awk '/=>/ {print $3}' | while read -r lib; do
    [ -e "$lib" ] || continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
done
# Uncompressed: gunzip would cost the emulated guest seconds.
(cd "$root" && find . | timeout --foreground 120 cpio -o -H newc --quiet) >"$run/initramfs.cpio"
rm -rf "$root"

# Loopback only: the guest's ways out are 10.0.2.100:3260, relayed to tgtd
# on 127.0.0.1 by a busybox nc per connection, and the gate; restrict=on
# keeps the explicit forward of a port on 127.0.0.1 into the guest.
netdev=user,id=n0,restrict=on
[ -z "$port" ] || netdev+=",guestfwd=tcp:10.0.2.100:3260-cmd:$guest/bb/bin/busybox nc 127.0.0.1 $port"
[ -z "$gate" ] || netdev+=",guestfwd=tcp:10.0.2.101:5000-cmd:$gate"
[ -z "$second" ] || netdev+=",guestfwd=tcp:10.0.2.101:3260-cmd:$guest/bb/bin/busybox nc 127.0.0.2 $second"
[ -z "$serve" ] || netdev+=",hostfwd=tcp:127.0.0.1:$serve-:3260"

echo "guest-run: QEMU pid $$"
exec "$qemu" -m 512 -nographic -no-reboot -monitor none \
  -kernel "$guest/vmlinux" -initrd "$run/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 quiet loglevel=1" \
  -netdev "$netdev" -device virtio-net-pci,netdev=n0 </dev/null
