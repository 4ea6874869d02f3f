#!/usr/bin/env bash
# The audited soak (tests/soak/soak.py) on the kernel's target, in one boot of
# a QEMU guest that is its own storage host: worker threads run ksso-host
# map, remap and unmap --target-side against sBackend = lio while the
# auditor reads every LUN as every known name with libiscsi on the guest's
# loopback, and faults strike meanwhile (kill -9 of a worker, our configfs
# objects removed by hand, the modules staying loaded, a foreign target and a
# mapping made by hand, the state directory's file system full).
#
#   lio-soak-test.sh BUILD_DIR [WORK_DIR] [-- SOAK OPTIONS...]
#
# The guest gets this machine's python3 with only the standard modules the
# soak imports, and ksso-iscsi-read with its libraries, as one tar file; the
# soak's figures come back on the serial console. After the soak the same
# boot checks the auditor itself (--prove-auditor: a LUN mapped and a LUN
# unmapped by hand in configfs must both be seen). Exits with the soak's
# status (0: no violation, and the auditor saw both), 77 when QEMU cannot run
# here, 1 when the guest did not report. Without SOAK OPTIONS: ctest's,
# --seconds 90 --fault-probability 1 --without disk,shared-hw,configfs-all
# (tests/vm/CMakeLists.txt says why those are left out). KSSO_KEEP_RUN=1
# keeps the run folder (the initramfs, the payload and the console log).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
soak_dir=$(cd "$here/../soak" && pwd)
build=$(cd "$1" && pwd)
shift
work=$build/vm
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  work=$1
  shift
fi
[ "${1:-}" != -- ] || shift
soak_opts=("$@")
[ ${#soak_opts[@]} -gt 0 ] ||
  soak_opts=(--seconds 90 --fault-probability 1 --without disk,shared-hw,configfs-all)
mkdir -p "$work"
work=$(cd "$work" && pwd)

if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "SKIP: qemu-system-x86_64 is not installed"
  exit 77
fi
host_bin=$build/tools/ksso-host/ksso-host
reader=$build/tools/ksso-host/ksso-iscsi-read
plugin=$build/src/libKSSOSCSIServer.so
for f in "$host_bin" "$reader" "$plugin"; do
  [ -e "$f" ] || { echo "FAIL: $f is not built"; exit 1; }
done
# The soak's run time plus boot and the final unmaps and audits, bounded.
seconds=90
for ((i = 0; i < ${#soak_opts[@]}; i++)); do
  [ "${soak_opts[$i]}" != --seconds ] || seconds=${soak_opts[$((i + 1))]%.*}
done
for opt in "${soak_opts[@]}"; do
  case $opt in *[!A-Za-z0-9=.,_-]*) echo "FAIL: soak option $opt: letters, digits and =.,_- only"; exit 1 ;; esac
done

bash "$here/guest-image.sh" "$work/guest" >/dev/null

run=$(mktemp -d "$work/lio-soak.XXXXXX")
qemu_pid=
cleanup() {
  if [ -n "$qemu_pid" ]; then
    kill -9 "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  [ -n "${KSSO_KEEP_RUN:-}" ] || rm -rf "$run"
}
trap cleanup EXIT INT TERM

# The payload, unpacked at / in the guest: the interpreter at its own path
# (it finds its standard library from there), the modules the soak loads
# (with their compiled forms, so the emulated guest does not compile them),
# the shared libraries of both programs, and the soak's sources.
stage=$run/stage
mkdir -p "$stage/ksso/soak"
py=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')
python3 -S -E -B - "$soak_dir" >"$run/modules" <<'PY'
import importlib.util, json, os, subprocess, sys, tempfile
sys.path.insert(0, sys.argv[1])
import soak                                     # noqa: F401  (and with it soaklib)
from soaklib import lio                         # noqa: F401
# What the run loads only when it first needs it.
from concurrent.futures import ThreadPoolExecutor
with ThreadPoolExecutor(max_workers=1) as pool:
    list(pool.map(str, [1]))
subprocess.run(["true"], capture_output=True, text=True, timeout=10)
with tempfile.TemporaryDirectory() as d:
    json.dump({"a": [1]}, open(os.path.join(d, "x"), "w"), indent=1)
files = set()
for m in list(sys.modules.values()):
    f = getattr(m, "__file__", None)
    if not f or not os.path.exists(f) or \
            os.path.realpath(f).startswith(os.path.realpath(sys.argv[1])):
        continue
    files.add(os.path.realpath(f))
    if f.endswith(".py"):
        c = importlib.util.cache_from_source(f)
        if os.path.exists(c):
            files.add(os.path.realpath(c))
print("\n".join(sorted(files)))
PY
copy_with_libs() { # program or library
  mkdir -p "$stage$(dirname "$1")"
  cp -p "$1" "$stage$1"
  timeout --foreground 30 ldd "$1" 2>/dev/null | awk '/=>/ {print $3} /^\s*\/lib/ {print $1}' |
    while read -r lib; do
      [ -n "$lib" ] && [ -e "$lib" ] || continue
      mkdir -p "$stage$(dirname "$lib")"
      cp -L "$lib" "$stage$lib"
    done
}
copy_with_libs "$py"
while read -r f; do
  case $f in
    *.so) copy_with_libs "$f" ;;
    *) mkdir -p "$stage$(dirname "$f")" && cp -p "$f" "$stage$f" ;;
  esac
done <"$run/modules"
copy_with_libs "$reader"
mv "$stage$reader" "$stage/ksso/ksso-iscsi-read"
rmdir -p "$stage$(dirname "$reader")" 2>/dev/null || true
(cd "$soak_dir" && cp -p soak.py "$stage/ksso/soak/" && mkdir -p "$stage/ksso/soak/soaklib" &&
  cp -p soaklib/*.py "$stage/ksso/soak/soaklib/")
# Debugging symbols would only fill the guest's memory (an interpreter
# built from source carries tens of megabytes of them).
if command -v strip >/dev/null; then
  find "$stage" -type f \( -name '*.so*' -o -perm -u+x \) ! -name '*.py' -exec strip --strip-debug {} + 2>/dev/null || true
fi
tar -cf "$run/payload.tar" -C "$stage" .
rm -rf "$stage"
{
  echo "PY=$py"
  echo "SOAK_OPTS='${soak_opts[*]}'"
} >"$run/soak.args"

console=$run/console.log
started=$(date +%s)
timeout -s KILL $((seconds + 300)) bash "$here/guest-run.sh" --guest "$work/guest" --run "$run" \
  --initiator-name iqn.2027-01.org.soak:guest --ksso-host "$host_bin" --plugin "$plugin" \
  --init "$here/lio-soak-guest-init.sh" "$run/payload.tar" "$run/soak.args" \
  </dev/null >"$console" 2>&1 &
qemu_pid=$!
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=
echo "vm lio soak: guest ran $(($(date +%s) - started)) s"

text=$(tr -d '\r' <"$console")
sed -n '/^@@BEGIN soak$/,/^@@END soak$/p' <<<"$text" | sed '1d;$d'
rc=$(sed -n 's/^@@RC soak \([0-9]*\)$/\1/p' <<<"$text")
if [ -z "$rc" ]; then
  echo "FAIL: the guest did not report the soak's end"
  echo "---- guest console"
  tail -80 <<<"$text"
  exit 1
fi
if [ "$rc" != 0 ]; then
  sed -n '/^@@BEGIN soak-log$/,/^@@END soak-log$/p' <<<"$text" | sed '1d;$d'
fi
[ "$rc" = 0 ] && echo "PASS: the soak on the kernel's target found no violation" ||
  echo "FAIL: the soak on the kernel's target exited $rc"
prove=$(sed -n 's/^@@RC prove \([0-9]*\)$/\1/p' <<<"$text")
if [ "$rc" != 0 ]; then
  echo "SKIP: the auditor's own check (it needs a soak that ended clean)"
elif [ "$prove" = 0 ]; then
  echo "PASS: the auditor saw a LUN mapped and a LUN unmapped by hand in configfs"
else
  echo "FAIL: the auditor's own check on the kernel's target exited ${prove:-nothing}:"
  sed -n '/^@@BEGIN prove$/,/^@@END prove$/p' <<<"$text" | sed '1d;$d'
  [ "$rc" != 0 ] || rc=1
fi
exit "$rc"
