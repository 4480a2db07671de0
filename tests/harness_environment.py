# SPDX-License-Identifier: Apache-2.0
"""The setting every case runs in: Skip and the exit status it gives, the
environment of a run (no display, a state folder of the case's own, the
system's tool folders on PATH, the emulator of the Windows build, no leak
check where LeakSanitizer cannot work), the case's options and seed, the
steps at its end, and the commands that set a case up or skip it."""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED = 77


class Skip(Exception):
    pass


# Runs see no graphical session, so that the boxes stay text even when the
# tests run on a desktop; the desktop tests set their own environment. Their
# journals go to a state folder of the case's own, never to the user's.
QUIET_ENVIRONMENT = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
STATE = None if sys.argv[1:] == ["--list"] else tempfile.mkdtemp(prefix="romlist-state-")
if STATE:
    os.environ["XDG_STATE_HOME"] = QUIET_ENVIRONMENT["XDG_STATE_HOME"] = STATE
    # Under Wine too: wine-run hands it to romlist.exe as %LOCALAPPDATA%.
    os.environ["LOCALAPPDATA"] = QUIET_ENVIRONMENT["LOCALAPPDATA"] = STATE


# The system's tools (mkfs.vfat, mkfs.exfat, losetup) live in /usr/sbin and
# /sbin, which an ordinary user's PATH may leave out: the tests look there
# too, so that a missing tool is one that is not installed.
for system_folder in ("/usr/local/sbin", "/usr/sbin", "/sbin"):
    if system_folder not in os.environ.get("PATH", "").split(os.pathsep):
        os.environ["PATH"] = os.environ.get("PATH", "") + os.pathsep + system_folder
        QUIET_ENVIRONMENT["PATH"] = os.environ["PATH"]


# Set for the Windows build: romlist.exe runs under this emulator, the
# build's wine-run, which runs Wine in the build's own prefix.
EMULATOR = shlex.split(os.environ.get("ROMLIST_EMULATOR", ""))
ON_WINDOWS = bool(EMULATOR)


def posix_only(why):
    """Skips a case that cannot arise on Windows, saying why."""
    if ON_WINDOWS:
        raise Skip(f"not on Windows: {why}")


# What main does when the case ends, whatever its outcome (stop a private
# wineserver, say).
AT_END = []

# The case's options, which main sets from its command line.
OPTIONS = []


def option(name, default=None):
    """The value that follows the option name among the case's options
    (`script TARGET CASE [OPTION]...`), as a string; default without it."""
    return OPTIONS[OPTIONS.index(name) + 1] if name in OPTIONS else default


def seed():
    """The seed of a case that draws at random: --seed N, else ROMLIST_SEED
    from the environment, else the clock. It is printed with how to replay
    it, as in `ROMLIST_SEED=N ctest -R CASE`."""
    value = int(option("--seed") or os.environ.get("ROMLIST_SEED") or time.time())
    print(f"seed {value} (replay: ROMLIST_SEED={value}, or --seed {value})", flush=True)
    return value


# For a run under strace or with few descriptors: LeakSanitizer, in a
# sanitized build, can work neither under ptrace nor without descriptors of
# its own, so it stays off there.
NO_LEAK_CHECK_ENVIRONMENT = dict(
    QUIET_ENVIRONMENT, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))


def arrange(command, reason, **options):
    """Runs a command that sets a case up; Skip with reason and the command's
    message if it fails."""
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise Skip(f"{reason}: {' '.join(command)}: {(result.stderr or result.stdout).strip()}")
    return result


def require_program(program, package):
    """Skip unless program is on PATH, naming the Debian package that has it."""
    if not shutil.which(program):
        raise Skip(f"{program} is not installed (Debian package {package})")
