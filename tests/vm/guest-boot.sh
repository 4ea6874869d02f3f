# Sourced by each guest's /init (guest-run.sh puts it at /ksso/guest-boot.sh):
# the steps every guest boots with.

# proc (with hidden processes when asked: the plug-in hands iscsiadm a CHAP
# secret only then), sysfs, devtmpfs, the base modules (crc32c among them,
# which iSCSI logins need) and the loopback.
guest_mounts() { # [hidepid]
  if [ "${1:-}" = hidepid ]; then
    mount -t proc -o hidepid=invisible proc /proc
  else
    mount -t proc proc /proc
  fi
  mount -t sysfs sysfs /sys
  mount -t devtmpfs devtmpfs /dev
  for m in $(cat /lib/modules/load-order); do insmod /lib/modules/"$m" 2>/dev/null; done
  ip link set lo up
}

# QEMU's user network, this guest's initiator name, and iscsid once its
# control socket answers.
guest_initiator() {
  ip addr add 10.0.2.15/24 dev eth0
  ip link set eth0 up
  cp /ksso/initiatorname.iscsi /etc/iscsi/initiatorname.iscsi
  iscsid
  i=0
  while ! iscsiadm -m session >/dev/null 2>&1 && [ $? -ne 21 ] && [ $i -lt 50 ]; do
    sleep 0.1; i=$((i + 1))
  done
}
