# SPDX-License-Identifier: Apache-2.0
"""What the script-driven tests share: running romlist, building and
snapshotting folders, private mounts, a model of the list format, and the
case runner.

A script registers cases with @case and ends with sys.exit(main()). It runs
as `script --list` or `script TARGET CASE [OPTION]...`, TARGET being romlist
(or, for install.py, the build tree). A case that cannot arrange its fault
or lacks a program raises Skip; the script then exits 77, which CTest shows
as skipped, after printing a line `SKIPPED CASE: REASON` that
skip_reasons.py gathers from CTest's log. A program that is not installed
at all skips the case too, whichever case ran it.
"""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

CASES = {}
SKIPPED = 77
NOTE = (b"Finished :: 4417R6\nRoms.lst successfully built.\n\n"
        b"  Another semi-useful tool\n  from your friend Tamblix\n")
WARNING = b"Error Starting Program\nNo roms are present in this directory.\n"
VERSION = os.environ.get("ROMLIST_VERSION", "")


def case(function):
    CASES[function.__name__] = function
    return function


class Skip(Exception):
    pass


# Long ROM names with a collision, a taken short form and an old list: the
# folder the command-line and fault tests work on.
LONG_FOLDER = {
    "Cloud Orchard - The Long Winter Saga (J).sfc": b"cloud",
    "Starfield Courier Deluxe Edition (U) [!].smc": b"U",
    "Starfield Courier Deluxe Edition (E) [!].smc": b"E",
    "Taken By A File Of That Name Already.fig": b"long",
    "Taken By A File Of That Nam.fig": b"short",
    "quest.smc": b"", "notes.txt": b"", "Roms.lst": b"old list\n",
}


# Runs see no graphical session, so that the boxes stay text even when the
# tests run on a desktop; the desktop tests set their own environment. Their
# journals go to a state folder of the case's own, never to the user's.
QUIET_ENVIRONMENT = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
STATE = None if sys.argv[1:] == ["--list"] else tempfile.mkdtemp(prefix="romlist-state-")
if STATE:
    os.environ["XDG_STATE_HOME"] = QUIET_ENVIRONMENT["XDG_STATE_HOME"] = STATE


# Set for the Windows build: romlist.exe runs under this emulator, the
# build's wine-run, which runs Wine in the build's own prefix.
EMULATOR = shlex.split(os.environ.get("ROMLIST_EMULATOR", ""))
ON_WINDOWS = bool(EMULATOR)


def posix_only(why):
    """Skips a case that cannot arise on Windows, saying why."""
    if ON_WINDOWS:
        raise Skip(f"not on Windows: {why}")


def windows_text(output, what):
    """Windows programs write text lines ending in CR LF; the cases compare
    them as lines ending in LF, after checking that no bare LF slipped out."""
    if b"\n" in output.replace(b"\r\n", b""):
        raise AssertionError(f"{what} holds a line feed without its carriage return: {output!r}")
    return output.replace(b"\r\n", b"\n")


def native_path(path):
    """An absolute path as romlist sees it: Wine shows / as drive Z:."""
    return "Z:" + path.replace("/", "\\") if ON_WINDOWS else path


def run(exe, folder, *arguments, env=None):
    result = subprocess.run([*EMULATOR, exe, *arguments], cwd=folder, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=120, env=env or QUIET_ENVIRONMENT)
    if ON_WINDOWS:
        result.stdout = windows_text(result.stdout, "standard output")
        result.stderr = windows_text(result.stderr, "standard error")
    return result


def populate(folder, entries):
    """entries maps a name to bytes (a file), None (a folder) or
    ('link', target)."""
    for name, contents in entries.items():
        path = os.path.join(folder, name)
        if contents is None:
            os.mkdir(path)
        elif isinstance(contents, tuple):
            os.symlink(contents[1], path)
        else:
            with open(path, "wb") as f:
                f.write(contents)


def snapshot(folder):
    """Every entry under folder: a file's bytes, a folder, a link's target."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            key = os.path.relpath(path, folder).encode(errors="surrogateescape")
            if os.path.islink(path):
                state[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                state[key] = ("dir",)
            else:
                with open(path, "rb") as f:
                    state[key] = ("file", f.read())
    return state


def names(folder):
    return sorted(os.listdir(os.fsencode(folder)))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def expect(actual, expected, what):
    if actual != expected:
        raise AssertionError(f"{what}:\n  expected {expected!r}\n  actual   {actual!r}")


def expect_run(result, status, stdout, stderr):
    expect(result.returncode, status, "exit status")
    expect(result.stdout, stdout, "standard output")
    expect(result.stderr, stderr, "standard error")


def install_build(build, prefix, destdir=None):
    """cmake --install of the build tree build into prefix, staged under
    destdir if given."""
    command = [os.environ.get("ROMLIST_CMAKE") or "cmake", "--install", build, "--prefix", prefix]
    env = dict(os.environ, DESTDIR=destdir) if destdir else {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise AssertionError(f"{command} failed ({result.returncode}):\n{result.stdout}{result.stderr}")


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
    result = subprocess.run(command + [sys.executable, os.path.abspath(sys.argv[0]), exe, name, "--inside"])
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


AT_END = []


# A model of the list, written from the format rather than from the code, to
# check runs over folders too large or random to spell out by hand. Names
# are bytes.

def is_rom(name):
    return name[-3:].lower() in (b"smc", b"fig", b"sfc")


def breaks_line(name):
    """A line feed or carriage return: the one thing no line of the list can
    hold. Other control bytes are listed as they are."""
    return b"\n" in name or b"\r" in name


def escaped(name):
    """name as romlist's warnings show it: line breaks, tabs, other control
    bytes and the backslash as escapes."""
    named = {0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t", 0x5C: b"\\\\"}
    return b"".join(named.get(byte) or (b"\\x%02x" % byte if byte < 0x20 or byte == 0x7F else bytes([byte]))
                    for byte in name)


def upper_ascii(name):
    return name.upper()  # bytes.upper changes only the ASCII letters


def char_length_at(name, index):
    """The length of the well-formed UTF-8 character at name[index], or 0."""
    for length in (2, 3, 4):
        try:
            if len(name[index:index + length].decode("utf-8")) == 1:
                return length
        except UnicodeDecodeError:
            pass
    return 0


def split_start(name, cut):
    """Where a cut before name[cut] would split a well-formed UTF-8
    character: its first byte; otherwise cut."""
    for start in range(max(cut - 3, 0), cut):
        if char_length_at(name, start) > cut - start:
            return start
    return cut


def title(name):
    if len(name) < 5:
        return upper_ascii(name[:1]) + name[1:]
    cut = split_start(name, len(name) - 4)
    return upper_ascii(name[:1]) + name[1:cut] if cut else b""


def list_line(name):
    return upper_ascii(name) + b":" + title(name) + b"\n"


def sort_key(name):
    return (name.lower(), name)  # bytes.lower folds only 'A'-'Z'


def shortened(name):
    """The first 27 and last 4 bytes, each cut moved inwards off a
    well-formed UTF-8 character it would split; other bytes cut exactly."""
    head = split_start(name, 27)
    tail = len(name) - 4
    start = split_start(name, tail)
    if start != tail:
        tail = start + char_length_at(name, start)
    return name[:head] + name[tail:]


def expected_list(folder):
    """The list a run must write for the folder as it now stands."""
    roms = [n for n in os.listdir(os.fsencode(folder)) if is_rom(n) and not breaks_line(n)]
    return b"".join(list_line(n) for n in sorted(roms, key=sort_key))


OPTIONS = []


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    exe, name = os.path.abspath(sys.argv[1]), sys.argv[2]
    OPTIONS[:] = [a for a in sys.argv[3:] if a != "--inside"]
    folder = tempfile.mkdtemp(prefix="romlist-e2e-")
    try:
        CASES[name](exe, folder)
    except Skip as reason:
        print(f"SKIPPED {name}: {reason}")
        return SKIPPED
    except FileNotFoundError as error:
        # A tool started by its bare name that is not on PATH: the machine
        # lacks it, which is no fault of romlist's. A missing file named by
        # a path (romlist itself, say) still fails.
        program = error.filename
        if not isinstance(program, str) or os.sep in program or shutil.which(program):
            raise
        print(f"SKIPPED {name}: {program} is not installed")
        return SKIPPED
    finally:
        for step in AT_END:
            step()
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(STATE, ignore_errors=True)
    print(f"PASSED {name}")
    return 0


