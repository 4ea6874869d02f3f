#!/bin/sh
# /init of the guest that runs the audited soak on its own kernel target
# (lio-soak-test.sh): unpacks the payload (python3 and the soak), runs the
# soak against sBackend = lio, and reports on the serial console between
# "@@BEGIN soak" and "@@END soak", then "@@RC soak N". When the soak found a
# violation, its log and the outputs of the calls it names follow, since the
# guest's folders go with it.
echo
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
. /ksso/guest-boot.sh
guest_mounts
tar -xf /ksso/payload.tar -C / && rm /ksso/payload.tar
. /ksso/soak.args
echo "@@BEGIN soak"
# shellcheck disable=SC2086  # the options are words the host checked
{ "$PY" -S -E /ksso/soak/soak.py --backend lio $SOAK_OPTS --work-dir /tmp --keep \
  --ksso-host /ksso/ksso-host --plugin /ksso/libKSSOSCSIServer.so \
  --iscsi-read /ksso/ksso-iscsi-read 2>&1; echo $? >/tmp/soak.rc; } | tee /tmp/soak.out
echo "@@END soak"
rc=$(cat /tmp/soak.rc)
if [ "$rc" != 0 ]; then
  echo "@@BEGIN soak-log"
  cat /tmp/ksso-soak-*/soak.log 2>/dev/null | tail -60
  for f in $(grep -o '/tmp/ksso-soak-[^ )]*\.log' /tmp/soak.out | sort -u | head -8); do
    echo "== $f"
    tail -40 "$f"
  done
  # The latest calls of the run, and those on each set a violation names.
  for f in $(ls /tmp/ksso-soak-*/calls/*.log 2>/dev/null | tail -6); do
    echo "== $f"
    tail -30 "$f"
  done
  for set in $(sed -n 's/^VIOLATION: \([a-z0-9-]*\): .*/\1/p' /tmp/soak.out | sort -u); do
    for f in $(ls /tmp/ksso-soak-*/calls/*-"$set".json.log 2>/dev/null | tail -4); do
      echo "== $f"
      tail -60 "$f"
    done
  done
  # What configfs and the records show of each target a violation names.
  for t in $(grep '^VIOLATION' /tmp/soak.out | grep -o 'iqn\.2026-12\.com\.example\.scsiserver:[A-Za-z0-9.:-]*' | sort -u); do
    echo "== configfs: $t"
    find /sys/kernel/config/target/iscsi/"$t" \( -name 'lun_*' -o -type l \) 2>/dev/null |
      while read -r p; do [ -L "$p" ] && echo "$p -> $(readlink "$p")" || echo "$p"; done
    for l in /sys/kernel/config/target/iscsi/"$t"/tpgt_1/lun/lun_*/*; do
      [ -L "$l" ] || continue
      echo "$l: $(cat "$l"/enable 2>&1) $(cat "$l"/info 2>&1 | tr -s ' \n' ' ')"
    done
    echo "== records: $t"
    cat /tmp/ksso-soak-*/statefs/ksso/*/"$t".* 2>/dev/null
  done
  echo "== the kernel's log"
  dmesg | tail -40
  echo "@@END soak-log"
fi
echo "@@RC soak $rc"

# The auditor itself on this target: a LUN mapped by hand for a name never
# granted, and a granted name's mapping removed by hand, must both be seen.
# Only after a soak that ended clean; what it may leave (exports whose answer
# died with a killed ksso-host, which no request can name) is removed first.
[ "$rc" = 0 ] || poweroff -f
"$PY" -S -E -c 'import sys; sys.path.insert(0, "/ksso/soak")
from soaklib import lio, world
cfg = lio.Lio()
for name in cfg.show():
    if name.startswith(world.OUR_PREFIX):
        cfg.remove_target(name)
cfg.remove_objects(world.LIO_OBJECT_PREFIX)'
echo "@@BEGIN prove"
"$PY" -S -E /ksso/soak/soak.py --backend lio --seconds 5 --seed 1 --prove-auditor \
  --without kill,disk,foreign,hand-bind,configfs,shared-hw --work-dir /tmp \
  --ksso-host /ksso/ksso-host --plugin /ksso/libKSSOSCSIServer.so \
  --iscsi-read /ksso/ksso-iscsi-read 2>&1
echo "@@RC prove $?"
echo "@@END prove"
poweroff -f
