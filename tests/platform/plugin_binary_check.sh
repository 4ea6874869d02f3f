#!/usr/bin/env bash
# The built plug-in: exactly the twelve exports, no shared library beyond the
# C and C++ runtimes, and it loads with dlopen(RTLD_NOW).
set -euo pipefail
so=$1
expected="ksso_deleteSnaps ksso_isMapped ksso_isSupported ksso_mapSnaps ksso_prepareDevices
ksso_reconcileSnaps ksso_revertSnaps ksso_snapDevices ksso_unmapSnaps ksso_unprepareDevices
ksso_version o_logger"
actual=$(nm -D --defined-only "$so" | awk '{print $3}' | sort | tr '\n' ' ')
want=$(echo $expected | tr ' ' '\n' | sort | tr '\n' ' ')
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ:"; echo " got:  $actual"; echo " want: $want"; exit 1
fi
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
for lib in $needed; do
  case "$lib" in
    libc.so.*|libstdc++.so.*|libm.so.*|libgcc_s.so.*) ;;
    *) echo "unexpected needed library: $lib"; exit 1 ;;
  esac
done
python3 - "$so" <<'PY'
import ctypes, sys
ctypes.CDLL(sys.argv[1], mode=2)  # RTLD_NOW
PY
echo "plugin binary ok: $want"
