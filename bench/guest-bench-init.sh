#!/bin/sh
# /init of the mount-host benchmark guest (bench/mount-host-bench.sh). Two
# cases, one after the other in the same boot:
#   nat  the storage side on the machine that runs QEMU, reached through the
#        guest's address translation as 10.0.2.100:3260 (its target announces
#        127.0.0.1:PORT);
#   lo   the storage side in this guest: a tgtd on 127.0.0.1:3261 with the
#        snapshot exported by the plug-in's storage side (ksso-host map
#        --target-side), so the portal announced is the one logged in through.
# In each, five pairs of (a) ksso-host map and unmap of one snapshot, (b) a
# plain iscsiadm script doing the same (discovery, node record where discovery
# did not make it, login, wait for the disk, logout, node record delete). Each
# run's time in centiseconds (from /proc/uptime) goes to the console as
# "@@TIME plugin|plain N CS" after the line "@@CASE nat|lo".
echo
. /ksso/guest-boot.sh
guest_mounts hidepid
guest_initiator
now() { cut -d' ' -f1 /proc/uptime | tr -d .; }
iqn_of() { grep -o '"SM_MDT_SCSI_TARGET_IQN": *"[^"]*"' "$1" | sed 's/.*"\([^"]*\)"$/\1/'; }
# The case's snapshot-set file and configuration, its target and portal.
json=/ksso/bench.json
export KSSO_CONFIG_DIR=/ksso/etc
iqn=$(iqn_of $json)
portal=10.0.2.100:3260
# Discovery records the portal the target announces; behind the address
# translation that is not the one logged in through, so the script makes that
# record itself.
make_record=yes
plugin() {
  cp $json /tmp/run.json
  /ksso/ksso-host map --snapshots /tmp/run.json --plugin /ksso/libKSSOSCSIServer.so \
    --iscsiadm /sbin/iscsiadm >/tmp/map.log 2>&1 || echo "@@FAIL plugin map"
  read -r mapped _ </proc/uptime  # a builtin: no process in the timed pair
  /ksso/ksso-host unmap --snapshots /tmp/run.json --plugin /ksso/libKSSOSCSIServer.so \
    --iscsiadm /sbin/iscsiadm >/tmp/unmap.log 2>&1 || echo "@@FAIL plugin unmap"
}
# No udev here to make the by-path link: wait for the disk in sysfs.
wait_disk() {
  i=0
  until ls /sys/class/iscsi_session/session*/device/target*/*:*:*:1/block/ >/dev/null 2>&1 ||
    [ $i -ge 300 ]; do sleep 0.01; i=$((i + 1)); done
}
plain() {
  iscsiadm -m discovery -t sendtargets -p $portal -I default >/dev/null || echo "@@FAIL discovery"
  [ $make_record = no ] || iscsiadm -m node -o new -T "$iqn" -p $portal -I default >/dev/null
  iscsiadm -m node -T "$iqn" -p $portal -I default --login >/dev/null || echo "@@FAIL login"
  wait_disk
  iscsiadm -m node -T "$iqn" -p $portal -I default --logout >/dev/null || echo "@@FAIL logout"
  iscsiadm -m node -T "$iqn" -I default -o delete >/dev/null || echo "@@FAIL delete"
}
timed_pairs() {
  plain  # warm-up: caches, first discovery
  for n in 1 2 3 4 5; do
    for way in plugin plain; do
      start=$(now); $way; echo "@@TIME $way $n $(($(now) - start))"
    done
  done
}
# One more pair, traced, after the timed ones: every iscsiadm run of the
# plug-in with its time (the platform log at debug), the harness's own notes.
traced_plugin() {
  printf '[Log]\nnLogLevel = 3\nsLogFile = /tmp/platform.log\n' >>$KSSO_CONFIG_DIR/registry.ini
  : >/tmp/platform.log
  start=$(now); plugin; end=$(now)
  mapped=$(echo "$mapped" | tr -d .)
  echo "@@TRACE plugin total $((end - start))0 ms: map $((mapped - start))0 ms, unmap $((end - mapped))0 ms"
  sed -n 's/^[^ ]*T\([^ ]*\)Z [a-z]* \([0-9]*\) initiator: \(.*\)$/@@TRACE \1 pid \2: \3/p' /tmp/platform.log
  # shellcheck disable=SC2016  # the backquotes are in ksso-host's notes
  sed -n 's/^.*\(refresh of\|ran `\|skipped `\).*$/@@TRACE host: &/p' /tmp/map.log /tmp/unmap.log
}
# Each call of the plain script with its time.
traced() { s=$(now); "$@" >/dev/null 2>&1; echo "@@TRACE plain $* : $(($(now) - s))0 ms"; }
traced_plain() {
  traced iscsiadm -m discovery -t sendtargets -p $portal -I default
  [ $make_record = no ] || traced iscsiadm -m node -o new -T "$iqn" -p $portal -I default
  traced iscsiadm -m node -T "$iqn" -p $portal -I default --login
  s=$(now); wait_disk
  echo "@@TRACE plain wait for the disk : $(($(now) - s))0 ms"
  traced iscsiadm -m node -T "$iqn" -p $portal -I default --logout
  traced iscsiadm -m node -T "$iqn" -I default -o delete
}

echo "@@CASE nat"
timed_pairs
traced_plugin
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
cp $json /tmp/run.json
/ksso/ksso-host map --snapshots /tmp/run.json --plugin /ksso/libKSSOSCSIServer.so >/dev/null 2>&1
for n in first second; do
  start=$(now); dd if=/dev/sda of=/dev/null bs=512 count=0 2>/dev/null
  echo "@@TRACE the disk's $n open and close (dd count=0): $(($(now) - start))0 ms"
done
start=$(now); dd if=/dev/sda of=/dev/null bs=512 count=1 2>/dev/null
echo "@@TRACE then an open, a read of one sector and the close: $(($(now) - start))0 ms"
/ksso/ksso-host unmap --snapshots /tmp/run.json --plugin /ksso/libKSSOSCSIServer.so >/dev/null 2>&1
traced_plain

# The storage side in this guest, on its loopback: the guest runs nothing
# else, so port 3261 and control port 77 are free.
echo "@@CASE lo"
tgtd -f --iscsi portal=127.0.0.1:3261 --control-port 77 --nr_iothreads 1 >/tmp/tgtd.log 2>&1 &
tgtd_pid=$!
i=0
until tgtadm -C 77 --lld iscsi --op show --mode portal 2>/dev/null | grep -qF 'Portal: 127.0.0.1:3261,' ||
  [ $i -ge 100 ]; do sleep 0.1; i=$((i + 1)); done
lo=/tmp/lo
mkdir -p $lo/target-etc $lo/etc $lo/state $lo/devsnaps
printf '[Platform]\nsPhysicalMachine = storage-vm\n[ScsiTarget]\nsTgtadm = /sbin/tgtadm\nnTgtControlPort = 77\nsTgtdCommand =\nsStateDir = %s\nsDevSnapDir = %s\n' \
  $lo/state $lo/devsnaps >$lo/target-etc/registry.ini
printf '[client 7]\nhostname = mount-vm\n[client 3]\nhostname = 127.0.0.1\niscsi_port = 3261\n' >$lo/target-etc/clients.ini
printf '[Initiator]\nsIscsiadm = /sbin/iscsiadm\nsSysfsRoot = /sys\n' >$lo/etc/registry.ini
printf '[client 3]\nhostname = 127.0.0.1\niscsi_port = 3261\n' >$lo/etc/clients.ini
truncate -s 16M $lo/bench.img
guest_iqn=$(sed -n 's/^InitiatorName=//p' /etc/iscsi/initiatorname.iscsi)
printf '{"snapshots": [{"uuid": "vm-bench-lo", "id": 9302, "engineId": 0, "mountHostId": 7, "scsiServerHostId": 3, "mappedDevice": "%s", "clientInitiatorIQN": "%s", "deviceNumber": 1}]}\n' \
  $lo/bench.img "$guest_iqn" >$lo/bench.json
KSSO_CONFIG_DIR=$lo/target-etc /ksso/ksso-host map --target-side --snapshots $lo/bench.json \
  --plugin /ksso/libKSSOSCSIServer.so >$lo/target.log 2>&1 || { echo "@@FAIL lo target-side map"; cat $lo/target.log; }
json=$lo/bench.json
export KSSO_CONFIG_DIR=$lo/etc
iqn=$(iqn_of $json)
portal=127.0.0.1:3261
# Here discovery's record (with the portal group tag) is the portal's: a
# record made with -o new would be a second one (no tag), and the login
# through both would fail on it with "session exists".
make_record=no
timed_pairs
traced_plugin
traced_plain
KSSO_CONFIG_DIR=$lo/target-etc /ksso/ksso-host unmap --target-side --snapshots $lo/bench.json \
  --plugin /ksso/libKSSOSCSIServer.so >$lo/target-unmap.log 2>&1 || echo "@@FAIL lo target-side unmap"
kill -9 $tgtd_pid
wait $tgtd_pid 2>/dev/null
echo "@@DONE"
poweroff -f
