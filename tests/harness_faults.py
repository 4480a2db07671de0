# SPDX-License-Identifier: Apache-2.0
"""The faults a case provokes without a mount: an ordinary user where root
passes every permission check (and a copy of romlist that user may run,
folders given to it and opened again at the end), strace, and the fault
library (fault_shim.cpp, preloaded)."""
import functools
import os
import shutil
import subprocess

from harness_environment import NO_LEAK_CHECK_ENVIRONMENT, QUIET_ENVIRONMENT, Skip, option, require_program

# The ordinary user that root runs romlist as (nobody).
NOBODY = 65534


# Ordinary users: root passes every permission check, so a folder that
# refuses new files is only one for somebody else.

def really_root():
    """True for root of the machine's own user namespace, who may switch to
    other users and give them files; False for an ordinary user, and for the
    root of a user namespace (unshare -r), who maps no other user."""
    if os.geteuid() != 0:
        return False
    try:
        with open("/proc/self/uid_map") as f:
            return f.read().split()[:3] == ["0", "0", "4294967295"]
    except OSError:
        return True


def ordinary_user():
    """subprocess options that run a program as an ordinary user, and that
    user's id. As root it is nobody; Skip where the switch is refused."""
    if os.geteuid() != 0:
        return {}, os.geteuid()
    user = dict(user=NOBODY, group=NOBODY, extra_groups=[])
    try:
        subprocess.run(["true"], check=True, **user)
    except (OSError, subprocess.SubprocessError) as error:
        raise Skip(f"cannot run a program as the ordinary user {NOBODY}: {error}")
    return user, NOBODY


def executable_for(exe, folder):
    """A copy of romlist in folder/bin that any user can run, whatever the
    build folder's mode."""
    os.chmod(folder, 0o755)
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    copy = os.path.join(bin_dir, "romlist")
    shutil.copy(exe, copy)
    os.chmod(copy, 0o755)
    return copy


def give(path, uid, mode=None):
    """Makes path uid's (where the tests run as root) and, given mode, of that mode."""
    if os.geteuid() == 0:
        os.chown(path, uid, uid, follow_symlinks=False)
    if mode is not None:
        os.chmod(path, mode)


def reopens_its_folders(function):
    """Wraps a case that closes folders to writing: at its end every folder
    under its own gets write permission back, so that an ordinary user
    running the tests can remove what the case made."""
    @functools.wraps(function)
    def wrapped(exe, folder):
        try:
            function(exe, folder)
        finally:
            for root, dirs, _ in os.walk(folder):
                for name in dirs:
                    if not os.path.islink(os.path.join(root, name)):
                        os.chmod(os.path.join(root, name), 0o755)
    return wrapped


# strace and the fault library (fault_shim.cpp, preloaded).

def syscalls_of(exe, folder, work):
    """The names of the system calls a run in folder makes, from strace's
    summary (kept in the folder work)."""
    require_program("strace", "strace")
    summary = os.path.join(work, "summary")
    subprocess.run(["strace", "-f", "-qq", "-c", "-o", summary, exe], cwd=folder, stdin=subprocess.DEVNULL,
                   capture_output=True, env=NO_LEAK_CHECK_ENVIRONMENT, timeout=60, check=True)
    names = []
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                names.append(fields[-1])
    return names


def fault_shim():
    """The fault library's path, from the case's --shim option; Skip without
    it, or in a sanitized build."""
    shim = os.path.abspath(option("--shim", ""))
    if not option("--shim", "") or not os.path.exists(shim):
        raise Skip("this case needs the fault library: --shim PATH (CTest passes it)")
    if os.environ.get("ROMLIST_SANITIZED") == "1":
        raise Skip("this build runs under the sanitizers, whose own allocator and interceptors the fault "
                   "library cannot stand in front of")
    return shim


def shim_environment(shim, **settings):
    """The environment of a run with the fault library preloaded, each
    setting NAME=VALUE given as ROMLIST_SHIM_NAME."""
    env = dict(QUIET_ENVIRONMENT, LD_PRELOAD=shim)
    env.update({f"ROMLIST_SHIM_{name}": str(value) for name, value in settings.items()})
    return env
