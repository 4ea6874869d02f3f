# shellcheck shell=bash
# Sourced by the scripts that need a private tgtd on loopback (the benchmarks,
# the package check, the VM test): its portal on a free port of 127.0.0.1 and a
# control port no other tgtd uses. It counts as started once its control
# socket answers with its own portal (tgtd that cannot bind the portal it was
# given runs on with its default ones, and a second tgtd on a control port
# gives up only after the first has answered for it) and the portal accepts
# connections. A start that lost a port to someone else is tried again. It is
# stopped by its PID with SIGKILL (tgtd ignores SIGTERM), reaped, and the
# socket files it made are removed. The C++ tools and tests start theirs the
# same way (tools/launch/LoopbackTgtd.h).
#
#   private_tgtd_start LOGFILE   sets tgtd_pid, tgtd_port and tgtd_ctl; on failure
#                                says why on stderr and returns 1
#   private_tgtd_stop            idempotent; call it from the script's EXIT trap
#
# Optional before sourcing: tgtd_bin, tgtadm_bin (default: found in PATH or
# /usr/sbin). Needs bash, ss (iproute2), timeout and stat (coreutils).

tgtd_bin=${tgtd_bin:-$(PATH=$PATH:/usr/sbin:/sbin command -v tgtd || echo /usr/sbin/tgtd)}
tgtadm_bin=${tgtadm_bin:-$(PATH=$PATH:/usr/sbin:/sbin command -v tgtadm || echo /usr/sbin/tgtadm)}
tgtd_pid=
tgtd_port=
tgtd_ctl=
private_tgtd_answered= # it answered for its own portal: the control port's files are its

# A port on 127.0.0.1 that no socket uses now.
private_tgtd_free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((32768 + RANDOM % 28000))
    if [ -z "$(ss -Htan "sport = :$p" 2>/dev/null)" ]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# A control port in tgt's range (1..32767) without tgtd's socket files.
private_tgtd_free_control_port() {
  local c
  for _ in $(seq 1 100); do
    c=$((1 + RANDOM % 32767))
    if [ ! -e "/var/run/tgtd/socket.$c" ] && [ ! -e "/var/run/tgtd/socket.$c.lock" ]; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

# The PID that holds the control port's lock (a POSIX lock, listed in
# /proc/locks by inode); nothing when nobody does.
private_tgtd_lock_holder() { # control_port
  local inode
  inode=$(stat -c %i "/var/run/tgtd/socket.$1.lock" 2>/dev/null) || return 0
  awk -v inode="$inode" '$2 == "POSIX" && $6 ~ (":" inode "$") { print $5; exit }' /proc/locks
}

private_tgtd_stop() {
  [ -n "$tgtd_pid" ] || return 0
  local holder own=
  holder=$(private_tgtd_lock_holder "$tgtd_ctl")
  # Ours when our tgtd holds the lock now, or held it and nobody took it since.
  if [ "$holder" = "$tgtd_pid" ] || { [ -z "$holder" ] && [ -n "$private_tgtd_answered" ]; }; then
    own=1
  fi
  kill -KILL "$tgtd_pid" 2>/dev/null || true
  wait "$tgtd_pid" 2>/dev/null || true
  tgtd_pid=
  private_tgtd_answered=
  if [ -n "$own" ]; then
    rm -f "/var/run/tgtd/socket.$tgtd_ctl" "/var/run/tgtd/socket.$tgtd_ctl.lock"
  fi
}

# One try on tgtd_port and tgtd_ctl: 0 ready, 1 a port was taken, 2 no use trying again.
private_tgtd_launch() { # logfile
  local portals deadline=$((SECONDS + 10))
  private_tgtd_answered=
  # One I/O thread per LUN instead of 16: with many exports the default runs
  # into the machine's limit on threads.
  "$tgtd_bin" -f --iscsi "portal=127.0.0.1:$tgtd_port" --control-port "$tgtd_ctl" \
    --nr_iothreads 1 </dev/null >>"$1" 2>&1 &
  tgtd_pid=$!
  while [ "$SECONDS" -le "$deadline" ]; do
    if ! kill -0 "$tgtd_pid" 2>/dev/null; then
      wait "$tgtd_pid" 2>/dev/null || true
      tgtd_pid=
      private_tgtd_problem="tgtd exited at once on 127.0.0.1:$tgtd_port, control port $tgtd_ctl"
      return 1
    fi
    if portals=$(timeout 2 "$tgtadm_bin" -C "$tgtd_ctl" --lld iscsi --op show --mode portal 2>/dev/null); then
      if [[ $portals != *"Portal: 127.0.0.1:$tgtd_port,"* ]]; then
        private_tgtd_problem="control port $tgtd_ctl answers without the portal 127.0.0.1:$tgtd_port: the port was taken, or another tgtd answers there"
        private_tgtd_stop
        return 1
      fi
      private_tgtd_answered=1
      if (exec 3<>"/dev/tcp/127.0.0.1/$tgtd_port") 2>/dev/null; then
        return 0
      fi
    fi
    sleep 0.01
  done
  private_tgtd_problem="tgtd did not answer on control port $tgtd_ctl and accept connections on 127.0.0.1:$tgtd_port within 10 s (a machine this busy needs a longer wait)"
  private_tgtd_stop
  return 2
}

private_tgtd_start() { # logfile
  local rc=1
  private_tgtd_stop
  if [ ! -x "$tgtd_bin" ] || [ ! -x "$tgtadm_bin" ]; then
    echo "cannot start a private tgtd: $tgtd_bin or $tgtadm_bin is not installed (bash scripts/setup installs tgt)" >&2
    return 1
  fi
  private_tgtd_problem="no attempt was made"
  for _ in 1 2 3 4 5 6 7 8; do
    if ! tgtd_port=$(private_tgtd_free_port); then
      private_tgtd_problem="no free port on 127.0.0.1 found"
      continue
    fi
    if ! tgtd_ctl=$(private_tgtd_free_control_port); then
      private_tgtd_problem="every control port drawn has tgtd's socket files in /var/run/tgtd (remove those of tgtd that no longer run)"
      continue
    fi
    rc=0
    private_tgtd_launch "$1" || rc=$?
    [ "$rc" = 0 ] && return 0
    [ "$rc" = 2 ] && break
  done
  [ "$rc" = 2 ] || private_tgtd_problem+="; each of the 8 attempts lost a port to another program: try again"
  echo "could not start a private tgtd: $private_tgtd_problem; its log ($1) ends:" >&2
  tail -n 20 "$1" >&2 2>/dev/null || true
  return 1
}
