"""The kernel's target (LIO) through configfs, in the place the soak's tgtd
takes on tgt: a listing of its targets in the form Tgtd.show() answers, and
the administrator's hand changes made with mkdir, rmdir and symlinks.

There is no daemon: the plug-in loads the modules and mounts configfs on its
first request, and they stay loaded for the whole run. The kernel masks per
LUN, so a name may read a LUN only where its ACL maps it; the plug-in maps
each LUN under its own number, which is what libiscsi asks for."""

import os
import re

CONFIGFS = "/sys/kernel/config"
PORT = 3260
# The administrator's storage objects, under an HBA index of their own.
HAND_HBA = "core/fileio_77"
_FILE = re.compile(r"File: (\S+)")


class Lio:
    def __init__(self, root=CONFIGFS):
        self.root = os.path.join(root, "target")
        self.port = PORT
        self.stopped = False
        self.log_path = os.devnull

    def start(self):
        pass

    def kill(self, remove_sockets=True):
        pass

    def _path(self, *parts):
        return os.path.join(self.root, *parts)

    # The listing -----------------------------------------------------------
    def _object_path(self, lun_dir):
        """The backing file of the storage object a tpg LUN links to ("" for none)."""
        for entry in _listdir(lun_dir):
            link = os.path.join(lun_dir, entry)
            if not os.path.islink(link):
                continue
            try:
                with open(os.path.join(os.path.realpath(link), "info"), errors="replace") as f:
                    m = _FILE.search(f.read())
            except OSError:
                return ""
            return m.group(1) if m else ""
        return ""

    def show(self):
        """{name: {"tid": 1, "luns": {L: path}, "acl": [initiators mapping a LUN],
        "maps": {initiator: {mapped: tpg LUN}}}}."""
        targets = {}
        iscsi = self._path("iscsi")
        for name in _listdir(iscsi):
            tpg = os.path.join(iscsi, name, "tpgt_1")
            if not os.path.isdir(os.path.join(iscsi, name)) or name == "discovery_auth":
                continue
            t = {"tid": 1, "luns": {}, "acl": [], "maps": {}}
            for d in _listdir(os.path.join(tpg, "lun")):
                n = _lun_number(d)
                if n is not None:
                    t["luns"][n] = self._object_path(os.path.join(tpg, "lun", d))
            for init in _listdir(os.path.join(tpg, "acls")):
                maps = {}
                acl = os.path.join(tpg, "acls", init)
                for d in _listdir(acl):
                    n = _lun_number(d)
                    if n is None:
                        continue
                    maps[n] = -1
                    for entry in _listdir(os.path.join(acl, d)):
                        link = os.path.join(acl, d, entry)
                        if os.path.islink(link):
                            maps[n] = _lun_number(os.path.basename(os.readlink(link))) or -1
                t["maps"][init] = maps
                if maps:
                    t["acl"].append(init)
            targets[name] = t
        return targets

    # The administrator's hand ---------------------------------------------
    def make_object(self, name, path):
        obj = self._path(HAND_HBA, name)
        os.makedirs(obj, exist_ok=True)
        _write(os.path.join(obj, "control"),
               f"fd_dev_name={path},fd_dev_size={os.path.getsize(path)}")
        _write(os.path.join(obj, "enable"), "1")
        return obj

    def make_target(self, name, object_dir, initiator, portal="0.0.0.0:3260"):
        tpg = self._path("iscsi", name, "tpgt_1")
        os.makedirs(os.path.join(tpg, "lun", "lun_1"))
        _write(os.path.join(tpg, "attrib", "generate_node_acls"), "0")
        _write(os.path.join(tpg, "attrib", "authentication"), "0")
        os.symlink(object_dir, os.path.join(tpg, "lun", "lun_1", "hand"))
        os.makedirs(os.path.join(tpg, "np", portal))
        self.map_by_hand(name, initiator, 1)
        _write(os.path.join(tpg, "enable"), "1")

    def map_by_hand(self, target, initiator, lun):
        tpg = self._path("iscsi", target, "tpgt_1")
        mapped = os.path.join(tpg, "acls", initiator, f"lun_{lun}")
        os.makedirs(mapped)
        os.symlink(os.path.join(tpg, "lun", f"lun_{lun}"), os.path.join(mapped, "hand"))

    def unmap_by_hand(self, target, initiator, lun):
        _remove_tree(self._path("iscsi", target, "tpgt_1", "acls", initiator, f"lun_{lun}"))

    def remove_acl(self, target, initiator):
        _remove_tree(self._path("iscsi", target, "tpgt_1", "acls", initiator))

    def remove_lun(self, target, lun):
        tpg = self._path("iscsi", target, "tpgt_1")
        # The mappings that reach it go first, as the kernel demands.
        for init in _listdir(os.path.join(tpg, "acls")):
            acl = os.path.join(tpg, "acls", init)
            for d in _listdir(acl):
                for entry in _listdir(os.path.join(acl, d)):
                    link = os.path.join(acl, d, entry)
                    if os.path.islink(link) and os.path.basename(os.readlink(link)) == \
                            f"lun_{lun}":
                        _remove_tree(os.path.join(acl, d))
        _remove_tree(os.path.join(tpg, "lun", f"lun_{lun}"))

    def remove_target(self, target):
        tdir = self._path("iscsi", target)
        tpg = os.path.join(tdir, "tpgt_1")
        if os.path.exists(os.path.join(tpg, "enable")):
            try:
                _write(os.path.join(tpg, "enable"), "0")
            except OSError:
                pass
        for init in _listdir(os.path.join(tpg, "acls")):
            _remove_tree(os.path.join(tpg, "acls", init))
        for d in _listdir(os.path.join(tpg, "lun")):
            _remove_tree(os.path.join(tpg, "lun", d))
        for np in _listdir(os.path.join(tpg, "np")):
            _rmdir(os.path.join(tpg, "np", np))
        _rmdir(tpg)
        _rmdir(tdir)

    def remove_objects(self, prefix):
        """Storage objects whose name begins with prefix, under every HBA;
        one still exported stays (the kernel refuses)."""
        core = self._path("core")
        for hba in _listdir(core):
            for obj in _listdir(os.path.join(core, hba)):
                if obj.startswith(prefix):
                    _rmdir(os.path.join(core, hba, obj))


def _listdir(path):
    try:
        return sorted(os.listdir(path))
    except OSError:
        return []


def _lun_number(name):
    if name.startswith("lun_") and name[4:].isdigit():
        return int(name[4:])
    return None


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _rmdir(path):
    try:
        os.rmdir(path)
        return True
    except OSError:
        return False


def _remove_tree(path):
    """A configfs directory with its links: links first, then the directory
    (configfs removes its attribute files itself)."""
    for entry in _listdir(path):
        p = os.path.join(path, entry)
        if os.path.islink(p):
            try:
                os.unlink(p)
            except OSError:
                pass
        elif os.path.isdir(p) and _lun_number(entry) is not None:
            _remove_tree(p)
    return _rmdir(path)
