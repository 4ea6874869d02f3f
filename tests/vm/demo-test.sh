#!/usr/bin/env bash
# ksso-host demo with a QEMU guest as the mount host: the narrated round trip
# shows the guest's own lines, a /dev/sdX with the known first sector, the
# guest's unmap before the storage host's; a Ctrl-C while the guest is at work
# stops QEMU and tgtd by their PIDs and removes the working directory; and one
# while the guest image is being built stops the build with all it ran.
#
#   demo-test.sh BUILD_DIR
#
# The demo keeps its guest image in BUILD_DIR/vm/guest, as the VM test does.
# Exits 0 when every check passed, 1 when one failed, 77 when QEMU cannot run here.
set -euo pipefail

build=$(cd "$1" && pwd)
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "SKIP: qemu-system-x86_64 is not installed"
  exit 77
fi
host_bin=$build/tools/ksso-host/ksso-host
[ -x "$host_bin" ] || { echo "FAIL: $host_bin is not built"; exit 1; }

out=$(mktemp -d)
demo_pid=
cleanup() {
  if [ -n "$demo_pid" ]; then
    kill -9 "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  rm -rf "$out"
}
trap cleanup EXIT INT TERM

failed=0
check() { # description command...
  local what=$1
  shift
  if "$@"; then echo "PASS: $what"; else echo "FAIL: $what"; failed=1; fi
}
has() { grep -qF -- "$2" "$1"; }
# The number of the first line matching the regular expression; a large one
# when none does.
line_of() { grep -nE -- "$2" "$1" | head -1 | cut -d: -f1 | grep . || echo 999999; }
in_order() { # file regex...
  local file=$1 last=0 n
  shift
  for re in "$@"; do
    n=$(line_of "$file" "$re")
    [ "$n" -gt "$last" ] && [ "$n" != 999999 ] || return 1
    last=$n
  done
}
# The word after the first place the text appears at, up to a space or ')'.
word_after() {
  awk -v t="$2" '{ i = index($0, t); if (i) { w = substr($0, i + length(t)); sub(/[ )].*/, "", w); print w; exit } }' "$1"
}
# Gone, or at least no longer a QEMU of ours (its PID taken by someone else).
gone() { [ -n "$1" ] && { ! kill -0 "$1" 2>/dev/null || ! grep -q qemu "/proc/$1/cmdline" 2>/dev/null; }; }
gone_tgtd() { [ -n "$1" ] && { ! kill -0 "$1" 2>/dev/null || ! grep -q tgtd "/proc/$1/cmdline" 2>/dev/null; }; }
no_dir() { [ -n "$1" ] && [ ! -e "$1" ]; }
# Waits (at most $2 s) for the demo's output $1 to hold the text $3.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    has "$1" "$3" && return 0
    sleep 0.1
  done
  return 1
}

# The whole round trip, bounded as the demo bounds its guest, plus the rest.
log=$out/demo.log
started=$(date +%s)
rc=0
timeout -s KILL 400 "$host_bin" demo >"$log" 2>&1 || rc=$?
echo "vm demo: ran $(($(date +%s) - started)) s"
qemu=$(word_after "$log" "QEMU pid ")
check "the demo answers 0" [ "$rc" = 0 ]
check "the demo used a guest" has "$log" "boots the guest"
check "the guest's ksso-host lines are shown" has "$log" "    host: ksso_mapSnaps answered 0"
check "the plug-in stored a /dev/sdX in the guest's record" \
  grep -qE "^The plug-in stored /dev/sd[a-z]+ as the record's mappedDevice \(status 12\)\.$" "$log"
check "the guest read the known first sector" has "$log" "It is the known one"
check "the guest's unmap released the record" has "$log" "The record's status is 18."
check "no session and no node record are left in the guest" \
  eval 'has "$log" "(exit 21: no session)" && has "$log" "(exit 21: no node record)"'
check "the guest unmapped, then powered off, then the storage host unmapped" \
  in_order "$log" "^guest# ksso-host unmap " "^The guest powered off" \
  "^\\$ ksso-host unmap .* --target-side$"
check "the demo got to the end" has "$log" "demo: done, everything worked."
check "QEMU (pid $qemu) is gone" gone "$qemu"
check "tgtd is gone" gone_tgtd "$(word_after "$log" "tgtd pid ")"
check "the working directory is removed" no_dir "$(word_after "$log" "working directory ")"
if [ $failed -ne 0 ]; then
  echo "---- demo output"; cat "$log"
fi

# A Ctrl-C while the guest's ksso-host maps the record.
log=$out/interrupted.log
"$host_bin" demo >"$log" 2>&1 &
demo_pid=$!
if wait_for "$log" 300 "guest# ksso-host map"; then
  kill -INT "$demo_pid"
  wait_for "$log" 60 "demo: stopped by signal" || true
fi
rc=0
if has "$log" "demo: stopped by signal"; then
  wait "$demo_pid" || rc=$?
else
  kill -9 "$demo_pid" 2>/dev/null || true
  wait "$demo_pid" 2>/dev/null || rc=$?
  rc=killed
fi
demo_pid=
qemu=$(word_after "$log" "QEMU pid ")
check "an interrupted demo answers 130" [ "$rc" = 130 ]
check "the interrupt came while the guest was at work" \
  eval 'has "$log" "demo: interrupted." && ! has "$log" "The guest powered off"'
check "the clean-up stopped QEMU by its pid" has "$log" "stopped QEMU (pid $qemu)"
check "QEMU (pid $qemu) is gone" gone "$qemu"
tgtd=$(word_after "$log" "tgtd pid ")
check "the clean-up stopped tgtd" eval 'has "$log" "stopped tgtd (pid $tgtd)" && gone_tgtd "$tgtd"'
check "the working directory is removed" no_dir "$(word_after "$log" "working directory ")"
if [ $failed -ne 0 ]; then
  echo "---- interrupted demo output"; cat "$log"
fi

# A Ctrl-C while the guest image is being built: here its build waits for the
# image's lock, which this script holds, and the whole process group must go.
log=$out/building.log
exec 8>"$build/vm/guest/.lock"
flock 8
"$host_bin" demo >"$log" 2>&1 8>&- &
demo_pid=$!
if wait_for "$log" 60 "guest-image.sh $build/vm/guest"; then
  kill -INT "$demo_pid"
  wait_for "$log" 60 "demo: stopped by signal" || true
fi
rc=0
if has "$log" "demo: stopped by signal"; then
  wait "$demo_pid" || rc=$?
else
  kill -9 "$demo_pid" 2>/dev/null || true
  wait "$demo_pid" 2>/dev/null || rc=$?
  rc=killed
fi
demo_pid=
builder=$(word_after "$log" "stopped guest-image.sh (pid ")
check "a demo interrupted in the image build answers 130" [ "$rc" = 130 ]
# Checked while the lock is still held: what is left of the build would be
# waiting for it.
check "the clean-up stopped the image build (pid $builder) and all it ran" \
  eval '[ -n "$builder" ] && ! pgrep -g "$builder" >/dev/null'
exec 8>&-
check "no guest was booted" eval '! has "$log" "QEMU pid"'
check "the working directory is removed" no_dir "$(word_after "$log" "working directory ")"
if [ $failed -ne 0 ]; then
  echo "---- demo interrupted in the image build"; cat "$log"
fi
exit $failed
