#!/usr/bin/env bash
# The memory of ksso-host with the plug-in loaded: its peak resident size for
# a target-side map and unmap of 1 hardware snapshot and of N, against a
# private tgtd, and the heap the plug-in leaves behind after the N-record
# requests (valgrind's leak check over ksso-host; the plug-in's frames are kept
# after ksso-host unloads it, so what it allocated can still be told apart).
#
# Usage: bench/memory.sh [BUILD_DIR]
#   BUILD_DIR  a build with ksso-host and the plug-in (default: build/bench)
# Environment:
#   N=1000        records of the large request
#   LEAKCHECK=0   skip the leak check (it runs the N-record requests again,
#                 under valgrind)
#   KEEP=1        keep the work directory (valgrind's reports among others)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
n=${N:-1000}
host=$build/tools/ksso-host/ksso-host
plugin=$build/src/libKSSOSCSIServer.so
tgtadm_real=/usr/sbin/tgtadm
tgtd_bin=/usr/sbin/tgtd
client_iqn=iqn.2026-12.com.example:bench-mount-host
first_id=7000

for f in "$host" "$plugin" "$tgtadm_real" "$tgtd_bin" /usr/bin/time; do
  [ -e "$f" ] || { echo "missing: $f" >&2; exit 2; }
done
case $n in '' | *[!0-9]* | 0) echo "N must be a positive number" >&2; exit 2 ;; esac
[ "$n" -le 32767 ] || { echo "N must be at most 32767 (a request's count is 16-bit)" >&2; exit 2; }

. "$root/bench/private_tgtd.sh"

# Runs ksso-host once on $work/set.json; prints its peak resident size in KiB.
# A request that does not end with every record at the expected status fails.
peak_kib() { # map|unmap count expected_status
  /usr/bin/time -f '%M' -o "$work/peak" \
    env KSSO_CONFIG_DIR="$work/config" "$host" "$1" --target-side --snapshots "$work/set.json" \
    --plugin "$plugin" >"$work/$1.log" 2>&1 || fail "$1 failed: see $work/$1.log"
  [ "$(statuses "$3" "$work/set.json")" -eq "$2" ] ||
    fail "$1 left records without status $3: see $work/$1.log"
  tail -n 1 "$work/peak"
}

# valgrind's report of one ksso-host run, in $work/valgrind-<what>.txt.
leak_check() { # map|unmap
  KSSO_CONFIG_DIR=$work/config valgrind --leak-check=full --show-leak-kinds=all \
    --keep-debuginfo=yes --log-file="$work/valgrind-$1.txt" "$host" "$1" --target-side --snapshots "$work/set.json" \
    --plugin "$plugin" >"$work/$1-valgrind.log" 2>&1 || fail "$1 under valgrind failed: see $work"
}

# The bytes of the loss records whose allocation stack passes through the
# plug-in, and the process's whole leak summary.
plugin_bytes_left() { # report
  awk -v so="$(basename "$plugin")" '
    /bytes in [0-9,]+ blocks are/ { flush(); gsub(",", "", $2); bytes = $2; inplugin = 0; next }
    /^==[0-9]+== *$/ { flush(); next }
    index($0, so) { inplugin = 1 }
    function flush() { if (bytes != "" && inplugin) total += bytes; bytes = ""; inplugin = 0 }
    END { flush(); print total + 0 }' "$1"
}

in_use_at_exit() { # report
  sed -n 's/^==[0-9]*== *in use at exit: //p' "$1"
}

start_tgtd
write_config "$tgtadm_real" "$client_iqn"
make_disks "$n"

echo "ksso-host peak resident size (KiB), plug-in loaded, target side against a private tgtd:"
for size in 1 "$n"; do
  write_set "$size" "$work/set.json" "$first_id"
  map_kib=$(peak_kib map "$size" 9)
  unmap_kib=$(peak_kib unmap "$size" 14)
  [ "$(targets_in_tgtd)" -eq 0 ] || fail "the unmap of $size left targets in tgtd"
  printf '  %5d record(s): map %6d, unmap %6d\n' "$size" "$map_kib" "$unmap_kib"
done

if [ "${LEAKCHECK:-1}" != 0 ]; then
  command -v valgrind >/dev/null || fail "valgrind is not installed (or run with LEAKCHECK=0)"
  write_set "$n" "$work/set.json" "$first_id"
  leak_check map
  [ "$(statuses 9 "$work/set.json")" -eq "$n" ] || fail "the map under valgrind did not map every record"
  leak_check unmap
  [ "$(statuses 14 "$work/set.json")" -eq "$n" ] || fail "the unmap under valgrind did not unmap every record"
  echo "heap left at exit after a request of $n records (valgrind):"
  for what in map unmap; do
    echo "  $what: allocated through the plug-in and never freed: $(plugin_bytes_left "$work/valgrind-$what.txt") bytes"
    echo "  $what: whole process, in use at exit: $(in_use_at_exit "$work/valgrind-$what.txt")"
  done
fi
