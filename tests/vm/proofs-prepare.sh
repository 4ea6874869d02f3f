# shellcheck shell=bash
# shellcheck disable=SC2154  # run, host_bin, plugin and the rest: set by the caller
# Sourced by mount-host-test.sh: the storage side of the guest's proof
# scenarios (guest-proofs.sh), where the target shows the guest more than the
# snapshot's own disk. The plug-in's storage side exports snapshots 9201 to
# 9206 on tgtd A (127.0.0.1); then, as an administrator or another tool
# would, this script adds by hand:
#   9201  a second storage host (tgtd B on 127.0.0.2, the guest's 10.0.2.101)
#         serving a target of the same name with an impostor LUN of the same
#         number and serial;
#   9202  in the snapshot's target, LUN 5 of another serial, and the
#         snapshot's own LUN 1 deleted;
#   9203  in the snapshot's target, LUN 2 tagged for the guest too, which the
#         record is rewritten to name (LUN 1, the lowest, is the wrong one);
#   9204  nothing: its image holds an ext2 file system the guest mounts;
#   9205  nothing: the guest stops iscsid before its release;
#   9206  another tool's initiator name bound to the target, and a LUN 2
#         tagged for it, which the guest logs in to through an iface of its own.
# Every image has a marker in sector 0: md5 of the first 512 bytes tells
# which disk the guest read.
#
# Needs from the caller: run, host_bin, plugin, guest_iqn, tool_iqn,
# tgtadm_bin, control (tgtd A's control port), snapshot() and private_tgtd_*.
# Sets tgtd_b_pid, tgtd_b_port, tgtd_b_ctl; proofs_stop stops tgtd B.

tgtd_b_pid='' tgtd_b_port='' tgtd_b_ctl=''

# As the storage host tags a LUN granted to one initiator (os/GrantTag.h).
grant_tag() {
  local s=$1 h=1469598103934665603 i c
  for ((i = 0; i < ${#s}; i++)); do
    printf -v c '%d' "'${s:i:1}"
    h=$(((h ^ c) * 1099511628211))
  done
  printf 'ksso-g-%016x' "$h"
}

proofs_stop() {
  if [ -n "$tgtd_b_pid" ]; then
    kill -9 "$tgtd_b_pid" 2>/dev/null || true
    wait "$tgtd_b_pid" 2>/dev/null || true
    rm -f "/var/run/tgtd/socket.$tgtd_b_ctl" "/var/run/tgtd/socket.$tgtd_b_ctl.lock"
    tgtd_b_pid=
  fi
}

# tgtd B: a second storage host on 127.0.0.2, a few tries for free ports.
proofs_start_tgtd_b() {
  local deadline
  for _ in 1 2 3; do
    tgtd_b_port=$(private_tgtd_free_port) && tgtd_b_ctl=$(private_tgtd_free_control_port) || return 1
    "$tgtd_bin" -f --iscsi "portal=127.0.0.2:$tgtd_b_port" --control-port "$tgtd_b_ctl" \
      --nr_iothreads 1 >>"$run/tgtd-b.log" 2>&1 &
    tgtd_b_pid=$!
    deadline=$((SECONDS + 10))
    while [ $SECONDS -lt $deadline ] && kill -0 "$tgtd_b_pid" 2>/dev/null; do
      if timeout 2 "$tgtadm_bin" -C "$tgtd_b_ctl" --lld iscsi --op show --mode portal 2>/dev/null |
        grep -qF "Portal: 127.0.0.2:$tgtd_b_port," &&
        (exec 3<>"/dev/tcp/127.0.0.2/$tgtd_b_port") 2>/dev/null; then
        return 0
      fi
      sleep 0.1
    done
    proofs_stop
  done
  echo "FAIL: tgtd B did not start on 127.0.0.2" >&2
  return 1
}

a() { timeout 10 "$tgtadm_bin" -C "$control" --lld iscsi "$@"; }
b() { timeout 10 "$tgtadm_bin" -C "$tgtd_b_ctl" --lld iscsi "$@"; }

# The tid of target NAME on tgtd A.
tid_of() {
  a --op show --mode target | sed -n "s/^Target \([0-9]*\): $1\$/\1/p"
}

# A record's metadata value, from a snapshot-set file.
meta() { # file key
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["snapshots"][0]["metadata"][sys.argv[2]])' "$1" "$2"
}

image() { # file text [mkfs]
  truncate -s 16M "$1"
  [ -z "${3:-}" ] || mke2fs -q -F -t ext2 "$1" >/dev/null
  printf '%s\n' "$2" | dd of="$1" conv=notrunc status=none
}

proofs_prepare() {
  local n mkfs ids=(9201 9202 9203 9204 9205 9206)
  for n in "${ids[@]}"; do
    mkfs=''
    [ "$n" != 9204 ] || mkfs=mkfs
    image "$run/proof$n.img" "ksso vm proof snapshot $n" "$mkfs"
    printf '{"snapshots": [%s]}\n' "$(snapshot "$n" "$run/proof$n.img" "$guest_iqn")" >"$run/p$n.json"
    KSSO_CONFIG_DIR=$run/storage-etc timeout 60 "$host_bin" map --target-side --plugin "$plugin" \
      --snapshots "$run/p$n.json" >"$run/p$n.target.log" 2>&1 ||
      { echo "FAIL: target-side map of proof $n"; cat "$run/p$n.target.log"; return 1; }
  done
  local iqn tid serial
  # 9201: tgtd B serves a target of the same name, LUN 1 with the same serial.
  proofs_start_tgtd_b || return 1
  iqn=$(meta "$run/p9201.json" SM_MDT_SCSI_TARGET_IQN)
  serial=$(meta "$run/p9201.json" SM_MDT_SCSI_LUN_PROP | cut -d'|' -f2)
  image "$run/wrong9201.img" "ksso vm WRONG disk: another storage host"
  b --op new --mode target --tid 1 -T "$iqn" &&
    b --op new --mode logicalunit --tid 1 --lun 1 -b "$run/wrong9201.img" &&
    b --op update --mode logicalunit --tid 1 --lun 1 --params "scsi_sn=$serial" &&
    b --op bind --mode target --tid 1 -I ALL || return 1
  # 9202: LUN 5 of another serial; the recorded LUN 1 is gone.
  tid=$(tid_of "$(meta "$run/p9202.json" SM_MDT_SCSI_TARGET_IQN)")
  image "$run/wrong9202.img" "ksso vm WRONG disk: another LUN"
  a --op new --mode logicalunit --tid "$tid" --lun 5 -b "$run/wrong9202.img" &&
    a --op update --mode logicalunit --tid "$tid" --lun 5 --params scsi_sn=WRONG-SERIAL-5 &&
    a --op delete --mode logicalunit --tid "$tid" --lun 1 || return 1
  # 9203: LUN 2 tagged for the guest as LUN 1 is; the record names LUN 2.
  tid=$(tid_of "$(meta "$run/p9203.json" SM_MDT_SCSI_TARGET_IQN)")
  image "$run/right9203.img" "ksso vm proof snapshot 9203, LUN 2"
  a --op new --mode logicalunit --tid "$tid" --lun 2 -b "$run/right9203.img" &&
    a --op update --mode logicalunit --tid "$tid" --lun 2 \
      --params "scsi_sn=PROOF-SERIAL-2,scsi_id=$(grant_tag "$guest_iqn")" || return 1
  python3 - "$run/p9203.json" "$guest_iqn" <<'PY' || return 1
import json, sys
path, guest = sys.argv[1], sys.argv[2]
data = json.load(open(path))
data["snapshots"][0]["metadata"]["SM_MDT_SCSI_LUN_PROP"] = "2|PROOF-SERIAL-2|" + guest
json.dump(data, open(path, "w"), indent=1)
PY
  # 9206: another tool's initiator admitted, with a LUN tagged for it.
  tid=$(tid_of "$(meta "$run/p9206.json" SM_MDT_SCSI_TARGET_IQN)")
  image "$run/wrong9206.img" "ksso vm WRONG disk: another tool's LUN"
  a --op new --mode logicalunit --tid "$tid" --lun 2 -b "$run/wrong9206.img" &&
    a --op update --mode logicalunit --tid "$tid" --lun 2 \
      --params "scsi_sn=OTHER-TOOL-SERIAL,scsi_id=$(grant_tag "$tool_iqn")" &&
    a --op bind --mode target --tid "$tid" -Q "$tool_iqn" || return 1
  printf "tool_iqn=%s\n" "$tool_iqn" >"$run/proofs.env"
}
