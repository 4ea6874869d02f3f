#!/bin/sh
# /init of the mount-host benchmark guest (bench/mount-host-bench.sh): five
# pairs of (a) ksso-host map and unmap of one snapshot, (b) a plain iscsiadm
# script doing the same (discovery, node record, login, wait for the disk,
# logout, node record delete). Each run's time in centiseconds (from
# /proc/uptime) goes to the console as "@@TIME plugin|plain N CS".
echo
mount -t proc -o hidepid=invisible proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /lib/modules/load-order); do insmod /lib/modules/"$m" 2>/dev/null; done
ip link set lo up
ip addr add 10.0.2.15/24 dev eth0
ip link set eth0 up
cp /ksso/initiatorname.iscsi /etc/iscsi/initiatorname.iscsi
iscsid
i=0
while ! iscsiadm -m session >/dev/null 2>&1 && [ $? -ne 21 ] && [ $i -lt 50 ]; do
  sleep 0.1; i=$((i + 1))
done
export KSSO_CONFIG_DIR=/ksso/etc
now() { cut -d' ' -f1 /proc/uptime | tr -d .; }
iqn=$(grep -o '"SM_MDT_SCSI_TARGET_IQN": *"[^"]*"' /ksso/bench.json | sed 's/.*"\([^"]*\)"$/\1/')
portal=10.0.2.100:3260
plugin() {
  cp /ksso/bench.json /tmp/run.json
  /ksso/ksso-host map --snapshots /tmp/run.json --plugin /ksso/libKSSOSCSIServer.so \
    --iscsiadm /sbin/iscsiadm >/tmp/map.log 2>&1 || echo "@@FAIL plugin map"
  read -r mapped _ </proc/uptime  # a builtin: no process in the timed pair
  /ksso/ksso-host unmap --snapshots /tmp/run.json --plugin /ksso/libKSSOSCSIServer.so \
    --iscsiadm /sbin/iscsiadm >/tmp/unmap.log 2>&1 || echo "@@FAIL plugin unmap"
}
plain() {
  iscsiadm -m discovery -t sendtargets -p $portal -I default >/dev/null || echo "@@FAIL discovery"
  iscsiadm -m node -o new -T "$iqn" -p $portal -I default >/dev/null
  iscsiadm -m node -T "$iqn" -p $portal -I default --login >/dev/null || echo "@@FAIL login"
  # No udev here to make the by-path link: wait for the disk in sysfs.
  i=0
  until ls /sys/class/iscsi_session/session*/device/target*/*:*:*:1/block/ >/dev/null 2>&1 ||
    [ $i -ge 300 ]; do sleep 0.01; i=$((i + 1)); done
  iscsiadm -m node -T "$iqn" -p $portal -I default --logout >/dev/null || echo "@@FAIL logout"
  iscsiadm -m node -T "$iqn" -I default -o delete >/dev/null || echo "@@FAIL delete"
}
plain  # warm-up: caches, first discovery
for n in 1 2 3 4 5; do
  for way in plugin plain; do
    start=$(now); $way; echo "@@TIME $way $n $(($(now) - start))"
  done
done
# One more pair, traced, after the timed ones: every iscsiadm run of the
# plug-in with its time (the platform log at debug), the harness's own notes,
# and each call of the plain script with its time.
printf '[Log]\nnLogLevel = 3\nsLogFile = /tmp/platform.log\n' >>/ksso/etc/registry.ini
: >/tmp/platform.log
start=$(now); plugin; end=$(now)
mapped=$(echo "$mapped" | tr -d .)
echo "@@TRACE plugin total $((end - start))0 ms: map $((mapped - start))0 ms, unmap $((end - mapped))0 ms"
sed -n 's/^[^ ]*T\([^ ]*\)Z [a-z]* \([0-9]*\) initiator: \(.*\)$/@@TRACE \1 pid \2: \3/p' /tmp/platform.log
# shellcheck disable=SC2016  # the backquotes are in ksso-host's notes
sed -n 's/^.*\(refresh of\|ran `\|skipped `\).*$/@@TRACE host: &/p' /tmp/map.log /tmp/unmap.log
start=$(now); /ksso/ksso-host --version >/dev/null; echo "@@TRACE ksso-host --version $(($(now) - start))0 ms"
# What a host framework that loads the plug-in once does not pay per request:
# ksso-host's start with the plug-in loaded (a request of no record).
echo '{"snapshots": []}' >/tmp/empty.json
start=$(now)
/ksso/ksso-host map --snapshots /tmp/empty.json --plugin /ksso/libKSSOSCSIServer.so >/dev/null 2>&1
echo "@@TRACE ksso-host map of no record $(($(now) - start))0 ms"
start=$(now); iscsiadm -m session --rescan >/dev/null 2>&1
echo "@@TRACE the harness's refresh, iscsiadm -m session --rescan: $(($(now) - start))0 ms"
# The first open of the disk after its login (the release's exclusive open
# is one, where nothing opened the disk before), a second one, then a read.
cp /ksso/bench.json /tmp/run.json
/ksso/ksso-host map --snapshots /tmp/run.json --plugin /ksso/libKSSOSCSIServer.so >/dev/null 2>&1
for n in first second; do
  start=$(now); dd if=/dev/sda of=/dev/null bs=512 count=0 2>/dev/null
  echo "@@TRACE the disk's $n open and close (dd count=0): $(($(now) - start))0 ms"
done
start=$(now); dd if=/dev/sda of=/dev/null bs=512 count=1 2>/dev/null
echo "@@TRACE then an open, a read of one sector and the close: $(($(now) - start))0 ms"
/ksso/ksso-host unmap --snapshots /tmp/run.json --plugin /ksso/libKSSOSCSIServer.so >/dev/null 2>&1
traced() { s=$(now); "$@" >/dev/null 2>&1; echo "@@TRACE plain $* : $(($(now) - s))0 ms"; }
traced iscsiadm -m discovery -t sendtargets -p $portal -I default
traced iscsiadm -m node -o new -T "$iqn" -p $portal -I default
traced iscsiadm -m node -T "$iqn" -p $portal -I default --login
s=$(now); i=0
until ls /sys/class/iscsi_session/session*/device/target*/*:*:*:1/block/ >/dev/null 2>&1 ||
  [ $i -ge 300 ]; do sleep 0.01; i=$((i + 1)); done
echo "@@TRACE plain wait for the disk : $(($(now) - s))0 ms"
traced iscsiadm -m node -T "$iqn" -p $portal -I default --logout
traced iscsiadm -m node -T "$iqn" -I default -o delete
echo "@@DONE"
poweroff -f
