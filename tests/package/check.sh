#!/usr/bin/env bash
# Checks a built Debian package without installing it on this machine:
# unpacked into a scratch root, its file tree, control files, lintian's
# verdict, configuration examples, man pages, headers, pkg-config and CMake
# files, and the plug-in's exports; then the unpacked ksso-host, left to find
# the unpacked plug-in by itself, and the packaged example host, built with
# ksso.pc, each map and unmap a hardware snapshot on the storage host's side
# against a private tgtd on loopback, with libiscsi reading the LUN under the
# granted name; last, dpkg installs, removes, purges and reinstalls it in a
# throwaway root around a live export.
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
[ "$(sort "$work/DEBIAN/conffiles" | tr '\n' ' ')" = "/etc/ksso/clients.ini /etc/ksso/registry.ini " ] ||
  die "conffiles lists: $(cat "$work/DEBIAN/conffiles")"
grep -qx 'include /var/lib/ksso/tgt/conf/\*\.conf' "$root/usr/share/ksso/tgt-ksso.conf" ||
  die "tgt-ksso.conf does not include the exports in /var/lib/ksso/tgt/conf"
case $(field Description | head -1) in
  ksso* | KSSO*) die "the description starts with the package's name" ;;
esac
zcat "$root/usr/share/doc/ksso/README.md.gz" | grep -q '^## Troubleshooting' ||
  die "the installed README has no Troubleshooting"
grep -q '^License: Expat' "$root/usr/share/doc/ksso/copyright" || die "copyright names no licence"
[ "$(zcat "$root/usr/share/doc/ksso/changelog.gz" | head -1 | cut -d' ' -f1-2)" = "ksso ($version)" ] ||
  die "the changelog's first entry is not version $version"
(cd "$root" && md5sum --check --quiet "$work/DEBIAN/md5sums") || die "md5sums do not match"

step "lintian"
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; die "lintian finds faults (above)"; }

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
    ("registry.ini", "ScsiTarget", "sBackend", "tgt"),
    ("registry.ini", "ScsiTarget", "sTgtadm", "/usr/sbin/tgtadm"),
    ("registry.ini", "ScsiTarget", "sTgtTransport", "auto"),
    ("registry.ini", "ScsiTarget", "nTgtControlPort", "0"),
    ("registry.ini", "ScsiTarget", "sTgtdCommand", "/usr/sbin/tgtd --iscsi portal=0.0.0.0:3260"),
    ("registry.ini", "ScsiTarget", "nTgtdStartWaitMs", "10000"),
    ("registry.ini", "ScsiTarget", "nTgtadmTimeoutMs", "30000"),
    ("registry.ini", "ScsiTarget", "sDevSnapDir", "/var/lib/ksso/devsnaps"),
    ("registry.ini", "ScsiTarget", "sStateDir", "/var/lib/ksso"),
    ("registry.ini", "ScsiTarget", "sConfigfsRoot", "/sys/kernel/config"),
    ("registry.ini", "ScsiTarget", "sLioPortal", "0.0.0.0:3260"),
    ("registry.ini", "Initiator", "sIscsiadm", "/usr/sbin/iscsiadm"),
    ("registry.ini", "Initiator", "sSysfsRoot", "/sys"),
    ("registry.ini", "Initiator", "sInitiatorNameFile", "/etc/iscsi/initiatorname.iscsi"),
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
for page in "$usr"/share/man/man1/ksso-host.1.gz "$usr"/share/man/man5/ksso-{registry,clients,chap}.ini.5.gz \
  "$usr"/share/man/man3/ksso.3.gz; do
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

step "the example host, built with ksso.pc, maps and unmaps through the unpacked plug-in"
example=$usr/share/doc/ksso/examples/example-host.cpp
cmp -s "$example" "$repo/examples/example-host.cpp" || die "the package's example host is not examples/example-host.cpp"
# shellcheck disable=SC2046 # the flags are words
g++ -std=c++17 -Wall -Wextra -Werror $(pc --cflags) -DKSSO_PLUGIN="\"$(pc --variable=plugin)\"" \
  "$example" -o "$work/example-host" -ldl
coproc EXAMPLE {
  KSSO_CONFIG_DIR=$work/config exec timeout 60 "$work/example-host" "$work/disks/d0" "$granted" 21 7 \
    2>"$work/example.log"
}
# shellcheck disable=SC2153 # set by coproc
example_pid=$EXAMPLE_PID
example_in=${EXAMPLE[1]}
# The plug-in itself prints "Service Started!!!" first.
word=
while [ "$word" != mapped ] && read -r -t 30 word target lun <&"${EXAMPLE[0]}"; do :; done
[ "${word:-}" = mapped ] || die "the example host did not map: $(cat "$work/example.log")"
url=iscsi://127.0.0.1:$tgtd_port/$target/$lun
timeout 10 iscsi-readcapacity16 -i "$granted" "$url" >"$work/capacity" 2>&1 ||
  die "libiscsi could not read the example host's $url: $(cat "$work/capacity")"
echo >&"$example_in"
while [ "$word" != unmapped ] && read -r -t 30 word <&"${EXAMPLE[0]}"; do :; done
[ "${word:-}" = unmapped ] || die "the example host did not unmap: $(cat "$work/example.log")"
wait "$example_pid" || die "the example host exited $?: $(cat "$work/example.log")"
[ "$(targets_in_tgtd)" = 0 ] || die "tgtd still holds targets after the example host's unmap"

step "the package's life in a throwaway root: install, map, remove, purge, reinstall"
# dpkg works on the root from outside (its maintainer scripts honour
# DPKG_ROOT), so the root needs no system of its own; the dependencies are
# this machine's.
life=$work/life
mkdir -p "$life/var/lib/dpkg/info" "$life/var/lib/dpkg/updates" "$life/var/lib/dpkg/triggers"
touch "$life/var/lib/dpkg/status" "$life/var/lib/dpkg/available"
life_dpkg() { # expected exit status, dpkg arguments...
  local want=$1 rc=0
  shift
  dpkg --root="$life" --force-script-chrootless --force-depends --log=/dev/null "$@" \
    >"$work/dpkg.log" 2>&1 || rc=$?
  [ "$rc" = "$want" ] || { cat "$work/dpkg.log"; die "dpkg $* exited $rc, not $want (above)"; }
}
said() { grep -qF -- "$1" "$work/dpkg.log" || { cat "$work/dpkg.log"; die "dpkg did not say: $1"; }; }
life_state=$life/var/lib/ksso
life_include=$life/etc/tgt/conf.d/ksso.conf
mkdir -p "$work/life-config"
sed "s#^sStateDir = .*#sStateDir = $life_state#" "$work/config/registry.ini" >"$work/life-config/registry.ini"
cp "$work/config/clients.ini" "$work/life-config/clients.ini"
life_host() { # map|unmap set-file
  KSSO_CONFIG_DIR=$work/life-config timeout 20 "$life/usr/bin/ksso-host" "$1" --snapshots "$2" \
    --target-side >"$work/host.log" 2>&1 || { cat "$work/host.log"; die "ksso-host $1 in the root failed"; }
}

life_dpkg 0 -i "$deb"
[ "$(stat -c %a "$life_state")" = 700 ] || die "the postinst made $life_state with mode $(stat -c %a "$life_state")"
cmp -s "$life_include" "$life/usr/share/ksso/tgt-ksso.conf" || die "the postinst did not put $life_include in place"
write_set 1 "$work/life-a.json" 9101
life_host map "$work/life-a.json"
exported=$(cd "$life_state/tgt" && ls -- *.rec)
exported=${exported%.rec}
[ "$(targets_in_tgtd)" = 1 ] || die "the map in the root left $(targets_in_tgtd) targets in tgtd"

# Removal refused while an export is recorded, naming it and the way out.
life_dpkg 1 -r ksso
said "not removed: $life_state records exports"
said "ksso:   $exported"
said "ksso-host unmap --snapshots FILE --target-side"
said KSSO_FORCE_REMOVE=1
[ -x "$life/usr/bin/ksso-host" ] || die "a refused removal took ksso-host away"

# Forced: the export stays, and so does what tgt's service loads it from.
KSSO_FORCE_REMOVE=1 life_dpkg 0 -r ksso
said "removing although $life_state records these exports"
[ ! -e "$life/usr/bin/ksso-host" ] || die "the forced removal left ksso-host"
# An earlier package's purge deleted the include (a conffile then) first.
rm "$life_include"
life_dpkg 0 -P ksso
said "purged, but kept $life_state and $life_include"
[ -f "$life_state/tgt/$exported.rec" ] || die "a purge while an export is recorded deleted its record"
[ -f "$life_state/tgt/conf/$exported.conf" ] || die "a purge while an export is recorded deleted its tgt configuration"
grep -qx "include /var/lib/ksso/tgt/conf/\*\.conf" "$life_include" || die "a purge while an export is recorded deleted $life_include"
[ "$(targets_in_tgtd)" = 1 ] || die "the removal and purge changed tgtd's exports"

# A reinstall names what it finds recorded; then the export is unmapped.
life_dpkg 0 -i "$deb"
said "already records these exports, kept from before"
said "ksso:   $exported"
life_host unmap "$work/life-a.json"
[ "$(targets_in_tgtd)" = 0 ] || die "the unmap after the reinstall left targets in tgtd"

# Nothing recorded: removal goes ahead, purge deletes the state and the include.
life_dpkg 0 -r ksso
life_dpkg 0 -P ksso
[ ! -e "$life_include" ] || die "the purge left $life_include"
[ ! -e "$life_state" ] || die "the purge left $life_state: $(ls -R "$life_state")"
life_dpkg 0 -i "$deb"
! grep -q "already records" "$work/dpkg.log" || die "a reinstall after a clean purge found exports"
write_set 1 "$work/life-b.json" 9102
life_host map "$work/life-b.json"
[ "$(targets_in_tgtd)" = 1 ] || die "a map after the reinstall brought back $(($(targets_in_tgtd) - 1)) purged exports"
life_host unmap "$work/life-b.json"
life_dpkg 0 -r ksso
life_dpkg 0 -P ksso

step "ok: $(basename "$deb")"
