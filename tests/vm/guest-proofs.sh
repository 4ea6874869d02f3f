# shellcheck shell=sh
# Sourced by guest-init.sh: the proof scenarios, where the guest sees more
# than the snapshot's own disk (proofs-prepare.sh set them up on the storage
# side). ksso-host runs with its 30 s waits shortened (libksso-fast-sleep.so);
# each scenario reports between @@ markers for check-console.py.
# shellcheck source=/dev/null  # written by proofs-prepare.sh: tool_iqn
. /ksso/proofs.env
: "${tool_iqn:?}"
# Targets without CHAP: the account the CHAP scenario installed goes.
rm -f "$KSSO_CONFIG_DIR/chap.ini"
fast() { LD_PRELOAD=/ksso/libksso-fast-sleep.so host "$@"; }
target_of() { grep -o '"SM_MDT_SCSI_TARGET_IQN": *"[^"]*"' "$1" | sed 's/.*"\([^"]*\)"$/\1/'; }
device_of() { grep -o '"mappedDevice": *"[^"]*"' "$1" | sed 's/.*"\([^"]*\)"$/\1/'; }
sector() { dd if="$1" bs=512 count=1 2>/dev/null | md5sum | cut -d' ' -f1; }
# step NAME map|unmap FILE: one ksso-host run, its log, answer, time and records.
step() {
  start=$(date +%s)
  echo "@@BEGIN $1-log"; fast "$2" --snapshots "$3"; rc=$?; echo "@@END $1-log"
  echo "@@RC $1 $rc"
  echo "@@SECONDS $1 $(($(date +%s) - start))"
  report "$1-file" "$3"
}
# The device a map handed, and what its first sector is.
handed() {
  dev=$(device_of "$2")
  case $dev in /dev/*) echo "@@SECTOR $1 $(sector "$dev")" ;; *) echo "@@SECTOR $1 none" ;; esac
}
sessions_on() { iscsiadm -m session 2>/dev/null | grep -c "$1"; }
session_state() { # target portal-address: the state of that session in sysfs
  for s in /sys/class/iscsi_session/session*; do
    [ "$(cat "$s/targetname")" = "$1" ] || continue
    sid=${s##*session}
    [ "$(cat /sys/class/iscsi_connection/connection"$sid":0/persistent_address)" = "$2" ] || continue
    cat "$s/state"
  done
}
# Logs in by hand as another tool would: TARGET PORTAL[,TPGT] IFACE [noop seconds].
log_in() {
  iscsiadm -m node -o new -T "$1" -p "$2" -I "$3" >/dev/null
  if [ -n "${4:-}" ]; then
    for key in noop_out_interval noop_out_timeout; do
      iscsiadm -m node -T "$1" -p "$2" -I "$3" -o update -n "node.conn[0].timeo.$key" -v "$4"
    done
  fi
  iscsiadm -m node -T "$1" -p "$2" -I "$3" --login >/dev/null
  echo "@@RC login-$3-${2%%,*} $?"
}

# Another storage host serves a target of the same name, with an older
# session; then that host dies and its session is in recovery.
iqn=$(target_of /ksso/p9201.json)
log_in "$iqn" 10.0.2.101:3260 default 1
step other-host map /ksso/p9201.json
handed other-host /ksso/p9201.json
step other-host-unmap unmap /ksso/p9201.json
echo "@@COUNT other-host-session $(sessions_on 10.0.2.101:3260)"
ip route add blackhole 10.0.2.101/32
i=0
while [ "$(session_state "$iqn" 10.0.2.101)" = LOGGED_IN ] && [ $i -lt 200 ]; do
  sleep 0.1; i=$((i + 1))
done
echo "@@STATE other-host $(session_state "$iqn" 10.0.2.101)"
step recovery map /ksso/p9201.json
handed recovery /ksso/p9201.json
step recovery-unmap unmap /ksso/p9201.json

# Another tool's iface, with its own initiator name, logged in to the same
# target, where a LUN is tagged for it; the iface stays for what follows.
iscsiadm -m iface -I othertool -o new >/dev/null
iscsiadm -m iface -I othertool -o update -n iface.initiatorname -v "$tool_iqn" >/dev/null
iqn=$(target_of /ksso/p9206.json)
log_in "$iqn" 10.0.2.100:3260,1 othertool
echo "@@NODEFILES before $(find /etc/iscsi/nodes -path "*$iqn*" | tr '\n' ' ')"
echo "@@NODELIST $(iscsiadm -m node -T "$iqn" | grep -E '^(node.tpgt|iface.iscsi_ifacename|node.conn.0..address) ' | tr '\n' ' ')"
step iface map /ksso/p9206.json
handed iface /ksso/p9206.json
step iface-unmap unmap /ksso/p9206.json
echo "@@NODEFILES after $(find /etc/iscsi/nodes -path "*$iqn*" | tr '\n' ' ')"
echo "@@COUNT iface-session $(grep -l othertool /sys/class/iscsi_session/session*/ifacename 2>/dev/null | wc -l)"
echo "@@COUNT iface-record $(find /etc/iscsi/nodes/"$iqn" -name othertool 2>/dev/null | wc -l)"

# The recorded LUN is gone and another LUN of another serial is there.
step wrong-lun map /ksso/p9202.json
step wrong-lun-unmap unmap /ksso/p9202.json
# Two LUNs tagged for the guest: the record names the higher one. Another
# tool made the target's record of our portal by hand on the default iface
# (no portal group tag), with a setting of its own: our login goes through
# it, and our release leaves it as it was.
iqn=$(target_of /ksso/p9203.json)
iscsiadm -m node -o new -T "$iqn" -p 10.0.2.100:3260 >/dev/null
iscsiadm -m node -T "$iqn" -p 10.0.2.100:3260 -o update \
  -n node.session.timeo.replacement_timeout -v 77
step two-tagged map /ksso/p9203.json
handed two-tagged /ksso/p9203.json
step two-tagged-unmap unmap /ksso/p9203.json
echo "@@SETTING hand-made $(iscsiadm -m node -T "$iqn" -p 10.0.2.100:3260 2>/dev/null |
  sed -n 's/^node.session.timeo.replacement_timeout = //p')"

# A mounted file system on the disk at release: refused until unmounted.
step mounted map /ksso/p9204.json
handed mounted /ksso/p9204.json
dev=$(device_of /ksso/p9204.json)
mkdir -p /mnt/restore
mount -t ext2 "$dev" /mnt/restore
echo "@@RC mount $?"
step mounted-unmap unmap /ksso/p9204.json
echo "@@SECTOR mounted-after $(sector "$dev")"
umount /mnt/restore
step unmounted-unmap unmap /ksso/p9204.json
echo "@@COUNT mounted-session $(sessions_on "$(target_of /ksso/p9204.json)")"

# iscsid dies: the release fails and says why, and so does a discovery.
step daemon map /ksso/p9205.json
handed daemon /ksso/p9205.json
kill "$(pidof iscsid)"
sleep 0.5
step daemon-unmap unmap /ksso/p9205.json
cp /ksso/p9203.json /tmp/daemon-map.json
step daemon-down-map map /tmp/daemon-map.json
iscsid
i=0
while ! iscsiadm -m session >/dev/null 2>&1 && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
step daemon-back-unmap unmap /ksso/p9205.json
echo "@@COUNT daemon-session $(sessions_on "$(target_of /ksso/p9205.json)")"
report proofs-plugin-log /ksso/plugin.log
