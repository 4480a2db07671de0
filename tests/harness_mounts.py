# SPDX-License-Identifier: Apache-2.0
"""Mounts, each in the case's own mount namespace: the namespace itself
(and a wineserver of its own under Wine), a tmpfs, a read-only bind mount,
loop devices, file-system images, and FAT and exFAT over FUSE."""
import contextlib
import functools
import os
import shutil
import subprocess
import sys

from harness_environment import AT_END, EMULATOR, ON_WINDOWS, SKIPPED, Skip, arrange, require_program


def in_private_mount(exe, name):
    """Runs case name again inside a private mount namespace, where it may
    mount what it needs without touching the machine's mounts. As root this
    is unshare -m; as another user, a user namespace if the kernel allows."""
    if "--inside" in sys.argv:
        if ON_WINDOWS:
            private_wineserver()
        return False
    if not shutil.which("unshare"):
        raise Skip("unshare (util-linux) is not installed, so no private mount namespace")
    command = ["unshare", "-m", "--propagation", "private"]
    if os.geteuid() != 0:
        command.insert(1, "-r")
    probe = subprocess.run(command + ["true"], capture_output=True)
    if probe.returncode != 0:
        raise Skip("cannot make a private mount namespace: "
                   + probe.stderr.decode(errors="replace").strip())
    # The case's options (--shim, --seed...) go along.
    result = subprocess.run(command + [sys.executable, os.path.abspath(sys.argv[0]), exe, name, *sys.argv[3:],
                                       "--inside"])
    if result.returncode == SKIPPED:
        raise Skip("skipped inside the private mount namespace")
    if result.returncode != 0:
        raise AssertionError(f"the case failed inside its private mount namespace ({result.returncode})")
    return True


def private_wineserver():
    """Inside a private mount namespace, Wine needs a wineserver of its own:
    the server renames and removes files for its programs, and one outside
    would see the folders beneath the namespace's mounts. Debian's Wine
    names the folder of the server's socket in the prefix's file
    "wineserver" (relative to $TMPDIR); an empty folder mounted over it,
    seen only here, makes the first program start a server of its own, and
    main ends it with the case."""
    prefix = os.environ.get("ROMLIST_WINEPREFIX", "")
    try:
        with open(os.path.join(prefix, "wineserver")) as f:
            sockets = os.path.join(os.environ.get("TMPDIR") or "/tmp", f.read().strip())
    except OSError as error:
        raise Skip(f"cannot find where the Wine prefix {prefix!r} keeps its server: {error}")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=700", "tmpfs", sockets], capture_output=True)
    if mounted.returncode != 0:
        raise Skip("cannot give Wine a private server: " + mounted.stderr.decode(errors="replace").strip())
    AT_END.append(lambda: subprocess.run([*EMULATOR, "--stop-server"]))


# Mounts, each in the case's own mount namespace: a case that mounts is
# wrapped in with_private_mounts (below @case), or calls in_private_mount.

def with_private_mounts(function):
    """Wraps a case that mounts: it runs again inside a private mount
    namespace (in_private_mount), which the first run waits for."""
    @functools.wraps(function)
    def wrapped(exe, folder):
        if not in_private_mount(exe, function.__name__):
            function(exe, folder)
    return wrapped


def mount(*arguments):
    """mount with these arguments; Skip if it fails."""
    arrange(["mount", *arguments], "cannot mount")


@contextlib.contextmanager
def tmpfs(folder, size):
    """A tmpfs of size (as mount takes it: 4k, 64k, 1m) mounted on folder."""
    mount("-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder)
    try:
        yield folder
    finally:
        subprocess.run(["umount", folder])


@contextlib.contextmanager
def read_only_bind(folder):
    """folder bind-mounted over itself, read-only."""
    mount("--bind", folder, folder)
    try:
        mount("-o", "remount,bind,ro", folder)
        yield folder
    finally:
        subprocess.run(["umount", folder])


@contextlib.contextmanager
def loop_device(image):
    """A loop device over the image file image; yields the device's path."""
    require_program("losetup", "mount")
    device = arrange(["losetup", "--find", "--show", image], "no loop device").stdout.strip()
    try:
        yield device
    finally:
        subprocess.run(["losetup", "--detach", device], capture_output=True)


def file_system_image(path, size, mkfs, package, kind):
    """A file of size bytes at path holding a fresh file system of kind,
    made by the command mkfs (a list; the path goes last), which Debian's
    package has. Returns path."""
    require_program(mkfs[0], package)
    with open(path, "wb") as f:
        f.truncate(size)
    arrange([*mkfs, path], f"cannot make a {kind} file system")
    return path


def require_fuse(mounter, package):
    """Skips unless FUSE and the mounting program mounter are there."""
    require_program(mounter, package)
    if not os.path.exists("/dev/fuse"):
        raise Skip("there is no /dev/fuse: FUSE is not available here")


def exfat_image(path, size=16 << 20):
    """A fresh exFAT file system of size bytes in the file path, for
    mount_exfat; returns path."""
    require_fuse("mount.exfat-fuse", "exfat-fuse")
    return file_system_image(path, size, ["mkfs.exfat"], "exfatprogs", "exFAT")


def mount_exfat(device, root, log):
    """Mounts the exFAT file system on device at root over FUSE. The FUSE
    daemon outlives the command: its output goes to the file log, since a
    pipe would stay open as long as the daemon runs."""
    with open(log, "w+") as f:
        if subprocess.run(["mount.exfat-fuse", device, root], stdout=f, stderr=f).returncode != 0:
            f.seek(0)
            raise Skip(f"mount.exfat-fuse {device}: {f.read().strip()}")


@contextlib.contextmanager
def exfat_mount(folder, size=32 << 20):
    """A fresh exFAT file system of size bytes over FUSE on a loop device,
    its image in folder; yields its root, folder/exfat."""
    image = exfat_image(os.path.join(folder, "exfat.img"), size)
    root = os.path.join(folder, "exfat")
    os.mkdir(root)
    with loop_device(image) as device:
        mount_exfat(device, root, os.path.join(folder, "mount.log"))
        try:
            yield root
        finally:
            subprocess.run(["umount", root])


@contextlib.contextmanager
def fat_mount(folder, size=32 << 20):
    """A fresh FAT file system of size bytes over FUSE (fusefat), its image
    in folder; yields its root, folder/fat."""
    require_fuse("fusefat", "fusefat")
    image = file_system_image(os.path.join(folder, "fat.img"), size, ["mkfs.vfat"], "dosfstools", "FAT")
    root = os.path.join(folder, "fat")
    os.mkdir(root)
    arrange(["fusefat", "-o", "rw+", image, root], "cannot mount the FAT image with fusefat")
    try:
        yield root
    finally:
        subprocess.run(["umount", root])
