#!/bin/sh
# /init of the mount-host guest. It maps and unmaps the snapshot sets that the
# storage host prepared under /ksso (granted.json, and refused.json where it
# is there, and chap.json with chap-wrong.ini and chap-right.ini, and the
# proof scenarios of guest-proofs.sh where it is there), and reports
# on the serial console between @@ markers for the host to check and the demo
# to narrate.
# The firmware's last words end without a line feed.
echo
. /ksso/guest-boot.sh
guest_mounts hidepid
guest_initiator

export KSSO_CONFIG_DIR=/ksso/etc
# With the CHAP scenario the plug-in logs to a file, every iscsiadm run with it.
if [ -e /ksso/chap.json ]; then
  printf '[Log]\nnLogLevel = 3\nsLogFile = /ksso/plugin.log\n' >>$KSSO_CONFIG_DIR/registry.ini
fi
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
if [ -e /ksso/chap.json ]; then
  # The CHAP target of scenario three and the proof scenarios' targets
  # (ks.snap.92NN) are left out of the count: their records are checked there.
  chap_iqn=$(grep -o '"SM_MDT_SCSI_TARGET_IQN": *"[^"]*"' /ksso/chap.json | sed 's/.*"\([^"]*\)"$/\1/')
  echo "@@NODES $(find /etc/iscsi/nodes -mindepth 1 -maxdepth 1 ! -name "$chap_iqn" \
    ! -name '*:ks.snap.92??' | wc -l)"
  echo "@@LISTED nodes $(iscsiadm -m node 2>/dev/null | grep -v -F "$chap_iqn" |
    grep -v -c ':ks\.snap\.92..$')"
else
  echo "@@NODES $(find /etc/iscsi/nodes -mindepth 1 -maxdepth 1 | wc -l)"
  iscsiadm -m node >/dev/null 2>&1
  echo "@@RC nodes $?"
fi

# Scenario two: the storage host granted the LUN to another initiator name.
if [ -e /ksso/refused.json ]; then
  start=$(date +%s)
  echo "@@BEGIN refused-log"; host map --snapshots /ksso/refused.json; rc=$?; echo "@@END refused-log"
  echo "@@RC refused $rc"
  echo "@@SECONDS refused $(($(date +%s) - start))"
  report refused-file /ksso/refused.json
fi
# Scenario three: a target that demands CHAP, mapped without an account, with
# a wrong secret, and with the right (mutual) accounts, then unmapped.
if [ -e /ksso/chap.json ]; then
  chap() { # name [chap.ini to install]
    rm -f $KSSO_CONFIG_DIR/chap.ini
    [ -z "${2:-}" ] || (umask 077 && cat "$2" >$KSSO_CONFIG_DIR/chap.ini)
    cp /ksso/chap.json /tmp/chap-$1.json
    start=$(date +%s)
    echo "@@BEGIN chap-$1-log"; host map --snapshots /tmp/chap-$1.json; rc=$?; echo "@@END chap-$1-log"
    echo "@@RC chap-$1 $rc"
    echo "@@SECONDS chap-$1 $(($(date +%s) - start))"
    report chap-$1-file /tmp/chap-$1.json
  }
  chap none
  chap wrong /ksso/chap-wrong.ini
  chap right /ksso/chap-right.ini
  for dev in $(grep -o '"mappedDevice": *"[^"]*"' /tmp/chap-right.json | sed 's/.*"\([^"]*\)"$/\1/'); do
    echo "@@SECTOR chap $(dd if="$dev" bs=512 count=1 2>/dev/null | md5sum | cut -d' ' -f1)"
  done
  echo "@@BEGIN chap-unmap-log"; host unmap --snapshots /tmp/chap-right.json; rc=$?; echo "@@END chap-unmap-log"
  echo "@@RC chap-unmap $rc"
  echo "@@LISTED chap-nodes $(find /etc/iscsi/nodes -mindepth 1 -maxdepth 1 -name "$chap_iqn" | wc -l)"
  report plugin-log /ksso/plugin.log
fi
# Scenarios where the guest sees more than the snapshot's own disk.
[ ! -e /ksso/guest-proofs.sh ] || . /ksso/guest-proofs.sh
echo "@@DONE"
poweroff -f
