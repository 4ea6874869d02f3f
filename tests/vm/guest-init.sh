#!/bin/sh
# /init of the mount-host guest. It maps and unmaps the snapshot sets that the
# storage host prepared under /ksso (granted.json, and refused.json where it
# is there), and reports on the serial console between @@ markers for the
# host to check and the demo to narrate.
# The firmware's last words end without a line feed.
echo
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /lib/modules/load-order); do insmod /lib/modules/"$m" 2>/dev/null; done
ip link set lo up
ip addr add 10.0.2.15/24 dev eth0
ip link set eth0 up
cp /ksso/initiatorname.iscsi /etc/iscsi/initiatorname.iscsi
iscsid
# iscsid answers once its control socket is up.
i=0
while ! iscsiadm -m session >/dev/null 2>&1 && [ $? -ne 21 ] && [ $i -lt 50 ]; do
  sleep 0.1; i=$((i + 1))
done

export KSSO_CONFIG_DIR=/ksso/etc
host() { /ksso/ksso-host "$@" --plugin /ksso/libKSSOSCSIServer.so --iscsiadm /sbin/iscsiadm; }
report() { echo "@@BEGIN $1"; cat "$2"; echo; echo "@@END $1"; }

# Scenario one: the LUNs granted to this guest's initiator name.
echo "@@BEGIN map-log"; host map --snapshots /ksso/granted.json; rc=$?; echo "@@END map-log"
echo "@@RC map $rc"
report map-file /ksso/granted.json
for dev in $(grep -o '"mappedDevice": *"[^"]*"' /ksso/granted.json | sed 's/.*"\([^"]*\)"$/\1/'); do
  echo "@@SECTOR $dev $(dd if="$dev" bs=512 count=1 2>/dev/null | md5sum | cut -d' ' -f1)"
  # Its first line as text, for people to read.
  echo "@@TEXT $dev $(dd if="$dev" bs=512 count=1 2>/dev/null | tr -d '\000' | head -n 1)"
done
echo "@@BEGIN unmap-log"; host unmap --snapshots /ksso/granted.json; rc=$?; echo "@@END unmap-log"
echo "@@RC unmap $rc"
report unmap-file /ksso/granted.json
iscsiadm -m session >/dev/null 2>&1
echo "@@RC sessions $?"
echo "@@NODES $(find /etc/iscsi/nodes -mindepth 1 -maxdepth 1 | wc -l)"
iscsiadm -m node >/dev/null 2>&1
echo "@@RC nodes $?"

# Scenario two: the storage host granted the LUN to another initiator name.
if [ -e /ksso/refused.json ]; then
  start=$(date +%s)
  echo "@@BEGIN refused-log"; host map --snapshots /ksso/refused.json; rc=$?; echo "@@END refused-log"
  echo "@@RC refused $rc"
  echo "@@SECONDS refused $(($(date +%s) - start))"
  report refused-file /ksso/refused.json
fi
echo "@@DONE"
poweroff -f
