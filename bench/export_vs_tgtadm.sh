#!/usr/bin/env bash
# Times ksso-host's target-side map and unmap of N hardware snapshots against
# a private tgtd on loopback, paired run by run with a plain script that makes
# and removes the same exports with the fewest tgtadm runs, and counts the
# tgtadm runs of both sides through a wrapper.
#
# Usage: bench/export_vs_tgtadm.sh [BUILD_DIR]
#   BUILD_DIR  a build with ksso-host and the plug-in (default: build/bench)
# Environment:
#   SIZES="1 20 200"   snapshots per request
#   OTHERS="0 1000"    targets defined in tgtd besides ours (each with a LUN and an ACL entry)
#   PAIRS=5            timed plug-in/plain pairs per case; medians are printed
#   KEEP=1             keep the work directory (logs, records, snapshot sets)
#
# Output, one line per case: N, other targets, median seconds of the plug-in
# and of the plain script, the minimum, median and maximum of the pairs'
# ratios, tgtd requests per snapshot of each side; then each case's plug-in
# requests by tgtadm operation.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
sizes=${SIZES:-1 20 200}
others_list=${OTHERS:-0 1000}
pairs=${PAIRS:-5}
host=$build/tools/ksso-host/ksso-host
plugin=$build/src/libKSSOSCSIServer.so
tgtadm_real=/usr/sbin/tgtadm
tgtd_bin=/usr/sbin/tgtd
client_iqn=iqn.2026-12.com.example:bench-mount-host
prefix=iqn.2026-12.com.example.scsiserver:ks.snap.
first_id=5000

for f in "$host" "$plugin" "$tgtadm_real" "$tgtd_bin"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing: $f (build with -DKSSO_BUILD_BENCH=ON)" >&2; exit 2; }
done
case $pairs in '' | *[!0-9]* | 0) echo "PAIRS must be a positive number" >&2; exit 2 ;; esac

. "$root/bench/private_tgtd.sh"

# ---- tgtd's contents ----

# The counting wrapper: one line per run with its arguments, then the real tool.
make_wrapper() {
  cat >"$work/tgtadm-counting" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/runs.log"
exec $tgtadm_real "\$@"
EOF
  chmod +x "$work/tgtadm-counting"
}

# Exports made by someone else, on tids 1 to count.
define_others() { # count
  [ "$1" -gt 0 ] || return 0
  truncate -s 1M "$work/other-disk"
  local k
  for ((k = 1; k <= $1; k++)); do
    tgt --op new --mode target --tid "$k" -T "iqn.2026-12.com.example:other.$k"
    tgt --op new --mode logicalunit --tid "$k" --lun 1 -b "$work/other-disk"
    tgt --op bind --mode target --tid "$k" -Q "iqn.2026-12.com.example:other-host.$k"
  done
}

remove_others() { # count
  local k
  for ((k = 1; k <= $1; k++)); do
    tgt --op delete --force --mode target --tid "$k"
  done
}

# ---- the two sides ----

# The plug-in: one ksso-host process maps, one unmaps, as a host framework
# would. check: also see that every record was mapped (status 9) in between.
plugin_side() { # count set check
  cp "$2" "$work/set.json"
  KSSO_CONFIG_DIR=$work/config "$host" map --target-side --snapshots "$work/set.json" \
    --plugin "$plugin" >"$work/map.log" 2>&1 || fail "map failed: see $work/map.log"
  if [ "$3" = check ] && [ "$(statuses 9 "$work/set.json")" -ne "$1" ]; then
    fail "not every record was mapped (status 9): see $work/map.log"
  fi
  KSSO_CONFIG_DIR=$work/config "$host" unmap --target-side --snapshots "$work/set.json" \
    --plugin "$plugin" >"$work/unmap.log" 2>&1 || fail "unmap failed: see $work/unmap.log"
}

check_unmapped() { # count
  [ "$(statuses 14 "$work/set.json")" -eq "$1" ] ||
    fail "not every record was unmapped (status 14): see $work/unmap.log"
}

# The floor: the same targets, LUNs, serials and grants, made with the fewest
# tgtadm runs (the script picks the tids itself, so it never needs to list),
# then removed with one forced delete per target.
plain_side() { # count first_tid program
  local i tid t=$3
  for ((i = 0; i < $1; i++)); do
    tid=$(($2 + i))
    "$t" -C "$ctl" --lld iscsi --op new --mode target --tid "$tid" -T "$prefix$((first_id + i))"
    "$t" -C "$ctl" --lld iscsi --op new --mode logicalunit --tid "$tid" --lun 1 -b "$work/disks/d$i"
    "$t" -C "$ctl" --lld iscsi --op update --mode logicalunit --tid "$tid" --lun 1 \
      --params "scsi_sn=plain-$i,scsi_id=plain-$i"
    "$t" -C "$ctl" --lld iscsi --op bind --mode target --tid "$tid" -Q "$client_iqn"
  done
  for ((i = 0; i < $1; i++)); do
    "$t" -C "$ctl" --lld iscsi --op delete --force --mode target --tid $(($2 + i))
  done
}

# Both sides must leave tgtd as they found it.
check_clean() { # others what
  local n
  n=$(targets_in_tgtd)
  [ "$n" -eq "$1" ] || fail "$2 left $((n - $1)) target(s) behind"
}

seconds_since() { # start (EPOCHREALTIME)
  awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs by operation and mode, e.g. "show target", "new logicalunit".
runs_by_operation() {
  awk '{ op = ""; mode = ""
         for (i = 1; i < NF; i++) { if ($i == "--op") op = $(i + 1); if ($i == "--mode") mode = $(i + 1) }
         n[op " " mode]++ }
       END { for (k in n) print n[k], k }' "$1" | sort -rn
}

# ---- one case ----

run_case() { # count others
  local n=$1 others=$2 first_tid=$(($2 + 1)) k t0 a b
  write_set "$n" "$work/template.json" "$first_id"

  # Counting pass: both sides once through the wrapper, not timed. The
  # plug-in is told to run tgtadm for every request here; timed, it sends
  # the same requests to tgtd's control socket.
  write_config "$work/tgtadm-counting" "$client_iqn" tgtadm
  : >"$work/runs.log"
  plugin_side "$n" "$work/template.json" check
  check_unmapped "$n"
  check_clean "$others" "the plug-in"
  local plugin_runs plain_runs
  plugin_runs=$(wc -l <"$work/runs.log")
  cp "$work/runs.log" "$work/runs-plugin-$n-$others.log"
  : >"$work/runs.log"
  plain_side "$n" "$first_tid" "$work/tgtadm-counting"
  check_clean "$others" "the plain script"
  plain_runs=$(wc -l <"$work/runs.log")

  # Timed pairs, the real tgtadm on both sides.
  write_config "$tgtadm_real" "$client_iqn"
  : >"$work/a" && : >"$work/b" && : >"$work/r"
  for ((k = 0; k < pairs; k++)); do
    t0=$EPOCHREALTIME
    plugin_side "$n" "$work/template.json" nocheck
    a=$(seconds_since "$t0")
    check_unmapped "$n"
    check_clean "$others" "the plug-in"
    t0=$EPOCHREALTIME
    plain_side "$n" "$first_tid" "$tgtadm_real"
    b=$(seconds_since "$t0")
    check_clean "$others" "the plain script"
    echo "$a" >>"$work/a"
    echo "$b" >>"$work/b"
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/r"
  done
  printf '%5d %6d %10s %10s %7sx %7sx %7sx %8s %8s\n' "$n" "$others" \
    "$(median <"$work/a")" "$(median <"$work/b")" "$(sort -g "$work/r" | head -1)" \
    "$(median <"$work/r")" "$(sort -g "$work/r" | tail -1)" \
    "$(awk -v r="$plugin_runs" -v n="$n" 'BEGIN { printf "%.2f", r / n }')" \
    "$(awk -v r="$plain_runs" -v n="$n" 'BEGIN { printf "%.2f", r / n }')"
}

start_tgtd
make_wrapper
largest=0
for n in $sizes; do [ "$n" -gt "$largest" ] && largest=$n; done
make_disks "$largest"

echo "tgtd on 127.0.0.1:$tgtd_port (control port $ctl), $pairs timed pairs per case, $(nproc) processors"
printf '%5s %6s %10s %10s %8s %8s %8s %8s %8s\n' N others plugin_s plain_s min median max req/snap plain/snap
defined=0
for others in $others_list; do
  remove_others "$defined"
  define_others "$others"
  defined=$others
  for n in $sizes; do
    run_case "$n" "$others"
  done
done

echo
echo "plug-in tgtadm runs by operation (map and unmap together):"
for others in $others_list; do
  for n in $sizes; do
    echo "  N=$n, $others other targets:"
    runs_by_operation "$work/runs-plugin-$n-$others.log" | sed 's/^/    /'
  done
done
