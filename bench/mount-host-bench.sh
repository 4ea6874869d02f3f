#!/usr/bin/env bash
# The mount side's map and unmap through ksso-host against a plain iscsiadm
# script doing the same, in the QEMU guest of tests/vm (kernel initiator), paired
# in one boot, five repetitions: min, median and max of the ratio. Two cases:
# the storage side on this machine, reached through the guest's address
# translation, and the storage side in the guest on its loopback (see
# guest-bench-init.sh).
#
#   mount-host-bench.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
vm=$here/../tests/vm
command -v qemu-system-x86_64 >/dev/null || { echo "SKIP: qemu-system-x86_64 is not installed"; exit 77; }
host_bin=$build/tools/ksso-host/ksso-host
plugin=$build/src/libKSSOSCSIServer.so
bash "$vm/guest-image.sh" "$build/vm/guest" >/dev/null
run=$(mktemp -d "$build/vm/bench.XXXXXX")
# shellcheck source=scripts/lib/private-tgtd.sh
. "$here/../scripts/lib/private-tgtd.sh"
trap 'private_tgtd_stop; rm -rf "$run"' EXIT INT TERM
private_tgtd_start "$run/tgtd.log" || { echo "FAIL: tgtd did not start"; exit 1; }
guest_iqn=iqn.2026-12.com.example:vm-guest
mkdir -p "$run/etc" "$run/state" "$run/devsnaps"
printf '[Platform]\nsPhysicalMachine = storage-vm\n[ScsiTarget]\nsTgtadm = %s\nnTgtControlPort = %s\nsTgtdCommand =\nsStateDir = %s\nsDevSnapDir = %s\n' \
  "$tgtadm_bin" "$tgtd_ctl" "$run/state" "$run/devsnaps" >"$run/etc/registry.ini"
printf '[client 7]\nhostname = mount-vm\n[client 3]\nhostname = 127.0.0.1\niscsi_port = %s\n' \
  "$tgtd_port" >"$run/etc/clients.ini"
truncate -s 16M "$run/bench.img"
printf '{"snapshots": [{"uuid": "vm-bench", "id": 9301, "engineId": 0, "mountHostId": 7, "scsiServerHostId": 3, "mappedDevice": "%s", "clientInitiatorIQN": "%s", "deviceNumber": 1}]}\n' \
  "$run/bench.img" "$guest_iqn" >"$run/bench.json"
KSSO_CONFIG_DIR=$run/etc timeout 60 "$host_bin" map --target-side --plugin "$plugin" \
  --snapshots "$run/bench.json" >"$run/target.log" 2>&1 || { cat "$run/target.log"; exit 1; }
timeout 600 bash "$vm/guest-run.sh" --guest "$build/vm/guest" --run "$run" --tgtd-port "$tgtd_port" \
  --initiator-name "$guest_iqn" --storage-client 3 --ksso-host "$host_bin" --plugin "$plugin" \
  --init "$here/guest-bench-init.sh" "$run/bench.json" </dev/null >"$run/console.log" 2>&1 || true
python3 - "$run/console.log" <<'PY'
import re, statistics, sys
text = open(sys.argv[1], errors="replace").read().replace("\r", "")
if "@@FAIL" in text or "@@DONE" not in text:
    print(text[-3000:]); sys.exit(1)
def ms(clock):
    h, m, sec = clock.split(":")
    return (int(h) * 3600 + int(m) * 60) * 1000 + round(float(sec) * 1000)
titles = {"nat": "the storage side outside the guest, through its address translation",
          "lo": "the storage side in the guest, on its loopback"}
parts = re.split(r"^@@CASE (\w+)$", text, flags=re.M)
summary = []
for case, part in zip(parts[1::2], parts[2::2]):
    print("== %s: %s" % (case, titles.get(case, case)))
    t = {}
    for way, n, cs in re.findall(r"^@@TIME (\w+) (\d) (\d+)$", part, re.M):
        t[(way, int(n))] = int(cs) * 10
    ratios = [t[("plugin", n)] / t[("plain", n)] for n in range(1, 6)]
    for n in range(1, 6):
        print("run %d: ksso-host map+unmap %d ms, plain iscsiadm %d ms, ratio %.2f"
              % (n, t[("plugin", n)], t[("plain", n)], ratios[n - 1]))
    for line in re.findall(r"^@@TRACE (.*)$", part, re.M):
        print("trace: " + line)
    whole = "ratio min %.2f median %.2f max %.2f" % (min(ratios), statistics.median(ratios), max(ratios))
    print(whole)
    # The traced pair: per request, the plug-in's road from the start of its
    # first iscsiadm run to its last log line, against the plain script's
    # calls. What is left out is ksso-host's own (process start, plug-in load,
    # the host's refresh of the initiator).
    spans = {}
    runs = 0
    for clock, pid, rest in re.findall(r"^@@TRACE (\d\d:\d\d:[\d.]+) pid (\d+): (.*)$", part, re.M):
        took = re.search(r" in (\d+) ms", rest) if rest.startswith("ran ") else None
        runs += 1 if rest.startswith("ran ") else 0
        start = ms(clock) - (int(took.group(1)) if took else 0)
        first, _ = spans.get(pid, (start, 0))
        spans[pid] = (min(first, start), ms(clock))
    refresh = len(re.findall(r"^@@TRACE host: .*ran `", part, re.M))
    road = sum(end - first for first, end in spans.values())
    plain = sum(int(x) for x in re.findall(r"^@@TRACE plain .* : (\d+) ms$", part, re.M))
    plain_runs = len(re.findall(r"^@@TRACE plain iscsiadm ", part, re.M))
    counts = "iscsiadm runs: the plug-in %d (and %d by ksso-host's refresh), the plain script %d" \
        % (runs, refresh, plain_runs)
    print(counts)
    traced = "no traced pair"
    if spans and plain:
        traced = "traced pair: the plug-in's road %d ms in %d requests, the plain script %d ms, ratio %.2f" \
            % (road, len(spans), plain, road / plain)
        print(traced)
    summary.append("%s: whole processes %s; %s; %s" % (case, whole, traced, counts))
print("== both cases")
for line in summary:
    print(line)
PY
