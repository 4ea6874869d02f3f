# shellcheck shell=bash
# shellcheck disable=SC2154 # tgtadm_real and tgtd_bin come from the sourcing script
# Sourced by the benchmark scripts and the package check: a private tgtd
# (started and stopped by scripts/lib/private-tgtd.sh), a work directory, and
# the plug-in's configuration for them. Everything is removed on exit; tgtd is
# stopped by its PID (it ignores SIGTERM).
#
# Sets: work, ctl, tgtd_port, tgtd_pid. Needs: tgtadm_real, tgtd_bin.

work=$(mktemp -d /tmp/ksso-bench.XXXXXX)
tgtadm_bin=$tgtadm_real
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib/private-tgtd.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/private-tgtd.sh"
ctl=

work_cleanup() {
  private_tgtd_stop
  if [ -n "${KEEP:-}" ]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap work_cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "$*" >&2
  KEEP=1
  exit 1
}

tgt() { "$tgtadm_real" -C "$ctl" --lld iscsi "$@"; }

start_tgtd() {
  private_tgtd_start "$work/tgtd.log" || exit 1
  ctl=$tgtd_ctl
}

targets_in_tgtd() { tgt --op show --mode target | grep -c '^Target ' || true; }

# The plug-in's registry.ini and clients.ini in $work/config, with the given
# tgtadm program; client 7 is this host's portal, client 21 the mount host.
write_config() { # tgtadm_program client_iqn [transport]
  mkdir -p "$work/config" "$work/state"
  cat >"$work/config/registry.ini" <<EOF
[ClientCore]
sSCSIServerClientIQN = $2
[Platform]
sPhysicalMachine = bench-storage
[ScsiTarget]
sTgtadm = $1
sTgtTransport = ${3:-auto}
nTgtControlPort = $ctl
sTgtdCommand =
sStateDir = $work/state
sDevSnapDir = $work/devsnaps
EOF
  cat >"$work/config/clients.ini" <<EOF
[client 7]
hostname = 127.0.0.1
iscsi_port = $tgtd_port
[client 21]
devsnap_initiator_iqn = $2
EOF
}

# Sparse 1 MiB backing files $work/disks/d0 ... for hardware snapshots.
make_disks() { # count
  mkdir -p "$work/disks"
  local i
  for ((i = 0; i < $1; i++)); do
    [ -e "$work/disks/d$i" ] || truncate -s 1M "$work/disks/d$i"
  done
}

# A snapshot-set file of count hardware snapshots with ids first_id ...,
# backed by $work/disks/d0 ...
write_set() { # count file first_id
  local i sep=
  {
    printf '{"request": {"volumeFlags": 0, "actionFlags": 0, "serviceNumber": 0},\n "snapshots": [\n'
    for ((i = 0; i < $1; i++)); do
      printf '%s  {"uuid": "bench-%d", "id": %d, "mountHostId": 21, "scsiServerHostId": 7, "mappedDevice": "%s"}' \
        "$sep" "$i" $(($3 + i)) "$work/disks/d$i"
      sep=$',\n'
    done
    printf '\n]}\n'
  } >"$2"
}

statuses() { grep -c "\"status\": $1\b" "$2" || true; }
