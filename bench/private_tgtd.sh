# shellcheck shell=bash
# shellcheck disable=SC2154 # tgtadm_real and tgtd_bin come from the sourcing script
# Sourced by the benchmark scripts: a private tgtd on a free loopback port
# and an unused control port, a work directory, and the plug-in's
# configuration for them. Everything is removed on exit; tgtd is stopped by
# its PID (it ignores SIGTERM).
#
# Sets: work, ctl, tgtd_port, tgtd_pid. Needs: tgtadm_real, tgtd_bin.

work=$(mktemp -d /tmp/ksso-bench.XXXXXX)
tgtd_pid=
ctl=
tgtd_port=

private_tgtd_cleanup() {
  if [ -n "$tgtd_pid" ]; then
    kill -KILL "$tgtd_pid" 2>/dev/null || true
    wait "$tgtd_pid" 2>/dev/null || true
    # Its socket files stay behind; they did not exist before it started.
    rm -f "/var/run/tgtd/socket.$ctl" "/var/run/tgtd/socket.$ctl.lock"
  fi
  if [ -n "${KEEP:-}" ]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap private_tgtd_cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "$*" >&2
  KEEP=1
  exit 1
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

tgt() { "$tgtadm_real" -C "$ctl" --lld iscsi "$@"; }

start_tgtd() {
  local port i
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    ctl=$((2000 + RANDOM % 30000)) # tgt's control ports end at 32767
    port_free "$port" || continue
    [ -e "/var/run/tgtd/socket.$ctl" ] && continue
    # One I/O thread per LUN instead of 16: with a thousand other exports the
    # default runs into the machine's limit on threads; the control path timed
    # here does not use them.
    "$tgtd_bin" -f --iscsi "portal=127.0.0.1:$port" --control-port "$ctl" --nr_iothreads 1 \
      </dev/null >"$work/tgtd.log" 2>&1 &
    tgtd_pid=$!
    for i in $(seq 100); do
      if tgt --op show --mode sys >/dev/null 2>&1; then
        tgtd_port=$port
        return 0
      fi
      kill -0 "$tgtd_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$tgtd_pid" 2>/dev/null || true
    wait "$tgtd_pid" 2>/dev/null || true
    tgtd_pid=
  done
  echo "could not start a private tgtd; its last words:" >&2
  cat "$work/tgtd.log" >&2
  exit 1
}

targets_in_tgtd() { tgt --op show --mode target | grep -c '^Target ' || true; }

# The plug-in's registry.ini and clients.ini in $work/config, with the given
# tgtadm program; client 7 is this host's portal, client 21 the mount host.
write_config() { # tgtadm_program client_iqn
  mkdir -p "$work/config" "$work/state"
  cat >"$work/config/registry.ini" <<EOF
[ClientCore]
sSCSIServerClientIQN = $2
[Platform]
sPhysicalMachine = bench-storage
[ScsiTarget]
sTgtadm = $1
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
