#!/bin/sh
# /init of a guest that is its own storage host on the kernel's target
# (sBackend = lio) and, for one snapshot, its own mount host. Between steps it
# hands its snapshot-set files to this machine through the gate (lio-gate.sh)
# and waits for the go, so that libiscsi there reads the LUNs through the
# forwarded portal. Reports go to the serial console as @@ lines; the names
# the test uses come from /ksso/names.
echo
. /ksso/guest-boot.sh
guest_mounts
. /ksso/names
guest_initiator

cfg=/sys/kernel/config/target
etc=/ksso/lio/etc
mkdir -p $etc /snap/devsnaps
cat >$etc/registry.ini <<INI
[ScsiTarget]
sBackend = lio
sStateDir = /var/lib/ksso-lio
sDevSnapDir = /snap/devsnaps
[Initiator]
sIscsiadm = /sbin/iscsiadm
sSysfsRoot = /sys
INI
cat >$etc/clients.ini <<INI
[client 3]
hostname = 127.0.0.1
iscsi_port = 3260
[client 7]
hostname = host-a
[client 8]
hostname = host-c
devsnap_initiator_iqn = $C
[subclient 12]
devsnap = 1
INI

# Backing files with a known first line.
snapfile() { # path text
  truncate -s 8M "$1"
  printf '%s\n' "$2" | dd of="$1" conv=notrunc 2>/dev/null
}
snapfile /snap/hw1.img "ksso lio hardware snapshot"
snapfile /snap/hw2.img "ksso lio own snapshot"
snapfile /snap/devsnaps/devsnap-9301 "ksso lio developer snapshot"
snapfile /snap/hw3.img "ksso lio chap snapshot"
record() { # id device initiator [subclient uuid]
  printf '{"uuid": "%s", "id": %s, "engineId": 0, "subclientId": %s, "mountHostId": 7,
   "scsiServerHostId": 3, "mappedDevice": "%s", "clientInitiatorIQN": "%s"}' \
    "${5:-lio-$1}" "$1" "${4:-0}" "$2" "$3"
}
set_of() { printf '{"snapshots": [%s]}\n' "$1"; }
set_of "$(record 9201 /snap/hw1.img "$A")" >/ksso/a.json
set_of "$(record 9201 /snap/hw1.img "$B")" >/ksso/b.json
set_of "$(record 9201 /snap/hw1.img "$G")" >/ksso/g.json
set_of "$(record 9301 "" "$A" 12 devsnap-9301)" >/ksso/dev.json
set_of "$(record 9401 /snap/hw2.img "$G")" >/ksso/own.json
set_of "$(record 9601 /snap/hw3.img "$H")" >/ksso/h.json

host() { KSSO_CONFIG_DIR=$etc /ksso/ksso-host "$@" --plugin /ksso/libKSSOSCSIServer.so --iscsiadm /sbin/iscsiadm; }
# A target-side request; its log goes to the console only when it fails.
target_side() { # tag verb file [--remap]
  tag=$1 verb=$2 file=$3
  shift 3
  host "$verb" --target-side --snapshots "$file" "$@" >/tmp/$tag.log 2>&1
  rc=$?
  echo "@@RC $tag $rc"
  [ $rc -eq 0 ] || { echo "@@BEGIN $tag-log"; cat /tmp/$tag.log; echo "@@END $tag-log"; }
}
gate() { # step file...: hand the files over, wait for the go
  step=$1
  shift
  { echo "$step"; for f in "$@"; do echo "==$f"; cat "$f"; done; } |
    timeout 250 nc 10.0.2.101 5000 >/tmp/gate.out 2>&1
  grep -q go /tmp/gate.out && echo "@@GATE $step go" || echo "@@GATE $step $(cat /tmp/gate.out)"
}
modules() { grep -c -E '^(target_core_mod|target_core_file|target_core_iblock|iscsi_target_mod) ' /proc/modules; }
# The block device of this guest's session, once the kernel's scan after the
# login has made it (10 s at most); empty if none came.
session_disk() {
  i=0
  while [ -z "$(ls /sys/class/iscsi_session/session*/device/target*/*/block 2>/dev/null)" ] && [ $i -lt 100 ]; do
    sleep 0.1; i=$((i + 1))
  done
  ls /sys/class/iscsi_session/session*/device/target*/*/block 2>/dev/null | head -1
}
# Waits (10 s at most) for this guest's sessions to leave LOGGED_IN.
sessions_leave() {
  i=0
  while [ "$(cat /sys/class/iscsi_session/session*/state)" = LOGGED_IN ] && [ $i -lt 100 ]; do
    sleep 0.1; i=$((i + 1))
  done
}
target_of() { # a set's first record's target
  tr -d '\n' <"$1" | sed 's/.*"SM_MDT_SCSI_TARGET_IQN": *"\([^"]*\)".*/\1/'
}

# 1. The first requests find no module loaded and configfs unmounted.
echo "@@MODULES before $(modules)"
target_side map-a map /ksso/a.json
target_side map-b map /ksso/b.json
target_side map-dev map /ksso/dev.json
echo "@@MODULES after $(modules)"
grep -q " /sys/kernel/config configfs " /proc/mounts && echo "@@CONFIGFS mounted" || echo "@@CONFIGFS missing"
T1=$(target_of /ksso/a.json)
echo "@@ATTRIB generate_node_acls $(cat $cfg/iscsi/$T1/tpgt_1/attrib/generate_node_acls)"
echo "@@ATTRIB enable $(cat $cfg/iscsi/$T1/tpgt_1/enable)"
gate mapped /ksso/a.json /ksso/b.json /ksso/dev.json

# 2. The developer snapshot's grant moves to the second mount host's name.
sed -i 's/"mountHostId": 7/"mountHostId": 8/' /ksso/dev.json
target_side remap map /ksso/dev.json --remap
gate remapped /ksso/dev.json

# 3. The first host's unmap leaves the second's LUN in the shared target.
target_side unmap-a unmap /ksso/a.json
gate unmapped /ksso/b.json

# 3b. ksso-host list reads configfs and the records; then host B's LUN and its
# mapping are removed by hand, the target left: list names it, and the
# repeated map makes them again from the record.
listed() { # tag
  KSSO_CONFIG_DIR=$etc /ksso/ksso-host list --json >/tmp/list-$1.json 2>/tmp/list-$1.err
  rc=$?
  echo "@@LIST $1 rc $rc backend $(grep -c '"backend": "lio"' /tmp/list-$1.json) missing $(grep -c '"kind": "lun-missing"' /tmp/list-$1.json)"
  [ $rc -eq 0 ] || { echo "@@BEGIN list-$1"; cat /tmp/list-$1.err; grep '"message"' /tmp/list-$1.json; echo "@@END list-$1"; }
}
listed before
TB=$(target_of /ksso/b.json)
for d in $cfg/iscsi/$TB/tpgt_1/acls/$B/lun_* $cfg/iscsi/$TB/tpgt_1/lun/lun_*; do
  for f in "$d"/*; do [ -L "$f" ] && rm "$f"; done
  rmdir "$d"
done
listed removed
# On a copy: the repeated map records the LUN it reuses by number alone.
cp /ksso/b.json /ksso/b2.json
target_side map-b-again map /ksso/b2.json
listed repaired
gate repaired /ksso/b2.json

# 3c. The portal group switched by hand to admit every initiator: a stranger
# on this machine reads and logs out, which leaves the kernel an ACL it
# generated and keeps, and this guest's initiator, granted nothing there,
# logs in and stays. The next request on that target switches it back and
# makes the group anew: the session ends, and neither name gets in again.
tpg_b=$cfg/iscsi/$TB/tpgt_1
echo 1 >$tpg_b/attrib/generate_node_acls
node_b() { iscsiadm -m node -T "$TB" -p 127.0.0.1:3260 "$@" >/dev/null 2>&1; }
node_b -o new
node_b -o update -n node.session.timeo.replacement_timeout -v 2
node_b --login
echo "@@RC open-login $?"
odev=$(session_disk)
timeout 30 dd if=/dev/"$odev" of=/dev/null bs=512 count=1 iflag=direct 2>/dev/null
echo "@@RC open-read $?"
echo "@@ATTRIB cache_dynamic_acls-open $(cat $tpg_b/attrib/cache_dynamic_acls)"
gate opened /ksso/b2.json
target_side map-b-open map /ksso/b2.json
echo "@@ATTRIB generate_node_acls-after $(cat $tpg_b/attrib/generate_node_acls)"
sessions_leave
echo "@@SESSIONS open-after $(cat /sys/class/iscsi_session/session*/state)"
timeout 30 dd if=/dev/"$odev" of=/dev/null bs=512 count=1 iflag=direct 2>/dev/null
echo "@@RC open-read-after $?"
node_b --logout
node_b --login
echo "@@RC open-login-after $?"
node_b --logout
node_b -o delete
gate closed /ksso/b2.json

# 3d. The group's portal removed and the group disabled by hand: nobody logs
# in; list names both, and the next request on that target puts them back.
rmdir $tpg_b/np/0.0.0.0:3260
echo 0 >$tpg_b/enable
KSSO_CONFIG_DIR=$etc /ksso/ksso-host list --json >/tmp/list-unserved.json 2>/dev/null
echo "@@LIST unserved rc $? portal $(grep -c '"kind": "portal-missing"' /tmp/list-unserved.json) disabled $(grep -c '"kind": "portal-group-disabled"' /tmp/list-unserved.json)"
gate unserved /ksso/b2.json
target_side map-b-served map /ksso/b2.json
echo "@@ATTRIB served $([ -d $tpg_b/np/0.0.0.0:3260 ] && echo portal) $(cat $tpg_b/enable)"
listed served
gate served /ksso/b2.json

# 4. A session of this guest's initiator on the shared target ends when its
# last LUN there is unmapped, which removes its ACL.
target_side map-g map /ksso/g.json
set -- "$(target_of /ksso/g.json)"
iscsiadm -m node -o new -T "$1" -p 127.0.0.1:3260 >/dev/null 2>&1
iscsiadm -m node -T "$1" -p 127.0.0.1:3260 -o update -n node.session.timeo.replacement_timeout -v 2 >/dev/null 2>&1
iscsiadm -m node -T "$1" -p 127.0.0.1:3260 --login >/dev/null 2>&1
echo "@@RC g-login $?"
echo "@@SESSIONS acl $(grep -c 'LIO Session ID' "$cfg/iscsi/$1/tpgt_1/acls/$G/info")"
echo "@@SESSIONS state $(cat /sys/class/iscsi_session/session*/state)"
gdev=$(session_disk)
echo "@@DISK g ${gdev:-none}"
target_side unmap-g unmap /ksso/g.json
echo "@@ACL g $([ -e "$cfg/iscsi/$1/tpgt_1/acls/$G" ] && echo present || echo gone)"
# The initiator finds its session ended and is refused when it logs in again.
sessions_leave
echo "@@SESSIONS state-after $(cat /sys/class/iscsi_session/session*/state)"
timeout 30 dd if=/dev/"$gdev" of=/dev/null bs=512 count=1 iflag=direct 2>/dev/null
echo "@@RC g-read-after $?"
iscsiadm -m node -T "$1" -p 127.0.0.1:3260 --logout >/dev/null 2>&1
iscsiadm -m node -T "$1" -o delete >/dev/null 2>&1

# 4b. CHAP: chap.ini gives host H an account; its grant demands it on the
# portal group, which this machine's libiscsi tries with and without it.
printf '[client 9]\ninitiator_iqn = %s\nuser = lio-h\nsecret = %s\n' "$H" "$HSECRET" >$etc/chap.ini
chmod 600 $etc/chap.ini
target_side map-h map /ksso/h.json
TH=$(target_of /ksso/h.json)
echo "@@ATTRIB chap-authentication $(cat $cfg/iscsi/$TH/tpgt_1/attrib/authentication)"
echo "@@ATTRIB chap-userid $(cat $cfg/iscsi/$TH/tpgt_1/acls/$H/auth/userid)"
gate chap /ksso/h.json
# 4c. An unprivileged user cannot read the CHAP secret from configfs, whatever
# mode the attribute shows; a plain attribute beside it reads, so the refusal
# is the secret's own. Only whether something was read is reported.
acl_h=$cfg/iscsi/$TH/tpgt_1/acls/$H
grep -q '^nobody:' /etc/passwd || echo 'nobody:x:65534:65534:nobody:/:/bin/sh' >>/etc/passwd
grep -q '^nogroup:' /etc/group || echo 'nogroup:x:65534:' >>/etc/group
nobody() { su -s /bin/sh nobody -c "$*"; }
echo "@@UNPRIV uid $(nobody id -u)"
echo "@@UNPRIV mode $(stat -c %a $acl_h/auth/password)"
echo "@@UNPRIV plain $(nobody cat $cfg/iscsi/$TH/tpgt_1/attrib/authentication 2>/dev/null)"
for attr in password userid; do
  if [ -n "$(nobody cat $acl_h/auth/$attr 2>/dev/null)" ]; then
    echo "@@UNPRIV $attr read"
  else
    echo "@@UNPRIV $attr refused"
  fi
done
target_side unmap-h unmap /ksso/h.json
if grep -rqF "$HSECRET" /tmp/*.log /var/lib/ksso-lio /ksso/h.json 2>/dev/null; then
  echo "@@SECRET found"
else
  echo "@@SECRET none"
fi
rm $etc/chap.ini

# 5. The kernel loses the whole configuration (a module reload); the next
# request's service start brings the exports back.
unlink_in() { for f in "$1"/*; do [ -L "$f" ] && rm "$f"; done; }
for acl in $cfg/iscsi/iqn.*/tpgt_1/acls/*; do
  for m in "$acl"/lun_*; do unlink_in "$m"; rmdir "$m"; done
  rmdir "$acl"
done
for l in $cfg/iscsi/iqn.*/tpgt_1/lun/lun_*; do unlink_in "$l"; rmdir "$l"; done
for np in $cfg/iscsi/iqn.*/tpgt_1/np/*; do rmdir "$np"; done
for t in $cfg/iscsi/iqn.*; do rmdir "$t/tpgt_1" "$t"; done
for o in $cfg/core/*/*/; do rmdir "$o" 2>/dev/null; done
for h in $cfg/core/*/; do rmdir "$h" 2>/dev/null; done
rmdir $cfg/iscsi
rmmod iscsi_target_mod target_core_file target_core_iblock target_core_mod
echo "@@MODULES lost $(modules)"
target_side restore map /ksso/own.json
gate restored /ksso/b.json /ksso/dev.json

# 6. The whole round trip in this guest: its kernel initiator logs in to its
# own target through the plug-in and reads the snapshot.
KSSO_CONFIG_DIR=$etc /ksso/ksso-host map --snapshots /ksso/own.json --plugin /ksso/libKSSOSCSIServer.so \
  --iscsiadm /sbin/iscsiadm >/tmp/own-map.log 2>&1
echo "@@RC own-mount $?"
dev=$(grep -o '"mappedDevice": *"[^"]*"' /ksso/own.json | sed 's/.*"\([^"]*\)"$/\1/')
echo "@@DEVICE own $dev"
echo "@@SECTOR own $(dd if="$dev" bs=512 count=1 2>/dev/null | md5sum | cut -d' ' -f1)"
echo "@@SECTOR file $(dd if=/snap/hw2.img bs=512 count=1 2>/dev/null | md5sum | cut -d' ' -f1)"
KSSO_CONFIG_DIR=$etc /ksso/ksso-host unmap --snapshots /ksso/own.json --plugin /ksso/libKSSOSCSIServer.so \
  --iscsiadm /sbin/iscsiadm >/tmp/own-unmap.log 2>&1
echo "@@RC own-release $?"
iscsiadm -m session >/dev/null 2>&1
echo "@@RC own-sessions $?"
target_side unmap-own unmap /ksso/own.json
target_side unmap-b unmap /ksso/b.json
target_side unmap-dev unmap /ksso/dev.json
echo "@@LEFT targets $(ls $cfg/iscsi | grep -c '^iqn\.') objects $(ls $cfg/core/*/ 2>/dev/null | grep -c ksso-)"
gate cleaned /ksso/b.json

# 7. Map plus unmap per snapshot, on this backend and on tgt, in this guest.
n=8
i=1
list=
while [ $i -le $n ]; do
  truncate -s 8M /snap/bench$i.img
  list="$list${list:+, }$(record $((9500 + i)) /snap/bench$i.img "$B")"
  i=$((i + 1))
done
set_of "$list" >/tmp/bench.template
tgtd --iscsi portal=127.0.0.1:3261 --control-port 77 --nr_iothreads 1 >/dev/null 2>&1
sed -e 's/sBackend = lio/sBackend = tgt/' -e 's#/var/lib/ksso-lio#/var/lib/ksso-tgt#' $etc/registry.ini >/tmp/tgt-registry
printf 'sTgtadm = /sbin/tgtadm\nnTgtControlPort = 77\nsTgtdCommand =\n' >/tmp/tgt-keys
mkdir -p /ksso/tgt/etc
cp $etc/clients.ini /ksso/tgt/etc/
sed '/^\[ScsiTarget\]/r /tmp/tgt-keys' /tmp/tgt-registry >/ksso/tgt/etc/registry.ini
centis() { read up rest </proc/uptime; echo "${up%.*}${up#*.}"; }
for round in 1 2 3; do
  for backend in lio tgt; do
    d=$etc
    [ $backend = lio ] || d=/ksso/tgt/etc
    cp /tmp/bench.template /tmp/bench.json
    t0=$(centis)
    KSSO_CONFIG_DIR=$d /ksso/ksso-host map --target-side --snapshots /tmp/bench.json \
      --plugin /ksso/libKSSOSCSIServer.so >/tmp/bench-map.log 2>&1 || echo "@@RC bench-map-$backend $?"
    t1=$(centis)
    KSSO_CONFIG_DIR=$d /ksso/ksso-host unmap --target-side --snapshots /tmp/bench.json \
      --plugin /ksso/libKSSOSCSIServer.so >/tmp/bench-unmap.log 2>&1 || echo "@@RC bench-unmap-$backend $?"
    t2=$(centis)
    echo "@@BENCH $backend $round $n $(((t1 - t0) * 10)) $(((t2 - t1) * 10))"
  done
done
echo "@@DONE"
poweroff -f
