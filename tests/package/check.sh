#!/usr/bin/env bash
# Checks a built Debian package without installing it: unpacked into a
# scratch root, its file tree, control files, configuration examples, man
# pages, headers, pkg-config and CMake files, and the plug-in's exports; then
# the unpacked ksso-host, left to find the unpacked plug-in by itself, maps and
# unmaps a hardware snapshot on the storage host's side against a private
# tgtd on loopback, with libiscsi reading the LUN under the granted name.
# Everything it makes lives in one scratch directory, removed on every exit.
#
#   bash tests/package/check.sh build/package/ksso_<version>_<arch>.deb
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: check.sh PACKAGE.deb (bash scripts/package builds one)" >&2
  exit 2
fi
deb=$(realpath "$1")

# What bench/private_tgtd.sh needs; it sets work, tgtd_port and the traps
# that stop tgtd and remove work.
tgtadm_real=$(command -v tgtadm || echo /usr/sbin/tgtadm)
tgtd_bin=$(command -v tgtd || echo /usr/sbin/tgtd)
# shellcheck source-path=SCRIPTDIR/../.. source=bench/private_tgtd.sh
source "$repo/bench/private_tgtd.sh"

die() {
  echo "package check: $*" >&2
  exit 1
}
step() { echo "package check: $*"; }

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
root=$work/root
usr=$root/usr
plugin=$usr/lib/$multiarch/ksso/libKSSOSCSIServer.so
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/DEBIAN"

step "file tree"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/files"
grep -v '^#' "$here/expected-files.txt" | sed "s#@MULTIARCH@#$multiarch#" >"$work/files.expected"
diff -u "$work/files.expected" "$work/files" || die "the package's files or modes differ (above)"

step "control files"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ksso ] || die "Package is $(field Package), not ksso"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || die "wrong Architecture"
version=$(field Version)
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')
[ "$depends" = "libc6 libgcc-s1 libstdc++6 " ] || die "Depends names $depends"
recommends=$(field Recommends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')
[ "$recommends" = "open-iscsi tgt " ] || die "Recommends names $recommends"
[ "$(sort "$work/DEBIAN/conffiles" | tr '\n' ' ')" = "/etc/ksso/clients.ini /etc/ksso/registry.ini /etc/tgt/conf.d/ksso.conf " ] ||
  die "conffiles lists: $(cat "$work/DEBIAN/conffiles")"
grep -qx 'include /var/lib/ksso/tgt/conf/\*\.conf' "$root/etc/tgt/conf.d/ksso.conf" ||
  die "/etc/tgt/conf.d/ksso.conf does not include the exports in /var/lib/ksso/tgt/conf"
(cd "$root" && md5sum --check --quiet "$work/DEBIAN/md5sums") || die "md5sums do not match"

step "one version everywhere: $version"
host_version=$("$usr/bin/ksso-host" --version)
[ "$host_version" = "ksso-host $version" ] || die "ksso-host --version says '$host_version'"
export PKG_CONFIG_LIBDIR=$usr/lib/$multiarch/pkgconfig PKG_CONFIG_PATH=
pc() { pkg-config --define-variable=prefix="$usr" "$@" ksso; }
[ "$(pc --modversion)" = "$version" ] || die "ksso.pc has version $(pc --modversion)"

step "configuration examples: every key commented out, with its default"
python3 - "$root/etc/ksso" <<'PY'
import re, sys
# (file, section, key, the value shown)
expected = {
    ("registry.ini", "ClientCore", "sSCSIServerClientIQN", "iqn.2026-12.com.example:mount-host"),
    ("registry.ini", "StorageCore", "nSCSIServerDevSnapUseMBR", "0"),
    ("registry.ini", "Platform", "sPhysicalMachine", "storage-a"),
    ("registry.ini", "Platform", "sClientHostName", "storage-a"),
    ("registry.ini", "ScsiTarget", "sTgtadm", "/usr/sbin/tgtadm"),
    ("registry.ini", "ScsiTarget", "nTgtControlPort", "0"),
    ("registry.ini", "ScsiTarget", "sTgtdCommand", "/usr/sbin/tgtd --iscsi portal=0.0.0.0:3260"),
    ("registry.ini", "ScsiTarget", "nTgtdStartWaitMs", "10000"),
    ("registry.ini", "ScsiTarget", "nTgtadmTimeoutMs", "30000"),
    ("registry.ini", "ScsiTarget", "sDevSnapDir", "/var/lib/ksso/devsnaps"),
    ("registry.ini", "ScsiTarget", "sStateDir", "/var/lib/ksso"),
    ("registry.ini", "Initiator", "sIscsiadm", "/usr/sbin/iscsiadm"),
    ("registry.ini", "Initiator", "sSysfsRoot", "/sys"),
    ("registry.ini", "Log", "nLogLevel", "2"),
    ("registry.ini", "Log", "sLogFile", "/var/log/ksso.log"),
    ("clients.ini", "client 7", "hostname", "127.0.0.1"),
    ("clients.ini", "client 7", "iscsi_port", "3260"),
    ("clients.ini", "client 7", "devsnap_initiator_iqn", "iqn.2026-12.com.example:devsnap-host"),
    ("clients.ini", "subclient 12", "devsnap", "1"),
}
found, problems = set(), []
for name in ("registry.ini", "clients.ini"):
    section = None
    for n, line in enumerate(open(f"{sys.argv[1]}/{name}"), 1):
        line = line.strip()
        if m := re.fullmatch(r"#?\[(.+)\]", line):
            section = m.group(1)
        elif m := re.fullmatch(r"#(\w+) = (.*)", line):
            found.add((name, section, m.group(1), m.group(2)))
        elif line and not line.startswith("#"):
            problems.append(f"{name}:{n}: not commented out: {line}")
for item in sorted(expected - found):
    problems.append("missing: %s [%s] %s = %s" % item)
for item in sorted(found - expected):
    problems.append("not expected: %s [%s] %s = %s" % item)
if problems:
    sys.exit("\n".join(problems))
PY

step "man pages render without warnings"
for page in "$usr"/share/man/man1/ksso-host.1.gz "$usr"/share/man/man5/ksso-{registry,clients,chap}.ini.5.gz; do
  if command -v man >/dev/null; then
    MANWIDTH=80 LC_ALL=C.UTF-8 man -l --warnings "$page" >"$work/page.txt" 2>"$work/page.err"
  else
    zcat "$page" | groff -man -ww -Tutf8 -rLL=80n -P-cbou >"$work/page.txt" 2>"$work/page.err"
  fi
  [ ! -s "$work/page.err" ] || die "$(basename "$page"): $(cat "$work/page.err")"
  grep -q '^NAME' "$work/page.txt" || die "$(basename "$page") has no NAME section"
  width=$(LC_ALL=C.UTF-8 wc -L <"$work/page.txt")
  [ "$width" -le 80 ] || die "$(basename "$page") is $width columns wide at 80"
done
grep -q "$version" "$work/page.txt" || die "the man pages do not name version $version"

step "the plug-in's exports"
bash "$repo/tests/platform/plugin_binary_check.sh" "$plugin" >/dev/null

step "a host built with ksso.pc against the unpacked headers alone"
# shellcheck disable=SC2046 # the flags are words
g++ -std=c++17 -Wall -Wextra -Werror $(pc --cflags) -MD -MF "$work/integrator.d" \
  "$here/integrator.cpp" -o "$work/integrator" -ldl
# The dependency file, one path a line.
sed 's/[\\ ]\+/\n/g' "$work/integrator.d" >"$work/integrator.deps"
headers=$(grep -c "^$usr/include/ksso/" "$work/integrator.deps" || true)
[ "$headers" = 2 ] || die "the compile read $headers of the package's two headers"
stray=$(grep -E '/ksso/[^/]+\.h$|/SnapInfo\.h$' "$work/integrator.deps" | grep -v "^$root/" || true)
[ -z "$stray" ] || die "the compile read headers outside the package: $stray"
[ "$(pc --variable=plugin)" = "$plugin" ] || die "ksso.pc's plugin is $(pc --variable=plugin)"
answer=$("$work/integrator" "$(pc --variable=plugin)")
[ "$answer" = "ksso_version 1.0.0, ksso_isSupported 1" ] || die "the plug-in answered: $answer"

step "find_package(ksso) on the unpacked tree"
mkdir -p "$work/cmake"
cat >"$work/cmake/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.24)
project(integrator LANGUAGES NONE)
find_package(ksso 1.0 REQUIRED CONFIG)
get_target_property(include ksso::headers INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(location ksso::plugin IMPORTED_LOCATION)
message(STATUS "ksso ${ksso_VERSION}|${include}|${location}|${ksso_PLUGIN}")
find_package(ksso 2.0 QUIET CONFIG)
message(STATUS "ksso 2.0 found: ${ksso_FOUND}")
EOF
cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_PREFIX_PATH="$usr" \
  -DCMAKE_LIBRARY_ARCHITECTURE="$multiarch" >"$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log"
  die "find_package(ksso) failed (above)"
}
grep -qxF -- "-- ksso $version|$usr/include|$plugin|$plugin" "$work/cmake.log" ||
  die "find_package(ksso) gave: $(grep -- '-- ksso' "$work/cmake.log")"
grep -qxF -- "-- ksso 2.0 found: 0" "$work/cmake.log" || die "find_package(ksso 2.0) was satisfied"

step "map and unmap through the unpacked ksso-host and plug-in"
start_tgtd
granted=iqn.2026-12.com.example:package-check
write_config "$tgtadm_real" "$granted"
make_disks 1
write_set 1 "$work/set.json" 9001
host() {
  local rc=0
  KSSO_CONFIG_DIR=$work/config timeout 20 "$usr/bin/ksso-host" "$@" --snapshots "$work/set.json" \
    --target-side >"$work/host.log" 2>&1 || rc=$?
  if [ "$rc" != 0 ]; then
    cat "$work/host.log"
    die "ksso-host $1 --target-side exited $rc (above)"
  fi
  grep -qF "plug-in $plugin" "$work/host.log" || die "ksso-host $1 did not load $plugin"
}
host map
read -r status target lun initiator < <(python3 - "$work/set.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["snapshots"][0]
md = r.get("metadata", {})
lun = md.get("SM_MDT_SCSI_LUN_PROP", "").split("|")
print(r["status"], md.get("SM_MDT_SCSI_TARGET_IQN") or "-", lun[0] or "-",
      (lun[2] if len(lun) > 2 else "") or "-")
PY
)
[ "$status" = 9 ] || die "the mapped record's status is $status, not 9 (mapped)"
[ "$initiator" = "$granted" ] || die "the LUN is granted to $initiator, not $granted"
url=iscsi://127.0.0.1:$tgtd_port/$target/$lun
timeout 10 iscsi-readcapacity16 -i "$granted" "$url" >"$work/capacity" 2>&1 ||
  die "libiscsi could not read $url as $granted: $(cat "$work/capacity")"
grep -qx "Total size:1048576" "$work/capacity" || die "unexpected capacity: $(cat "$work/capacity")"
if timeout 10 iscsi-readcapacity16 -i iqn.2026-12.com.example:someone-else "$url" >/dev/null 2>&1; then
  die "an initiator the LUN was not granted to could read it"
fi
host unmap
[ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["snapshots"][0]["status"])' \
  "$work/set.json")" = 14 ] || die "the unmapped record's status is not 14 (unmapped)"
[ "$(targets_in_tgtd)" = 0 ] || die "tgtd still holds targets after the unmap"

step "ok: $(basename "$deb")"
