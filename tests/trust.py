#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Trust under failure, on real file systems: Roms.lst replaced whole or not
at all (a full disk, a file-size limit, no descriptors, SIGKILL at random
and before each system call, planted links, FIFOs and devices, a folder
that takes no new file, a read-only mount), folders that cannot be read,
renames that race another program on FUSE exFAT, runs at once, names of
hundreds of bytes, no memory, and lost output.

Usage: trust.py --list | trust.py ROMLIST CASE [OPTION]...
  --shim LIBRARY   the fault library (fault_shim.cpp) to preload; cases
                   that need it skip without it
  --seconds S      how long the timed cases run (kill at random moments,
                   runs at once); default a few seconds each
  --seed N         their random seed (default: from the clock; printed)
"""
import concurrent.futures
import contextlib
import functools
import os
import random
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import threading
import tempfile
import time

import harness
from harness import (NOTE, QUIET_ENVIRONMENT, Skip, case, expect, expected_list, breaks_line, in_private_mount, is_rom,
                     list_line, main, populate, read, shortened, snapshot)

# An old list that no run writes, so that it shows whether it was kept.
OLD_LIST = b"OLD LIST.SMC:Old list, kept or replaced whole\n"
LIST = b"Roms.lst"
NEW_LIST = b".Roms.lst.romlist-new"
NOBODY = 65534
CANT_OPEN = b"Can't open file"
CANT_WRITE = b"Can't write file"
OUT_OF_MEMORY = b"romlist: out of memory\n"


# The model's short form, remembered: the checks after each of many runs
# ask it for the same few hundred names.
short_form = functools.lru_cache(maxsize=None)(shortened)


def option(name, default):
    options = harness.OPTIONS
    return options[options.index(name) + 1] if name in options else default


def seed():
    value = int(option("--seed", int(time.time())))
    print(f"seed {value} (rerun with --seed {value})")
    return value


# For a run under strace or with few descriptors: LeakSanitizer, in a
# sanitized build, can work neither under ptrace nor without descriptors of
# its own, so it stays off there.
UNCHECKED_LEAKS = dict(QUIET_ENVIRONMENT,
                       ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))


# What a run says when the limits a case sets keep its journal from being
# written too; the list is what these cases are about.
JOURNAL_WARNING = re.compile(rb"romlist: cannot keep a journal in '[^\n]*; this run cannot be undone\n")


def romlist(exe, folder, *arguments, env=None, timeout=60, **options):
    """Runs romlist in folder with no terminal and no graphical session. A
    run as another user journals in a state folder of that user's own."""
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    env = dict(env or QUIET_ENVIRONMENT)
    if "user" in options:
        os.chmod(harness.STATE, 0o711)
        state = tempfile.mkdtemp(dir=harness.STATE)
        os.chown(state, options["user"], options["user"])
        env["XDG_STATE_HOME"] = state
    return subprocess.run([exe, *arguments], cwd=folder, stdin=subprocess.DEVNULL, timeout=timeout, env=env,
                          **options)


def without_journal_warning(result):
    if result.stderr:
        result.stderr = JOURNAL_WARNING.sub(b"", result.stderr)
    return result


def expect_outcome(result, status, stdout, stderr, what=""):
    label = f"{what}: " if what else ""
    expect((result.returncode, result.stdout, result.stderr), (status, stdout, stderr),
           f"{label}exit status, standard output and standard error")


def check(command, reason, **options):
    """Runs a setup command; Skip with reason and its message if it fails."""
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise Skip(f"{reason}: {' '.join(command)}: {(result.stderr or result.stdout).strip()}")
    return result


# Folders. Every file holds its own name, so that a file that moved can be
# told from one that was replaced.

def long_rom(i):
    return f"Long Rom Name {i:05d} Waiting For Its Short Form (U).smc"


def rom_entries(long=3, short=3, other=2):
    """Long ROM names, two of them shortening to one name, one whose short
    form is taken, a long-named sub-folder, short ROMs, other files and an
    old list."""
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
    return [n.encode() for n in entries if "/" not in n and is_rom(n.encode()) and len(n.encode()) > 31]


def state_of(folder, contents=True):
    """What harness.snapshot gives, with FIFOs and devices told by their kind
    and device number rather than opened (a FIFO would block). Without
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


def whereabouts(before, after):
    """The entries of before (bar the lists) that after lacks, under their own
    name or, for a long ROM name, under its short form, with the same
    contents; and the entries of after that come from none of them."""
    lost, found = [], set()
    for key, value in before.items():
        if key in (LIST, NEW_LIST):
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
    strays = sorted(k for k in after if k not in found and k not in (LIST, NEW_LIST))
    return lost, strays


def expect_kept(before, folder, leftover=False, after=None):
    """Every entry of before is still in folder, moved at most to its short
    form; nothing else is there but Roms.lst and, with leftover, the new
    list a killed run left."""
    after = after if after is not None else state_of(folder)
    lost, strays = whereabouts(before, after)
    expect(lost, [], "entries lost")
    expect(strays, [], "entries that come from nothing in the folder")
    if not leftover:
        expect(NEW_LIST in after, False, f"a leftover {NEW_LIST.decode()}")


def expect_list(folder, expected, what="Roms.lst"):
    expect(read(os.path.join(folder, "Roms.lst")), expected, what)


# Ordinary users: root passes every permission check, so a folder that
# refuses new files is only one for somebody else.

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
    """A copy of romlist that uid can run, whatever the build folder's mode."""
    os.chmod(folder, 0o755)
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    copy = os.path.join(bin_dir, "romlist")
    shutil.copy(exe, copy)
    os.chmod(copy, 0o755)
    return copy


def give(path, uid, mode=None):
    if os.geteuid() == 0:
        os.chown(path, uid, uid, follow_symlinks=False)
    if mode is not None:
        os.chmod(path, mode)


class Unarranged(Exception):
    """One row of a table could not be set up here; the others still run."""


def skip_unarranged(unarranged):
    if unarranged:
        raise Skip("the other rows passed, but these could not be arranged: " + "; ".join(unarranged))


def expect_only_renames(stdout, what):
    """A dry run that cannot write the list shows the renames it planned,
    never the list."""
    strays = [line for line in stdout.split(b"\n")[:-1] if not line.startswith(b"rename '")]
    expect(strays, [], f"{what}: lines other than renames on standard output")


def mount(*arguments):
    check(["mount", *arguments], "cannot mount")


# Roms.lst is replaced whole or not at all.

@case
def list_is_kept_whole_on_a_full_disk(exe, folder):
    if in_private_mount(exe, "list_is_kept_whole_on_a_full_disk"):
        return
    # Empty ROM files: on a tmpfs of a page or sixteen, the old list alone
    # takes space. The larger one lets the new list get half written.
    for size, count in (("4k", 300), ("64k", 3000)):
        here = os.path.join(folder, size)
        os.mkdir(here)
        mount("-t", "tmpfs", "-o", f"size={size}", "tmpfs", here)
        try:
            entries = {f"Full Disk Rom Number {i:05d} With A Long Name.smc": b"" for i in range(count)}
            entries.update({f"disk {i:05d}.fig": b"" for i in range(count)})
            entries["Roms.lst"] = OLD_LIST
            populate(here, entries)
            before = snapshot(here)
            expect_outcome(romlist(exe, here), 1, b"", CANT_WRITE, f"a full tmpfs of {size}")
            expect_list(here, OLD_LIST, f"Roms.lst on a full tmpfs of {size}")
            expect_kept(before, here)
            shortened_names = [n for n in os.listdir(here) if n.startswith("Full Disk") and len(n) == 31]
            expect(len(shortened_names), count, "long names shortened before the list was written")
        finally:
            subprocess.run(["umount", here])


@case
def list_is_kept_whole_under_a_file_size_limit(exe, folder):
    # The larger list outgrows romlist's 64 KiB buffer, so the limit is met
    # in the middle of the lines rather than at the final flush.
    for count, limit in ((20, 0), (20, 100), (3000, 100000)):
        here = os.path.join(folder, f"{count}-{limit}")
        os.mkdir(here)
        entries = {f"rom {i:05d} under a limit.smc": f"{i}".encode() for i in range(count)}
        entries.update(rom_entries())
        populate(here, entries)
        before = snapshot(here)

        def limited(limit=limit):
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        result = without_journal_warning(romlist(exe, here, preexec_fn=limited))
        # Status 1, not death by SIGXFSZ.
        expect_outcome(result, 1, b"", CANT_WRITE, f"{count} ROMs, a limit of {limit} bytes")
        expect_list(here, OLD_LIST, f"Roms.lst under a limit of {limit} bytes")
        expect_kept(before, here)
        expect(len(expected_list(here)) > limit, True, "the new list would outgrow the limit")
        expect_outcome(romlist(exe, here), 0, NOTE, b"", "the same run without the limit")
        expect_list(here, expected_list(here))


@case
def list_is_kept_whole_without_descriptors(exe, folder):
    # Standard streams, the folder lock, the walk, the list: romlist needs a
    # few descriptors, and the loader one more to start at all. Somewhere in
    # this range the walk can be made but the new list not opened.
    outcomes = {}
    for limit in range(4, 12):
        here = os.path.join(folder, str(limit))
        os.mkdir(here)
        populate(here, rom_entries())
        before = snapshot(here)

        def limited(limit=limit):
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        result = without_journal_warning(romlist(exe, here, preexec_fn=limited, env=UNCHECKED_LEAKS))
        outcome = (result.returncode, result.stdout, result.stderr)
        outcomes[limit] = outcome
        expect_kept(before, here)
        if outcome == (0, NOTE, b""):
            expect_list(here, expected_list(here), f"Roms.lst with {limit} descriptors")
            continue
        allowed = [(1, b"", CANT_OPEN), (1, b"", b"romlist: cannot read the folder: Too many open files\n")]
        expect(outcome in allowed, True, f"with {limit} descriptors, {outcome!r} is one of {allowed!r}")
        expect_list(here, OLD_LIST, f"Roms.lst with {limit} descriptors")
    for limit, outcome in outcomes.items():
        print(f"{limit} descriptors: status {outcome[0]}, {(outcome[2] or outcome[1][:18])!r}")
    expect(any(o == (1, b"", CANT_OPEN) for o in outcomes.values()), True,
           "some limit lets the folder be read but not the new list be opened")
    expect(outcomes[max(outcomes)], (0, NOTE, b""), "the largest limit lets the run succeed")


def restore(here, entries):
    """Puts a folder that a run may have changed back as entries made it:
    long names back from their short forms, the old list."""
    for name in long_names_of(entries):
        path = os.path.join(os.fsencode(here), name)
        if not os.path.lexists(path):
            os.rename(os.path.join(os.fsencode(here), short_form(name)), path)
    with open(os.path.join(here, "Roms.lst"), "wb") as f:
        f.write(OLD_LIST)


class Tally:
    """Figures of a series of trials, safe to add to from several threads."""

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


def judge_killed_run(exe, here, before, tally, what, contents=True):
    """After a run that may have been killed: Roms.lst is the old list or
    the whole new one, no entry is lost and nothing strays in, at most the
    one leftover new list; then a run removes that and succeeds. before is
    a state_of here with or without contents."""
    after = state_of(here, contents)
    lost, strays = whereabouts(before, after)
    tally.add("files lost", len(lost))
    if lost or strays:
        tally.fail(f"{what}: lost {lost!r}, strays {strays!r}")
    path = os.path.join(os.fsencode(here), LIST)
    listed = read(path) if os.path.isfile(path) and not os.path.islink(path) else after.get(LIST)
    if listed == OLD_LIST:
        tally.add("old lists")
    elif listed == expected_list(here):  # only now worth working out
        tally.add("new lists")
    else:
        tally.add("lists torn")
        tally.fail(f"{what}: Roms.lst is {listed!r}")
    if NEW_LIST in after:
        tally.add("leftovers")
        result = romlist(exe, here)
        if (result.returncode, result.stdout, result.stderr) != (0, NOTE, b""):
            tally.fail(f"{what}: the run after a leftover: {result!r}")
        elif os.path.lexists(os.path.join(os.fsencode(here), NEW_LIST)):
            tally.fail(f"{what}: the run after a leftover left it")
        elif read(os.path.join(here, "Roms.lst")) != expected_list(here):
            tally.fail(f"{what}: the run after a leftover wrote a wrong list")


KILL_FIGURES = ("trials", "killed", "old lists", "new lists", "lists torn", "leftovers", "files lost")


def killed_at_random(exe, here, entries, seed, deadline):
    """One folder's share of the trials below, in a process of its own so
    that the checks of several folders run side by side. Returns the
    figures, the failures and the time of a whole run."""
    rng = random.Random(seed)
    tally = Tally(*KILL_FIGURES)
    os.mkdir(here)
    populate(here, entries)
    before, quick = snapshot(here), state_of(here, contents=False)
    started = time.monotonic()
    result = romlist(exe, here)
    whole = time.monotonic() - started
    if (result.returncode, result.stdout, result.stderr) != (0, NOTE, b""):
        tally.fail(f"a whole run: {result!r}")
    restore(here, entries)
    while time.monotonic() < deadline and not tally.failures:
        delay = rng.uniform(0, whole * 1.2)
        process = subprocess.Popen([exe], cwd=here, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=QUIET_ENVIRONMENT)
        time.sleep(delay)
        process.kill()
        status = process.wait()
        tally.add("trials")
        if status == -signal.SIGKILL:
            tally.add("killed")
        elif status != 0:
            tally.fail(f"killed after {delay:.4f} s: exit status {status}")
        judge_killed_run(exe, here, quick, tally, f"killed after {delay:.4f} s", contents=False)
        restore(here, entries)
    # The quick checks took inodes for contents; once, read them all.
    lost, strays = whereabouts(before, snapshot(here))
    if lost or strays:
        tally.fail(f"contents lost {lost!r}, strays {strays!r}")
    return tally.counts, tally.failures, whole


@case
def list_is_kept_whole_when_killed_at_random(exe, folder):
    seconds = float(option("--seconds", 8))
    rng = random.Random(seed())
    entries = rom_entries(long=300, short=2200, other=300)
    deadline = time.monotonic() + seconds
    workers = 3
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        folders = [os.path.join(folder, str(i)) for i in range(workers)]
        shares = list(pool.map(killed_at_random, [exe] * workers, folders, [entries] * workers,
                               [rng.random() for _ in range(workers)], [deadline] * workers))
    tally = Tally(*KILL_FIGURES)
    for counts, failures, _ in shares:
        for name, n in counts.items():
            tally.add(name, n)
        for failure in failures:
            tally.fail(failure)
    tally.report(f"SIGKILL at random within 1.2 times a whole run ({max(s[2] for s in shares):.3f} s at most) "
                 f"of {len(entries)} entries, {workers} folders at once")
    expect(tally.counts["killed"] > 0, True, "some runs were killed before they ended")


def syscalls_of(exe, folder, work):
    """The names of the system calls a run makes, from strace's summary."""
    summary = os.path.join(work, "summary")
    subprocess.run(["strace", "-f", "-qq", "-c", "-o", summary, exe], cwd=folder, stdin=subprocess.DEVNULL,
                   capture_output=True, env=UNCHECKED_LEAKS, timeout=60, check=True)
    names = []
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                names.append(fields[-1])
    return names


@case
def list_is_kept_whole_when_killed_at_each_system_call(exe, folder):
    if not shutil.which("strace"):
        raise Skip("strace is not installed")
    template = os.path.join(folder, "template")
    os.mkdir(template)
    entries = rom_entries(long=6, short=4)
    populate(template, entries)
    # A new list that a killed run left, for this run to clear away.
    with open(os.path.join(template, NEW_LIST.decode()), "wb") as f:
        f.write(b"WHAT A KILLED RUN LEFT.SMC:What")
    before = snapshot(template)
    probe = os.path.join(folder, "probe")
    shutil.copytree(template, probe, symlinks=True)
    names = syscalls_of(exe, probe, folder)
    tally = Tally(*KILL_FIGURES)

    def sweep(name):
        # strace counts each system call on its own, so "when=N" of one
        # name stops the run at each of its calls in turn; the run that
        # ends unkilled closes the sweep of that name.
        for n in range(1, 65535):
            here = os.path.join(folder, f"{name}-{n}")
            shutil.copytree(template, here, symlinks=True)
            result = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null",
                                     "-e", f"inject={name}:signal=KILL:when={n}", exe],
                                    cwd=here, stdin=subprocess.DEVNULL, capture_output=True,
                                    env=UNCHECKED_LEAKS, timeout=60)
            tally.add("trials")
            killed = result.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL)
            if killed:
                tally.add("killed")
            elif (result.returncode, result.stdout) != (0, NOTE):
                tally.fail(f"{name} #{n}: {result!r}")
            judge_killed_run(exe, here, before, tally, f"killed at {name} #{n}")
            shutil.rmtree(here)
            if not killed:
                return

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        list(pool.map(sweep, names))
    tally.report(f"SIGKILL before each call of each of the {len(names)} system calls a run makes")
    expect(tally.counts["trials"] - tally.counts["killed"], len(names), "sweeps that ended in a whole run")


@case
def new_list_has_a_plain_creates_mode(exe, folder):
    for umask in (0o022, 0o077):
        for old_mode in (None, 0o600, 0o444, 0o6755):
            here = os.path.join(folder, f"{umask:o}-{old_mode}")
            os.mkdir(here)
            populate(here, {"a.smc": b"a", "Roms.lst": OLD_LIST} if old_mode else {"a.smc": b"a"})
            if old_mode:
                os.chmod(os.path.join(here, "Roms.lst"), old_mode)
            before = snapshot(here)
            expect_outcome(romlist(exe, here, umask=umask), 0, NOTE, b"", f"umask {umask:o}")
            mode = stat.S_IMODE(os.lstat(os.path.join(here, "Roms.lst")).st_mode)
            expect(oct(mode), oct(0o666 & ~umask), f"the new list's mode, umask {umask:o}, old mode {old_mode}")
            expect_list(here, b"A.SMC:A\n")
            expect_kept(before, here)


def plant(path, kind, target):
    """Makes path an entry of kind: a hard link or symbolic link to target,
    a FIFO, a character device (root only) or a folder with a file in it."""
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


@case
def nothing_named_roms_lst_is_written_through(exe, folder):
    unarranged = []
    for kind in ("hard link", "symbolic link", "FIFO", "device", "folder"):
        here = os.path.join(folder, kind)
        outside = here + " outside"
        os.mkdir(here)
        os.mkdir(outside)
        target = os.path.join(outside, "victim")
        with open(target, "wb") as f:
            f.write(b"the outside file's own contents\n")
        populate(here, rom_entries())
        os.remove(os.path.join(here, "Roms.lst"))
        try:
            plant(os.path.join(here, "Roms.lst"), kind, target)
        except Unarranged as reason:
            unarranged.append(f"{kind}: {reason}")
            continue
        before, before_outside = state_of(here), state_of(outside)
        # A FIFO written through would block: the timeout tells.
        result = romlist(exe, here, timeout=20)
        expect(state_of(outside), before_outside, f"{kind}: the folder outside")
        if kind == "folder":
            expect_outcome(result, 1, b"", CANT_OPEN, kind)
            after = state_of(here)
            expect(after[b"Roms.lst/keep"], before[b"Roms.lst/keep"], "the file inside the folder Roms.lst")
            expect_kept(before, here, after=after)
            continue
        expect_outcome(result, 0, NOTE, b"", kind)
        info = os.lstat(os.path.join(here, "Roms.lst"))
        expect((stat.S_ISREG(info.st_mode), info.st_nlink), (True, 1), f"{kind}: Roms.lst is a new plain file")
        expect_list(here, expected_list(here), f"{kind}: Roms.lst")
        expect_kept(before, here)
    skip_unarranged(unarranged)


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


def closed_folder(folder, row, uid, kind):
    """A folder that uid may read but not create files in, holding ROMs
    (one with a long name that cannot be shortened there) and, as kind
    says, Roms.lst: none, a regular file or what plant makes, all of it
    uid's and writable. Returns the folder and one outside it."""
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


@case
@reopens_its_folders
def list_is_rewritten_in_place_only_when_safe(exe, folder):
    user, uid = ordinary_user()
    exe = executable_for(exe, folder)
    unarranged = []
    for kind in ("regular file", "size limit", "none", "hard link", "symbolic link", "FIFO", "device"):
        try:
            here, outside = closed_folder(folder, kind, uid, "regular file" if kind == "size limit" else kind)
        except Unarranged as reason:
            unarranged.append(f"{kind}: {reason}")
            continue
        probe = os.path.join(here, "probe")
        try:
            subprocess.run(["touch", probe], check=True, capture_output=True, **user)
            raise Skip(f"the ordinary user {uid} can create files in a folder of mode 0555")
        except subprocess.CalledProcessError:
            pass
        before, before_outside = state_of(here), state_of(outside)
        inode = os.lstat(os.path.join(here, "Roms.lst")).st_ino if kind in ("regular file", "size limit") else None
        new_list = b"A LONG NAME THAT THIS FOLDER CANNOT SHORTEN.FIG:A Long Name That This Folder Cannot Shorten\n" \
                   b"A.SMC:A\n"
        limit = (len(OLD_LIST) + len(new_list)) // 2

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        result = without_journal_warning(
            romlist(exe, here, timeout=20, preexec_fn=limited if kind == "size limit" else None, **user))
        after = state_of(here)
        expect(state_of(outside), before_outside, f"{kind}: the folder outside")
        if kind == "regular file":
            expect_outcome(result, 0, NOTE, b"", kind)
            expect(os.lstat(os.path.join(here, "Roms.lst")).st_ino, inode, "the list rewritten in place")
            expect(after[LIST], ("file", new_list), "the list rewritten in place")
            del before[LIST], after[LIST]
        elif kind == "size limit":
            expect(len(OLD_LIST) < limit < len(new_list), True, "the limit lies between the old and new lists")
            expect_outcome(result, 1, b"", CANT_WRITE, kind)
            expect(os.lstat(os.path.join(here, "Roms.lst")).st_ino, inode, "the list rewritten in place")
        else:
            expect_outcome(result, 1, b"", CANT_OPEN, kind)
        expect(after, before, f"{kind}: the folder, bar a list rewritten in place")
    skip_unarranged(unarranged)


@case
def read_only_mount_refuses_the_list(exe, folder):
    if in_private_mount(exe, "read_only_mount_refuses_the_list"):
        return
    populate(folder, rom_entries())
    os.chmod(os.path.join(folder, "Roms.lst"), 0o666)
    before = snapshot(folder)
    mount("--bind", folder, folder)
    try:
        mount("-o", "remount,bind,ro", folder)
        expect_outcome(romlist(exe, folder), 1, b"", CANT_OPEN, "a run")
        dry = romlist(exe, folder, "--dry-run")
        expect((dry.returncode, dry.stderr), (1, b"romlist: cannot write 'Roms.lst': Read-only file system\n"),
               "a dry run")
        expect_only_renames(dry.stdout, "a dry run")
        expect(snapshot(folder), before, "the read-only folder")
    finally:
        subprocess.run(["umount", folder])


# A folder that cannot be read is a failure.

@case
def unreadable_folder_fails(exe, folder):
    user, uid = ordinary_user()
    exe = executable_for(exe, folder)
    unarranged = []
    for mode, how in ((0o311, "operand"), (0o311, "current folder"), (0o000, "current folder")):
        here = os.path.join(folder, f"{mode:04o} {how}")
        os.mkdir(here)
        populate(here, rom_entries())
        for root, dirs, files in os.walk(here):
            for name in dirs + files:
                give(os.path.join(root, name), uid)
        give(here, uid)
        before = snapshot(here)
        os.chmod(here, mode)
        try:
            # As root, the folder is entered before the switch to nobody.
            if how == "operand":
                result = romlist(exe, folder, here, **user)
            else:
                result = romlist(exe, here, **user)
        except PermissionError as error:
            unarranged.append(f"mode {mode:04o} as the {how}: cannot start a program there: {error}")
            continue
        finally:
            os.chmod(here, 0o755)
        expect_outcome(result, 1, b"", b"romlist: cannot read the folder: Permission denied\n",
                       f"a folder of mode {mode:04o} as the {how}")
        expect(snapshot(here), before, f"a folder of mode {mode:04o}")
    skip_unarranged(unarranged)


def the_shim():
    shim = os.path.abspath(option("--shim", ""))
    if not option("--shim", "") or not os.path.exists(shim):
        raise Skip("this case needs the fault library: --shim PATH (CTest passes it)")
    if os.environ.get("ROMLIST_SANITIZED") == "1":
        raise Skip("this build runs under the sanitizers, whose own allocator and interceptors the fault "
                   "library cannot stand in front of")
    return shim


def shim_environment(shim, **settings):
    env = dict(QUIET_ENVIRONMENT, LD_PRELOAD=shim)
    env.update({f"ROMLIST_SHIM_{name}": str(value) for name, value in settings.items()})
    return env


@case
def read_error_mid_walk_fails(exe, folder):
    shim = the_shim()
    entries = rom_entries()
    count = len([n for n in entries if "/" not in n]) + 2  # with '.' and '..'
    eio = b"romlist: cannot read the folder: Input/output error\n"
    # (walk, entries handed out before the error): the first walk, that of
    # the shortening pass, at several points; then only the second, which
    # follows renames, so that those stay made.
    rows = [(1, n) for n in (0, 1, 2, count // 2, count - 1)] + [(2, 0), (2, count // 2), (1, 100 * count)]
    for walk, after in rows:
        here = os.path.join(folder, f"{walk}-{after}")
        os.mkdir(here)
        populate(here, entries)
        before = snapshot(here)
        result = romlist(exe, here, env=shim_environment(shim, READDIR_WALK=walk, READDIR_AFTER=after))
        what = f"walk {walk} failing after {after} of {count} entries"
        expect_kept(before, here)
        if after >= count:
            expect_outcome(result, 0, NOTE, b"", what + " (the walk ends first)")
            expect_list(here, expected_list(here))
            continue
        expect_outcome(result, 1, b"", eio, what)
        expect_list(here, OLD_LIST, what)
        if walk == 2:
            left = [n for n in os.listdir(here) if n.startswith("Long Rom Name")]
            expect(sorted(len(n) for n in left), [31] * 3, what + ": the renames of the first walk stay made")


# exFAT over FUSE: renames over a claim, letter case, names of hundreds of
# bytes.

@contextlib.contextmanager
def exfat(folder):
    """A fresh exFAT file system over FUSE on a loop device, mounted in this
    (private) mount namespace; yields its root."""
    for tool, package in (("mkfs.exfat", "exfatprogs"), ("mount.exfat-fuse", "exfat-fuse"), ("losetup", "mount")):
        if not shutil.which(tool):
            raise Skip(f"{tool} is not installed (Debian package {package})")
    if not os.path.exists("/dev/fuse"):
        raise Skip("there is no /dev/fuse: FUSE is not available here")
    image = os.path.join(folder, "exfat.img")
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    check(["mkfs.exfat", image], "cannot make an exFAT file system")
    device = check(["losetup", "--find", "--show", image], "no loop device").stdout.strip()
    root = os.path.join(folder, "exfat")
    os.mkdir(root)
    try:
        # The FUSE daemon outlives the command: its output goes to a file,
        # since a pipe would stay open as long as the daemon runs.
        with open(os.path.join(folder, "mount.log"), "w+") as log:
            if subprocess.run(["mount.exfat-fuse", device, root], stdout=log, stderr=log).returncode != 0:
                log.seek(0)
                raise Skip(f"mount.exfat-fuse {device}: {log.read().strip()}")
        try:
            yield root
        finally:
            subprocess.run(["umount", root])
    finally:
        subprocess.run(["losetup", "--detach", device], capture_output=True)


def claim_path_taken(log):
    """From an strace log: whether the kernel refused the no-replace rename,
    so that romlist claimed the short names with exclusive creates."""
    with open(log, errors="replace") as f:
        text = f.read()
    return "RENAME_NOREPLACE) = -1 EINVAL" in text


@case
def exfat_renames_never_replace(exe, folder):
    if in_private_mount(exe, "exfat_renames_never_replace"):
        return
    if not shutil.which("strace"):
        raise Skip("strace is not installed")
    rng = random.Random(seed())
    delay = 0.1
    tally = Tally("trials", "names raced", "racer first (long name kept)", "racer met the claim",
                  "racer after the rename", "contents lost")
    claims = []
    with exfat(folder) as root:
        for trial in range(4):
            here = os.path.join(root, str(trial))
            os.mkdir(here)
            longs = [f"Racing Rom {trial}{i} Whose Short Name Is Wanted Elsewhere.smc".encode() for i in range(4)]
            entries = {n.decode(): b"romlist's " + n for n in longs}
            entries["Roms.lst"] = OLD_LIST
            populate(here, entries)
            before = snapshot(here)
            base = os.fsencode(here)
            # Each short name is raced once: as soon as romlist's claim on it
            # shows, or at a random moment of the run.
            plans = {n: ("claim" if rng.random() < 0.5 else rng.uniform(0, 2.5 * delay * len(longs))) for n in longs}
            log = os.path.join(folder, f"strace-{trial}.log")
            process = subprocess.Popen(
                ["strace", "-f", "-qq", "-o", log, "-e", "trace=rename,renameat,renameat2,openat",
                 "-e", f"inject=rename,renameat,renameat2:delay_enter={int(delay * 1000)}ms", exe],
                cwd=here, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=UNCHECKED_LEAKS)
            started = time.monotonic()
            outcomes, racer_files = {}, {}
            while process.poll() is None and len(outcomes) < len(longs):
                now = time.monotonic() - started
                for name, plan in plans.items():
                    if name in outcomes:
                        continue
                    short = os.path.join(base, shortened(name))
                    if plan == "claim":
                        try:
                            info = os.lstat(short)
                        except FileNotFoundError:
                            continue
                        if info.st_size != 0 or not os.path.lexists(os.path.join(base, name)):
                            continue
                    elif now < plan:
                        continue
                    mine = b"the other program's own " + shortened(name)
                    try:
                        fd = os.open(short, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                    except FileExistsError:
                        long_there = os.path.lexists(os.path.join(base, name))
                        outcomes[name] = "met the claim" if long_there else "after the rename"
                        continue
                    os.write(fd, mine)
                    os.close(fd)
                    outcomes[name] = "first"
                    racer_files[shortened(name)] = ("file", mine)
                time.sleep(0.001)
            out, err = process.communicate(timeout=60)
            expect((process.returncode, out, err), (0, NOTE, b""), f"trial {trial}: the run under strace")
            after = snapshot(here)
            for short, contents in racer_files.items():
                expect(after.get(short), contents, f"trial {trial}: the other program's {short!r}")
                del after[short]
            lost, strays = whereabouts(before, after)
            tally.add("contents lost", len(lost))
            expect((lost, strays), ([], []), f"trial {trial}: entries lost, and strays")
            for name in longs:
                outcome = outcomes.get(name, "never")
                if outcome == "first":
                    tally.add("racer first (long name kept)")
                    expect(after.get(name), before[name], f"{name!r} kept its long name")
                elif outcome == "met the claim":
                    tally.add("racer met the claim")
                elif outcome == "after the rename":
                    tally.add("racer after the rename")
                tally.add("names raced", outcome != "never")
            expect_list(here, expected_list(here), f"trial {trial}: Roms.lst")
            tally.add("trials")
            claims.append(claim_path_taken(log))
    tally.report(f"renames on FUSE exFAT raced by exclusive creates, each rename held {delay} s")
    if all(claims):
        expect(tally.counts["racer met the claim"] > 0, True, "the other program met a claim at least once")
    else:
        print("the kernel made the no-replace rename itself here, so no claim was needed")


@case
def exfat_dry_run_sees_names_that_differ_in_case(exe, folder):
    if in_private_mount(exe, "exfat_dry_run_sees_names_that_differ_in_case"):
        return
    lower = "abcdefghijklmnopqrstuvwxyz0 the first of two.smc"
    upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0 the second of two.smc"
    with exfat(folder) as root:
        populate(root, {lower: b"lower", upper: b"upper", "Roms.lst": OLD_LIST})
        if not os.path.exists(os.path.join(root, lower.upper())):
            raise Skip("this exFAT mount tells letter case apart")
        before = snapshot(root)
        result = romlist(exe, root, "--dry-run")
        expect((result.returncode, result.stderr), (0, b""), "the dry run's status and standard error")
        lines = result.stdout.decode().split("\n")
        renames = [line for line in lines if line.startswith("rename ")]
        short = {name: shortened(name.encode()).decode() for name in (lower, upper)}
        first = lower if renames and renames[0].startswith(f"rename '{lower}'") else upper
        second = upper if first == lower else lower
        expect(renames, [f"rename '{first}' -> '{short[first]}'",
                         f"rename '{second}' -> '{short[second]}': would fail, the new name exists"], "renames")
        expect(snapshot(root), before, "the folder after the dry run")
        shown = "\n".join(lines[lines.index("Roms.lst would hold:") + 1:]).encode()
        expect_outcome(romlist(exe, root), 0, NOTE, b"", "the real run")
        expect_list(root, shown, "the list the dry run showed")
        expect(sorted(os.listdir(root)), sorted(["Roms.lst", short[first], second]), "the folder after the run")
        expect_kept(before, root)


@case
def exfat_names_are_never_cut(exe, folder):
    if in_private_mount(exe, "exfat_names_are_never_cut"):
        return
    kept = "\u00f6" * 180 + ".smc"  # its short form is taken, so it is listed whole
    names = ["\u00e9" * 200 + ".smc", "\u3042" * 230 + ".sfc", kept, shortened(kept.encode()).decode(),
             "\u00df" * 240 + ".txt"]
    folder_name = "\u00fc" * 150 + ".fig"
    with exfat(folder) as root:
        entries = {name: name.encode() for name in names}
        entries[folder_name] = None
        entries[folder_name + "/inside"] = b"inside"
        try:
            populate(root, entries)
        except OSError as error:
            raise Skip(f"this exFAT mount refuses names of hundreds of bytes: {error}")
        print("name lengths in bytes:", sorted(len(n.encode()) for n in names + [folder_name]))
        before = snapshot(root)
        expect_outcome(romlist(exe, root), 0, NOTE, b"", "a run")
        expect_kept(before, root)
        expect(sorted(os.listdir(os.fsencode(root))),
               sorted([shortened(names[0].encode()), shortened(names[1].encode()), kept.encode(),
                       shortened(kept.encode()), names[4].encode(), shortened(folder_name.encode()), LIST]),
               "the folder: each long ROM name shortened, or kept whole where its short form is taken")
        listed = read(os.path.join(root, "Roms.lst"))
        expect(listed, expected_list(root), "Roms.lst")
        expect(list_line(kept.encode()) in listed, True, "the kept name's whole line in Roms.lst")


# Runs at once in one folder take turns.

PAIR_FIGURES = ("pairs", "overlapping in time", "runs failed", "lists wrong", "files lost")


def pairs_at_once(exe, here, entries, seed, deadline, quota):
    """One folder's share of the pairs below, in a process of its own.
    Returns the figures and the failures."""
    rng = random.Random(seed)
    tally = Tally(*PAIR_FIGURES)
    os.mkdir(here)
    populate(here, entries)
    before, quick = snapshot(here), state_of(here, contents=False)
    while time.monotonic() < deadline and tally.counts["pairs"] < quota and not tally.failures:
        first = subprocess.Popen([exe], cwd=here, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=QUIET_ENVIRONMENT)
        time.sleep(rng.uniform(0, 0.002))
        second = subprocess.Popen([exe], cwd=here, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=QUIET_ENVIRONMENT)
        overlapping = first.poll() is None
        results = [(p.communicate(timeout=60), p.returncode) for p in (first, second)]
        tally.add("pairs")
        tally.add("overlapping in time", overlapping)
        for (out, err), status in results:
            if (status, out, err) != (0, NOTE, b""):
                tally.add("runs failed")
                tally.fail(f"a run of a pair: status {status}, {out!r}, {err!r}")
        after = state_of(here, contents=False)
        lost, strays = whereabouts(quick, after)
        tally.add("files lost", len(lost))
        if lost or strays or NEW_LIST in after:
            tally.fail(f"lost {lost!r}, strays {strays!r}")
        # Never stale: the list of the folder as the later run left it.
        listed = read(os.path.join(here, "Roms.lst"))
        if listed != expected_list(here):
            tally.add("lists wrong")
            tally.fail(f"Roms.lst after a pair: {listed!r}")
        restore(here, entries)
    lost, strays = whereabouts(before, snapshot(here))
    if lost or strays:
        tally.fail(f"contents lost {lost!r}, strays {strays!r}")
    return tally.counts, tally.failures


@case
def runs_at_once_take_turns(exe, folder):
    seconds = float(option("--seconds", 8))
    rng = random.Random(seed())
    entries = rom_entries(long=200, short=1500, other=100)
    deadline = time.monotonic() + seconds
    # Up to 300 pairs by default; as many as fit when the time is given.
    workers, quota = 3, (100 if "--seconds" not in harness.OPTIONS else float("inf"))
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        shares = list(pool.map(pairs_at_once, [exe] * workers, [os.path.join(folder, str(i)) for i in range(workers)],
                               [entries] * workers, [rng.random() for _ in range(workers)], [deadline] * workers,
                               [quota] * workers))
    tally = Tally(*PAIR_FIGURES)
    for counts, failures in shares:
        for name, n in counts.items():
            tally.add(name, n)
        for failure in failures:
            tally.fail(failure)
    tally.report(f"pairs of runs at once, {workers} folders of {len(entries)} entries side by side")
    expect(tally.counts["pairs"] >= 50, True, "at least 50 pairs ran in the time given")
    expect(tally.counts["overlapping in time"] * 4 >= tally.counts["pairs"], True,
           "a good share of the pairs were in the folder at the same time")


# Out of memory.

def allocation_counts(path):
    with open(path, "rb") as f:
        return struct.unpack("=3Q", f.read(24))


def new_counter(path):
    with open(path, "wb") as f:
        f.write(bytes(24))
    return path


@case
def out_of_memory_is_reported(exe, folder):
    shim = the_shim()
    template = os.path.join(folder, "template")
    os.mkdir(template)
    entries = rom_entries()
    populate(template, entries)
    before = snapshot(template)
    probe = os.path.join(folder, "probe")
    shutil.copytree(template, probe, symlinks=True)
    counter = new_counter(os.path.join(folder, "probe.count"))
    expect_outcome(romlist(exe, probe, env=shim_environment(shim, MALLOC_COUNT=counter)), 0, NOTE, b"",
                   "a run that counts its allocations")
    total, runtime, _ = allocation_counts(counter)
    # What the C and C++ run-times allocate before romlist's code begins is
    # beyond its reach; among it is libstdc++'s reserve for throwing when
    # memory is short, without which no exception can be thrown at all. The
    # sweep starts after it.
    tally = Tally("trials", "succeeded", "out of memory, old list kept",
                  "out of memory after the new list was in place")

    def trial(allowed):
        here = os.path.join(folder, str(allowed))
        shutil.copytree(template, here, symlinks=True)
        counter = new_counter(here + ".count")
        result = romlist(exe, here, env=shim_environment(shim, MALLOC_AFTER=allowed, MALLOC_COUNT=counter))
        _, _, before_rename = allocation_counts(counter)
        what = f"{allowed} allocations allowed of {total}"
        tally.add("trials")
        try:
            expect_kept(before, here)
            if result.returncode == 0:
                expect((result.stdout, result.stderr), (NOTE, b""), what)
                expect_list(here, expected_list(here), what)
                tally.add("succeeded")
                return
            expect(result.returncode, 1, what + ": exit status (no signal)")
            earlier = result.stderr[:-len(OUT_OF_MEMORY)]
            expect(result.stderr.endswith(OUT_OF_MEMORY) and (not earlier or earlier.endswith(b"\n")), True,
                   f"{what}: standard error {result.stderr!r} ends in whole lines and {OUT_OF_MEMORY!r}")
            # Allocation allowed + 1 failed: before the list was renamed into
            # place the old one stays; after, the new one is there whole.
            if before_rename and allowed + 1 > before_rename:
                expect_list(here, expected_list(here), what + ": the list already in place")
                tally.add("out of memory after the new list was in place")
            else:
                expect_list(here, OLD_LIST, what)
                tally.add("out of memory, old list kept")
        except AssertionError as failure:
            tally.fail(str(failure))
        finally:
            shutil.rmtree(here)

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        list(pool.map(trial, range(runtime, total + 2)))
    tally.report(f"out of memory after each of {total} allocations ({runtime} made before romlist's own code)")
    expect(tally.counts["succeeded"] > 0 and tally.counts["out of memory, old list kept"] > 0, True,
           "both whole runs and reported failures")


# Lost output.

@case
def lost_output_is_reported(exe, folder):
    sinks = {"/dev/full": b"No space left on device", "closed": b"Bad file descriptor"}
    for arguments in ([], ["--dry-run"], ["--help"], ["--version"]):
        for sink, reason in sinks.items():
            here = os.path.join(folder, f"{' '.join(arguments)} {sink.replace('/', '_')}")
            os.mkdir(here)
            populate(here, rom_entries())
            before = snapshot(here)
            what = f"romlist {' '.join(arguments)} with standard output {sink}"
            if sink == "closed":
                result = romlist(exe, here, *arguments, stdout=None, preexec_fn=lambda: os.close(1))
            else:
                with open(sink, "wb") as full:
                    result = romlist(exe, here, *arguments, stdout=full)
            expect((result.returncode, result.stderr), (1, b"romlist: write error: " + reason + b"\n"), what)
            if arguments:
                expect(snapshot(here), before, what + ": the folder")
            else:
                expect_kept(before, here)
                expect_list(here, expected_list(here), what + ": the list, written all the same")


# A dry run foresees a list that cannot be written.

@case
@reopens_its_folders
def dry_run_foresees_an_unwritable_list(exe, folder):
    user, uid = ordinary_user()
    exe = executable_for(exe, folder)
    cannot = b"romlist: cannot write 'Roms.lst': "
    rows = [("folder", {}, cannot + b"Is a directory\n"),
            ("FIFO", user, cannot + b"Operation not permitted\n"),
            ("hard link", user, cannot + b"Operation not permitted\n"),
            ("symbolic link", user, cannot + b"Operation not permitted\n"),
            ("device", user, cannot + b"Operation not permitted\n"),
            ("none", user, cannot + b"No such file or directory\n"),
            ("regular file", user, None)]
    unarranged = []
    for kind, who, message in rows:
        try:
            if kind == "folder":
                here = os.path.join(folder, "writable folder")
                os.mkdir(here)
                populate(here, {"a.smc": b"a"})
                plant(os.path.join(here, "Roms.lst"), kind, None)
                outside = None
            else:
                here, outside = closed_folder(folder, kind, uid, kind)
        except Unarranged as reason:
            unarranged.append(f"{kind}: {reason}")
            continue
        before = state_of(here)
        before_outside = outside and state_of(outside)
        result = romlist(exe, here, "--dry-run", timeout=20, **who)
        expect(state_of(here), before, f"{kind}: the folder after a dry run")
        expect(outside and state_of(outside), before_outside, f"{kind}: the folder outside")
        if message is None:
            expect((result.returncode, result.stderr), (0, b""), f"{kind}: a dry run that can write")
            expect(b"Roms.lst would hold:\n" in result.stdout, True, f"{kind}: the list shown")
            continue
        expect((result.returncode, result.stderr), (1, message), f"a dry run, Roms.lst a {kind}")
        expect_only_renames(result.stdout, f"a dry run, Roms.lst a {kind}")
        # What the dry run foresaw is what a run meets.
        expect_outcome(romlist(exe, here, timeout=20, **who), 1, b"", CANT_OPEN, f"a run, Roms.lst a {kind}")
    skip_unarranged(unarranged)


if __name__ == "__main__":
    sys.exit(main())
