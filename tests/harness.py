# SPDX-License-Identifier: Apache-2.0
"""What the script-driven tests share, and the one module they import:
running romlist, building and snapshotting folders, the checks on a run
(expect, every entry kept), a model of the list format, the fixtures of the
fault tests (planted entries, long-named folders, a player's card, tables
of cases, tallies of trials) and the case runner. The rest lives in
modules by concern, which this one re-exports: the setting of a case
(harness_environment), mounts (harness_mounts), Xvfb and ptys
(harness_desktop), ordinary users, strace and the fault library
(harness_faults).

A script registers cases with @case and ends with sys.exit(main()). It runs
as `script --list` or `script TARGET CASE [OPTION]...`, TARGET being romlist
(or, for install.py, the build tree). A case that cannot arrange its fault
or lacks a program raises Skip; the script then exits 77, which CTest shows
as skipped, after printing a line `SKIPPED CASE: REASON` that
skip_reasons.py gathers from CTest's log. A program that is not installed
at all skips the case too, whichever case ran it. A case that draws at
random gets its seed from seed(), which prints it and takes one from
--seed or ROMLIST_SEED to replay a run.
"""
import functools
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

# The other modules' names, re-exported: the scripts import them all from here.
from harness_desktop import TerminalStillOpen, artifact, read_terminal, xvfb
from harness_environment import (AT_END, EMULATOR, NO_LEAK_CHECK_ENVIRONMENT, ON_WINDOWS, OPTIONS, QUIET_ENVIRONMENT,
                                 SKIPPED, STATE, Skip, arrange, option, posix_only, require_program, seed)
from harness_faults import (NOBODY, executable_for, fault_shim, give, ordinary_user, really_root, reopens_its_folders,
                            shim_environment, syscalls_of)
from harness_mounts import (exfat_image, exfat_mount, fat_mount, file_system_image, in_private_mount, loop_device, mount,
                            mount_exfat, private_wineserver, read_only_bind, require_fuse, tmpfs, with_private_mounts)

CASES = {}
NOTE = (b"Finished :: 4417R6\nRoms.lst successfully built.\n\n"
        b"  Another semi-useful tool\n  from your friend Tamblix\n")
WARNING = b"Error Starting Program\nNo roms are present in this directory.\n"
VERSION = os.environ.get("ROMLIST_VERSION", "")


def case(function):
    CASES[function.__name__] = function
    return function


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


def windows_text(output, what):
    """Windows programs write text lines ending in CR LF; the cases compare
    them as lines ending in LF, after checking that no bare LF slipped out."""
    if b"\n" in output.replace(b"\r\n", b""):
        raise AssertionError(f"{what} holds a line feed without its carriage return: {output!r}")
    return output.replace(b"\r\n", b"\n")


def native_path(path):
    """An absolute path as romlist sees it: Wine shows / as drive Z:."""
    return "Z:" + path.replace("/", "\\") if ON_WINDOWS else path


# The journal and --undo: what the undo and journal tests share.
ROM = "A Long Enough Rom Name To Be Shortened.smc"
SHORT = "A Long Enough Rom Name To B.smc"
NOT_RENAMED = "romlist has not renamed anything in this folder"
ALL_BACK = "the names romlist changed here have all been given back, or their files are gone"


def state_folder(env=None):
    return os.path.join((env or QUIET_ENVIRONMENT)["XDG_STATE_HOME"], "romlist")


def journals(env=None):
    """The run files of the state folder, oldest first."""
    return sorted(n for n in os.listdir(state_folder(env)) if n.endswith(".journal"))


def own_state(folder, name="state"):
    """An environment whose journals go to a state folder of its own."""
    state = os.path.join(folder, name)
    os.makedirs(state, exist_ok=True)
    return dict(QUIET_ENVIRONMENT, XDG_STATE_HOME=state)


def undo(exe, folder, *options, env=None):
    return run(exe, folder, "--undo", *options, env=env)


def summary(folder, names, list_file):
    """The line a successful undo ends with; on Windows, where romlist.exe
    has no console, its box (shown as text under the tests)."""
    line = (f"undone in '{native_path(os.path.realpath(folder))}': {names} {'name' if names == 1 else 'names'} "
            f"given back, {list_file}\n")
    return ("romlist\n" + line if ON_WINDOWS else "romlist: " + line).encode()


def nothing_to_undo(folder, why):
    return f"romlist: nothing to undo in '{native_path(os.path.realpath(folder))}': {why}\n".encode()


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
    """What `cmake --install` of the build tree build lays down in prefix,
    staged under destdir if given, run from a copy of the build's install
    script that keeps its manifest beside the copy: the build's own
    install_manifest.txt, which the README's uninstall reads, is the
    user's, and stays as their own install left it."""
    script = os.path.join(build, "cmake_install.cmake")
    with open(script) as f:
        text = f.read()
    manifest = f'file(WRITE "{os.path.abspath(build)}/${{CMAKE_INSTALL_MANIFEST}}"'
    if text.count(manifest) != 1:
        raise AssertionError(f"{script} does not write its manifest as {manifest!r}: the copy would replace the build's")
    scripts = tempfile.mkdtemp(prefix="romlist-install-")
    try:
        copy = os.path.join(scripts, "cmake_install.cmake")
        with open(copy, "w") as f:
            f.write(text.replace(manifest, f'file(WRITE "{scripts}/${{CMAKE_INSTALL_MANIFEST}}"'))
        command = [os.environ.get("ROMLIST_CMAKE") or "cmake", f"-DCMAKE_INSTALL_PREFIX={prefix}", "-P", copy]
        env = dict(os.environ, DESTDIR=destdir) if destdir else {k: v for k, v in os.environ.items() if k != "DESTDIR"}
        result = subprocess.run(command, capture_output=True, text=True, env=env, cwd=build)
        if result.returncode != 0:
            raise AssertionError(f"{command} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    finally:
        shutil.rmtree(scripts, ignore_errors=True)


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


def stem_key(name):
    """What two ROM names share a save by: the stem (the whole name where
    it has none), letter case folded."""
    return (name[:-4] if len(name) > 4 and name[-4:-3] == b"." else name).lower()


def kept_warnings(folder, where=b"", shown=10):
    """What a plain run says of the long ROM names it kept, read off the
    folder as the run left it: each whose short name is taken (the same name
    but for case) or whose short stem another ROM has; by name as quoted,
    those of one reason together, the first ten whole, then how many more.
    where is what a run of several folders adds to each line, b" (in
    'FOLDER')"."""
    names = os.listdir(os.fsencode(folder))
    short = [n for n in names if is_rom(n) and len(n) <= 31]
    said = []  # (quoted name, reason, line)
    for name in (n for n in names if is_rom(n) and len(n) > 31 and not breaks_line(n)):
        to = shortened(name)
        same = [n for n in short if n.lower() == to.lower()]
        other = [n for n in short if stem_key(n) == stem_key(to)]
        quoted = b"'%s'" % escaped(name)
        if same:
            said.append((quoted, "taken", b"romlist: %s keeps its name: '%s' is taken%s\n" % (quoted, escaped(to), where)))
        elif other:
            said.append((quoted, "stem", b"romlist: %s keeps its name: '%s' would have the stem of '%s', whose save it "
                         b"would share%s\n" % (quoted, escaped(to), escaped(other[0]), where)))
    said.sort(key=lambda s: sort_key(s[0]))
    reasons = list(dict.fromkeys(reason for _, reason, _ in said))
    lines = [line for reason in reasons for _, r, line in said if r == reason]
    if shown is None or len(lines) <= shown:
        return b"".join(lines)
    return b"".join(lines[:shown]) + (b"romlist: long names kept: %d more, %d in all; romlist --dry-run --verbose in "
                                      b"the folder names each\n" % (len(lines) - shown, len(lines)))


def dry_run_warnings(stdout):
    """The warnings a dry run says of the long ROM names it would keep, read
    off the renames it shows: each ROM rename that would fail, sorted."""
    said = []
    for line in stdout.splitlines():
        found = re.fullmatch(rb"rename ('.*') -> ('.*'): would fail, (?:(the new name exists)|('.*') has its stem)", line)
        if found and is_rom(found.group(1)[1:-1]):
            why = b"is taken" if found.group(3) else b"would have the stem of " + found.group(4) + \
                b", whose save it would share"
            said.append(b"romlist: " + found.group(1) + b" would keep its name: " + found.group(2) + b" " + why)
    return sorted(said)


def expected_list(folder):
    """The list a run must write for the folder as it now stands."""
    roms = [n for n in os.listdir(os.fsencode(folder)) if is_rom(n) and not breaks_line(n)]
    return b"".join(list_line(n) for n in sorted(roms, key=sort_key))


# Roms.lst, and the new list that a run writes beside it and renames over it.
LIST_NAME = b"Roms.lst"
NEW_LIST_NAME = b".Roms.lst.romlist-new"
# The lock folder a run holds the folder by, which a killed run leaves.
LOCK_NAME = b".romlist-lock"


def is_lock(key):
    """Whether a snapshot's key is the lock folder or lies in it."""
    return key == LOCK_NAME or key.startswith(LOCK_NAME + b"/")
# An old list that no run writes, so that it shows whether it was kept.
OLD_LIST = b"OLD LIST.SMC:Old list, kept or replaced whole\n"


class FixedFailure:
    """Standard error of a run that ends with a fixed failure's text: the
    text on a line of its own, then the line that names the file, where it
    is, and the system's reason, to a terminal and a file alike (on Windows,
    after a read-only list, the command that makes it writable). Compares
    equal to the bytes that read so."""

    def __init__(self, text, verbs, before=b""):
        self.text, self.verbs, self.before = text, verbs, before
        self.pattern = re.compile(re.escape(before + text) + rb"\nromlist:? could not (?:" + verbs +
                                  rb") 'Roms\.lst'(?: in '[^\n]*')?: [^\n]+\n"
                                  rb"(?:Roms\.lst is read-only[^\n]*\nattrib -r Roms\.lst\n)?")

    def __radd__(self, before):
        """The same failure after the lines before (the run's warnings)."""
        return FixedFailure(self.text, self.verbs, before + self.before)

    def __eq__(self, other):
        return isinstance(other, bytes) and self.pattern.fullmatch(other) is not None

    def __hash__(self):
        return hash(self.text)

    def __repr__(self):
        return f"{self.before + self.text!r} and a line naming the file and the reason"


CANT_OPEN = FixedFailure(b"Can't open file", rb"create")
CANT_WRITE = FixedFailure(b"Can't write file", rb"write|remove")


# What a run says when the limits a case sets keep its journal from being
# written too.
JOURNAL_WARNING = re.compile(rb"romlist: cannot keep a journal in '[^\n]*; no name was changed, as none is "
                             rb"changed unrecorded\n")


def run_with(exe, folder, *arguments, env=None, timeout=60, **options):
    """Runs romlist in folder as run does, with subprocess.run's options
    (user, preexec_fn to set limits, umask, stdout, ...); its output is as
    the program wrote it. A run as another user (user=UID) journals in a
    state folder of that user's own."""
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    env = dict(env or QUIET_ENVIRONMENT)
    if "user" in options:
        os.chmod(STATE, 0o711)
        state = tempfile.mkdtemp(dir=STATE)
        os.chown(state, options["user"], options["user"])
        env["XDG_STATE_HOME"] = state
    return subprocess.run([*EMULATOR, exe, *arguments], cwd=folder, stdin=subprocess.DEVNULL, timeout=timeout,
                          env=env, **options)


def without_journal_warning(result):
    """result with the journal's warning taken out of its standard error, for
    a case about the list whose limits keep the journal from being written."""
    if result.stderr:
        result.stderr = JOURNAL_WARNING.sub(b"", result.stderr)
    return result


def expect_outcome(result, status, stdout, stderr, what=""):
    """expect_run in one comparison, so that a failure shows all three."""
    label = f"{what}: " if what else ""
    expect((result.returncode, result.stdout, result.stderr), (status, stdout, stderr),
           f"{label}exit status, standard output and standard error")


# Folders. Every file holds its own name, so that a file that moved can be
# told from one that was replaced.

def long_rom(i):
    """The i-th of a series of long ROM names, each with a short form of its own."""
    return f"Long Rom Name {i:05d} Waiting For Its Short Form (U).smc"


def rom_entries(long=3, short=3, other=2):
    """Entries for populate: long ROM names, two of them shortening to one
    name, one whose short form is taken, a long-named sub-folder, short
    ROMs, other files and OLD_LIST as Roms.lst."""
    names = [long_rom(i) for i in range(long)]
    names += [f"short {i:05d}.fig" for i in range(short)]
    names += [f"notes {i:05d} that are no ROM at all, whatever their length.txt" for i in range(other)]
    names += ["Two Long Names Share A Head Of 27 Bytes (U).sfc", "Two Long Names Share A Head Of 27 Bytes (E).sfc"]
    taken = "A Long Name Whose Short Form Is Already Taken.smc"
    names += [taken, shortened(taken.encode()).decode()]
    entries = {name: name.encode() for name in names}
    folder = "A Long Folder Name That Is Shortened Like A File.fig"
    entries[folder] = None
    entries[folder + "/inside"] = b"inside the long folder"
    entries["Roms.lst"] = OLD_LIST
    return entries


def long_names_of(entries):
    """The long ROM names at the top of entries, as bytes."""
    return [n.encode() for n in entries if "/" not in n and is_rom(n.encode()) and len(n.encode()) > 31]


def restore_folder(folder, entries):
    """Puts a folder that a run may have changed back as populate(folder,
    entries) made it: long names back from their short forms, OLD_LIST."""
    for name in long_names_of(entries):
        path = os.path.join(os.fsencode(folder), name)
        if not os.path.lexists(path):
            os.rename(os.path.join(os.fsencode(folder), short_form(name)), path)
    with open(os.path.join(folder, "Roms.lst"), "wb") as f:
        f.write(OLD_LIST)


def plant(path, kind, target):
    """Makes path an entry of kind: a "hard link" or "symbolic link" to
    target, a "FIFO", a character "device" (root only; Unarranged
    otherwise), a "folder" with a file in it or a "regular file" holding
    OLD_LIST."""
    if kind == "hard link":
        os.link(target, path)
    elif kind == "symbolic link":
        os.symlink(target, path)
    elif kind == "FIFO":
        os.mkfifo(path)
        os.chmod(path, 0o666)
    elif kind == "device":
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError as error:
            raise Unarranged(f"a device needs root to make: {error}")
    elif kind == "folder":
        os.mkdir(path)
        with open(os.path.join(path, "keep"), "wb") as f:
            f.write(b"kept inside the folder Roms.lst")
    elif kind == "regular file":
        with open(path, "wb") as f:
            f.write(OLD_LIST)


def snapshot_all(folder, contents=True):
    """What snapshot gives, with FIFOs and devices told by their kind and
    device number rather than opened (a FIFO would block). Without
    contents, a regular file stands for its contents by its inode, size
    and modification time, which a rename keeps and any write changes:
    quick enough to take after each of many runs over thousands of files."""
    state = {}
    pending = [b""]
    while pending:
        prefix = pending.pop()
        with os.scandir(os.path.join(os.fsencode(folder), prefix) if prefix else os.fsencode(folder)) as entries:
            for entry in entries:
                key = prefix + b"/" + entry.name if prefix else entry.name
                info = entry.stat(follow_symlinks=False)
                if stat.S_ISLNK(info.st_mode):
                    state[key] = ("link", os.fsdecode(os.readlink(entry.path)))
                elif stat.S_ISDIR(info.st_mode):
                    state[key] = ("dir",)
                    pending.append(key)
                elif stat.S_ISREG(info.st_mode) and contents:
                    state[key] = ("file", read(entry.path))
                elif stat.S_ISREG(info.st_mode):
                    state[key] = ("file", info.st_ino, info.st_size, info.st_mtime_ns)
                else:
                    state[key] = ("special", stat.S_IFMT(info.st_mode), info.st_rdev)
    return state


# The model's short form, remembered: the checks after each of many runs
# ask it for the same few hundred names.
short_form = functools.lru_cache(maxsize=None)(shortened)


def whereabouts(before, after):
    """The entries of before (bar the lists) that after lacks, under their own
    name or, for a long ROM name, under its short form, with the same
    contents; and the entries of after that come from none of them. before
    and after are snapshots (snapshot or snapshot_all). The lock folder a
    killed run left is neither."""
    lost, found = [], set()
    for key, value in before.items():
        if key in (LIST_NAME, NEW_LIST_NAME) or is_lock(key):
            continue
        top, slash, rest = key.partition(b"/")
        places = [key]
        if is_rom(top) and len(top) > 31 and not breaks_line(top):
            places.append(short_form(top) + slash + rest)
        place = next((p for p in places if p not in found and after.get(p) == value), None)
        if place is None:
            lost.append(key)
        else:
            found.add(place)
    strays = sorted(k for k in after if k not in found and k not in (LIST_NAME, NEW_LIST_NAME) and not is_lock(k))
    return lost, strays


def expect_kept(before, folder, leftover=False, after=None):
    """Every entry of before is still in folder, moved at most to its short
    form; nothing else is there but Roms.lst and, with leftover, the new
    list and the lock folder a killed run left."""
    after = after if after is not None else snapshot_all(folder)
    lost, strays = whereabouts(before, after)
    expect(lost, [], "entries lost")
    expect(strays, [], "entries that come from nothing in the folder")
    if not leftover:
        expect(NEW_LIST_NAME in after, False, f"a leftover {NEW_LIST_NAME.decode()}")
        expect(LOCK_NAME in after, False, f"a leftover {LOCK_NAME.decode()}")


def expect_list(folder, expected, what="Roms.lst"):
    """folder's Roms.lst holds expected."""
    expect(read(os.path.join(folder, "Roms.lst")), expected, what)


def expect_only_renames(stdout, what):
    """A dry run that cannot write the list shows the renames it planned,
    never the list."""
    strays = [line for line in stdout.split(b"\n")[:-1] if not line.startswith(b"rename '")]
    expect(strays, [], f"{what}: lines other than renames on standard output")


# Tables of cases: a row that cannot be set up here raises Unarranged, the
# others still run, and skip_unarranged then skips the case naming the rows.

class Unarranged(Exception):
    """One row of a table could not be set up here."""


def skip_unarranged(unarranged):
    if unarranged:
        raise Skip("the other rows passed, but these could not be arranged: " + "; ".join(unarranged))


class Tally:
    """Figures of a series of trials, safe to add to from several threads.
    report prints them, and fails the case if any trial failed."""

    def __init__(self, *names):
        self.lock = threading.Lock()
        self.counts = dict.fromkeys(names, 0)
        self.failures = []

    def add(self, name, n=1):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + n

    def fail(self, text):
        with self.lock:
            self.failures.append(text)

    def report(self, title):
        print(title + ": " + ", ".join(f"{n} {name}" for name, n in self.counts.items()))
        if self.failures:
            raise AssertionError(f"{len(self.failures)} failed trials; the first:\n" + "\n".join(self.failures[:3]))


# A player's card, as a small script makes it: ROMs of the sizes cartridges
# have, copied in together long ago, named as sets name them (regions,
# revisions, [!], translations, commas, apostrophes, ampersands, accents),
# with saves and patches beside some, sorted into sub-folders; a folder of
# notes alone, the trash a desktop makes on a card and a link to a folder
# elsewhere, which a recursive run must not enter.

CARD_ROMS = {
    "": ["Legend of the Mystic Sword, The (USA) (Rev 1) [!].sfc",
         "Kirby's Dream Course & Friends (Europe) (En,Fr,De).sfc",
         "Pokémon Stadium Tactics (Japan) [T-En by Translators v1.02].smc",
         "Super Star Racer (USA, Europe) (Rev A).fig",
         "Super Star Racer (USA, Euro.fig",  # the short name of the one above, taken
         "Donkey Kart Country (USA) (Rev 2).sfc",
         "F-Zero.sfc",
         "Mario's Time Machine (U).smc"],
    "Hacks": ["Super Metroidvania Redux Hack (Hack by Someone) v2.1.sfc",
              "Zelda - A Link to the Past Randomizer (Seed 4417).sfc",
              "Short Hack.smc"],
    "A-F": ["Aero the Acro-Bat 2 (USA) (Beta) (1994-07-12).sfc",
            "Équipe de Foot Championnat (France) [!].sfc",
            "Breath of Fire II (USA) (Rev 1) (Virtual Console).smc"],
}
CARD_COMPANIONS = {
    "": {"Legend of the Mystic Sword, The (USA) (Rev 1) [!].srm": b"save",
         "Kirby's Dream Course & Friends (Europe) (En,Fr,De).ips": b"patch",
         "F-Zero.srm": b"save"},
    "Hacks": {"Super Metroidvania Redux Hack (Hack by Someone) v2.1.srm": b"save"},
    "A-F": {"Breath of Fire II (USA) (Rev 1) (Virtual Console).srm": b"save"},
}
ROM_SIZES = [512 * 1024, 1 << 20, 2 << 20, 3 << 20, 4 << 20]


def make_card(root, outside):
    """Fills root as a card; outside gets a ROM folder that root links to.
    Returns the sub-folders of root that hold ROMs, as a recursive run
    names them below root."""
    past = time.mktime((2003, 5, 17, 12, 0, 0, 0, 0, -1))
    for number, (where, roms) in enumerate(sorted(CARD_ROMS.items())):
        here = os.path.join(root, where)
        os.makedirs(here, exist_ok=True)
        for index, name in enumerate(roms):
            path = os.path.join(here, name)
            with open(path, "wb") as f:
                f.write(name.encode().ljust(ROM_SIZES[(number + index) % 2], b"\0"))
            os.utime(path, (past, past))
        populate(here, CARD_COMPANIONS.get(where, {}))
    populate(root, {"Notes": None, "Notes/read me.txt": b"notes", ".Trash-1000": None,
                    ".Trash-1000/files": None,
                    ".Trash-1000/files/Deleted Game With A Long Name (USA).sfc": b"deleted",
                    "Elsewhere": ("link", outside)})
    os.makedirs(outside, exist_ok=True)
    populate(outside, {"Linked Game With A Very Long Name (USA).sfc": b"linked"})
    return ["A-F", "Hacks"]


def closed_folder(folder, row, uid, kind):
    """A folder, folder/row, that uid may read but not create files in,
    holding ROMs (one with a long name that cannot be shortened there) and,
    as kind says, Roms.lst: "none" or what plant makes, all of it uid's and
    writable. Returns the folder and one outside it, which holds the
    target of a planted link."""
    here = os.path.join(folder, row)
    outside = here + " outside"
    os.mkdir(here)
    os.mkdir(outside)
    target = os.path.join(outside, "victim")
    with open(target, "wb") as f:
        f.write(OLD_LIST)
    give(target, uid, 0o666)
    give(outside, uid, 0o755)
    populate(here, {"a.smc": b"a", "A Long Name That This Folder Cannot Shorten.fig": b"long", "notes.txt": b"n"})
    if kind != "none":
        plant(os.path.join(here, "Roms.lst"), kind, target)
    for name in os.listdir(here):
        give(os.path.join(here, name), uid)
    give(here, uid, 0o555)
    return here, outside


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
