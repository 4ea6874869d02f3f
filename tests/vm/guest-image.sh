#!/usr/bin/env bash
# Builds a minimal guest from Debian packages: an uncompressed kernel
# (vmlinux) and the pieces of an initramfs tree (busybox, the iSCSI and
# virtio modules, iscsid and iscsiadm with their libraries), and for a guest
# that is also a storage host the kernel's target modules, which modprobe
# finds (modules.dep), and tgtd and tgtadm.
#
#   guest-image.sh WORKDIR
#
# Leaves WORKDIR/vmlinux and WORKDIR/base/ (the initramfs tree without /init).
# Downloads are cached in WORKDIR, so a second run costs seconds. The VM test
# and the demo share one WORKDIR: a lock keeps a build from meeting another or
# a guest-run.sh copying base/.
#
# Time limits keep the foreground process group: whoever started this script
# stops everything it runs by killing that group.
set -euo pipefail

work=$1
mkdir -p "$work"
work=$(cd "$work" && pwd)
cd "$work"
exec 9>"$work/.lock"
timeout --foreground 900 flock 9 || { echo "guest-image: $work stayed locked" >&2; exit 1; }

limit() { timeout --foreground "$@"; }

kernel_pkg=$(limit 60 apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/{print $2; exit}')
[ -n "$kernel_pkg" ] || { echo "guest-image: no kernel package found (apt-get update?)" >&2; exit 1; }
version=${kernel_pkg#linux-image-}

if ! ls "$kernel_pkg"_*.deb >/dev/null 2>&1 || ! ls busybox-static_*.deb >/dev/null 2>&1; then
  rm -f ./*.deb
  limit 600 apt-get download -q "$kernel_pkg" busybox-static >/dev/null 2>&1 ||
    { echo "guest-image: apt-get download failed" >&2; exit 1; }
fi

# A stamp marks a complete extraction, so that one cut short is done again.
if [ ! -e "extracted-$version" ]; then
  rm -rf kroot bb vmlinux vmlinux.tmp extracted-*
  mkdir -p kroot bb
  if ! limit 300 dpkg-deb -x "$kernel_pkg"_*.deb kroot || ! limit 60 dpkg-deb -x busybox-static_*.deb bb; then
    rm -f ./*.deb
    echo "guest-image: the downloaded packages would not unpack (removed; try again)" >&2
    exit 1
  fi
  limit 120 depmod -b kroot "$version"
  # The kernel image is a boot stub around an xz stream; booting the ELF inside
  # spares the guest a slow decompression under emulation.
  vmlinuz=kroot/boot/vmlinuz-$version
  offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
  tail -c +$((offset + 1)) "$vmlinuz" | limit 120 xz -dc >vmlinux.tmp 2>/dev/null || true
  [ -s vmlinux.tmp ] || { echo "guest-image: could not extract vmlinux" >&2; exit 1; }
  mv vmlinux.tmp vmlinux
  touch "extracted-$version"
fi

rm -rf base base.ready
mkdir -p base/{bin,sbin,etc,proc,sys,dev,tmp,lib/modules} base/run/lock/iscsi base/var/lib/iscsi
ln -s ../run base/var/run
ln -s ../run/lock base/var/lock
mkdir -p base/etc/iscsi/{nodes,send_targets,ifaces,static,isns}
cp bb/bin/busybox base/bin/busybox
for applet in $(base/bin/busybox --list); do
  [ -e base/bin/"$applet" ] || ln -s busybox base/bin/"$applet"
done

: >base/lib/modules/load-order
# ext4 (which mounts ext2): a file system mounted on a disk at its release.
for m in virtio_pci virtio_net crc32c_generic iscsi_tcp sd_mod ext4; do
  limit 30 modprobe -d kroot -S "$version" --show-depends "$m" | awk '$1=="insmod"{print $2}'
done | awk '!seen[$0]++' | while read -r ko; do
  cp "$ko" base/lib/modules/
  basename "$ko" >>base/lib/modules/load-order
done

# The kernel's target, in a module tree of its own: the backend loads these
# with modprobe when they are missing.
for m in target_core_mod target_core_file target_core_iblock iscsi_target_mod; do
  limit 30 modprobe -d kroot -S "$version" --show-depends "$m" | awk '$1=="insmod"{print $2}'
done | awk '!seen[$0]++' | while read -r ko; do
  rel=${ko#*/kroot/}
  mkdir -p "base/$(dirname "$rel")"
  cp "$ko" "base/$rel"
done
cp kroot/lib/modules/"$version"/modules.builtin* kroot/lib/modules/"$version"/modules.order \
  base/lib/modules/"$version"/ 2>/dev/null || true
limit 60 depmod -b base "$version"

# Copies a program and the shared libraries it needs, with the loader.
copy_with_libs() {
  local prog=$1 dest=$2
  mkdir -p "base$(dirname "$dest")"
  cp "$prog" "base$dest"
  limit 30 ldd "$prog" | awk '/=>/ {print $3} /^\s*\/lib/ {print $1}' | while read -r lib; do
    [ -n "$lib" ] && [ -e "$lib" ] || continue
    mkdir -p "base$(dirname "$lib")"
    cp -L "$lib" "base$lib"
  done
}
copy_with_libs /usr/sbin/iscsid /sbin/iscsid
copy_with_libs /usr/sbin/iscsiadm /sbin/iscsiadm
copy_with_libs /usr/sbin/tgtd /sbin/tgtd
copy_with_libs /usr/sbin/tgtadm /sbin/tgtadm
mkdir -p base/lib64
cp -L /lib64/ld-linux-x86-64.so.2 base/lib64/

# iscsid refuses a peer whose uid it cannot name.
echo 'root:x:0:0:root:/:/bin/sh' >base/etc/passwd
echo 'root:x:0:' >base/etc/group
echo "$version" >base/etc/kernel-version
touch base.ready
echo "guest-image: $work (kernel $version)"
