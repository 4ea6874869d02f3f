#!/usr/bin/env bash
# Starts a command in the background, in a session of its own and with its
# output in a file, and writes its PID to a file: a tgtd launcher for the
# service start, whose tgtd the test can then stop by PID.
# Usage: tgtd_fixture.sh PIDFILE LOGFILE PROGRAM [ARG...]
set -eu
pidfile=$1
log=$2
shift 2
setsid "$@" </dev/null >"$log" 2>&1 &
echo $! >"$pidfile"
