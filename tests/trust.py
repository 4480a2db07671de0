#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Trust under failure, on real file systems: Roms.lst replaced whole or not
at all (a file-size limit, no descriptors, SIGKILL at random and before
each system call, planted links, FIFOs and devices, a folder that takes no
new file), folders that cannot be read, renames that race another program
on FUSE exFAT, runs at once, names of hundreds of bytes, no memory, and
lost output. The full disk and the read-only mount, which romlist.exe
meets too, are in faults.py; the fixtures are harness.py's.

Usage: trust.py --list | trust.py ROMLIST CASE [OPTION]...
  --shim LIBRARY   the fault library (fault_shim.cpp) to preload; cases
                   that need it skip without it
  --seconds S      how long the timed cases run (kill at random moments,
                   runs at once); default a few seconds each
  --seed N         their random seed (default: ROMLIST_SEED, else the
                   clock; printed)
"""
import concurrent.futures
import os
import random
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time

from harness import (CANT_OPEN, CANT_WRITE, LIST_NAME, NEW_LIST_NAME, NO_LEAK_CHECK_ENVIRONMENT, NOTE, OLD_LIST,
                     QUIET_ENVIRONMENT, Skip, Tally, Unarranged, case, closed_folder, executable_for, exfat_mount,
                     expect, expect_kept, expect_list, expect_only_renames, expect_outcome, expected_list, fault_shim,
                     give, kept_warnings, dry_run_warnings, list_line, main, option, ordinary_user, plant, populate, read,
                     reopens_its_folders,
                     restore_folder, rom_entries, run_with, seed, shim_environment, shortened, skip_unarranged,
                     snapshot, snapshot_all, syscalls_of, whereabouts, with_private_mounts, without_journal_warning)
from harness import LOCK_NAME

OUT_OF_MEMORY = b"romlist: out of memory\n"
# What a run says in a folder of closed_folder's that refuses it the rename
# of its long name.
REFUSED = (b"romlist: cannot rename 'A Long Name That This Folder Cannot Shorten.fig' -> 'A Long Name That This "
           b"Folde.fig': Permission denied\n")


# Roms.lst is replaced whole or not at all.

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
        result = without_journal_warning(run_with(exe, here, preexec_fn=limited))
        # Status 1, not death by SIGXFSZ. A run whose journal the limit kept
        # from being begun renamed nothing, and says why in its warning.
        renamed = any(name not in os.listdir(here) for name in entries if "/" not in name)
        expect_outcome(result, 1, b"", (kept_warnings(here) if renamed else b"") + CANT_WRITE,
                       f"{count} ROMs, a limit of {limit} bytes")
        expect_list(here, OLD_LIST, f"Roms.lst under a limit of {limit} bytes")
        expect_kept(before, here)
        expect(len(expected_list(here)) > limit, True, "the new list would outgrow the limit")
        expect_outcome(run_with(exe, here), 0, NOTE, kept_warnings(here), "the same run without the limit")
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
        result = without_journal_warning(run_with(exe, here, preexec_fn=limited, env=NO_LEAK_CHECK_ENVIRONMENT))
        outcome = (result.returncode, result.stdout, result.stderr)
        outcomes[limit] = outcome
        expect_kept(before, here)
        kept = kept_warnings(here)
        if outcome == (0, NOTE, kept):
            expect_list(here, expected_list(here), f"Roms.lst with {limit} descriptors")
            continue
        # No journal: no rename, the names listed as they stand.
        if outcome == (1, NOTE, b""):
            expect_list(here, expected_list(here), f"Roms.lst with {limit} descriptors and no journal")
            continue
        allowed = [(1, b"", CANT_OPEN), (1, b"", kept + CANT_OPEN),
                   (1, b"", b"romlist: cannot read the folder: Too many open files\n")]
        expect(outcome in allowed, True, f"with {limit} descriptors, {outcome!r} is one of {allowed!r}")
        expect_list(here, OLD_LIST, f"Roms.lst with {limit} descriptors")
    for limit, outcome in outcomes.items():
        print(f"{limit} descriptors: status {outcome[0]}, {(outcome[2] or outcome[1][:18])!r}")
    expect(any(o in [(1, b"", CANT_OPEN), (1, b"", kept + CANT_OPEN)] for o in outcomes.values()), True,
           "some limit lets the folder be read but not the new list be opened")
    expect(outcomes[max(outcomes)][:2], (0, NOTE), "the largest limit lets the run succeed")


def judge_killed_run(exe, here, before, tally, what, contents=True):
    """After a run that may have been killed: Roms.lst is the old list or
    the whole new one, no entry is lost and nothing strays in, at most the
    one leftover new list and the lock folder; then a run removes those and
    succeeds. before is a snapshot_all here with or without contents."""
    after = snapshot_all(here, contents)
    lost, strays = whereabouts(before, after)
    tally.add("files lost", len(lost))
    if lost or strays:
        tally.fail(f"{what}: lost {lost!r}, strays {strays!r}")
    path = os.path.join(os.fsencode(here), LIST_NAME)
    listed = read(path) if os.path.isfile(path) and not os.path.islink(path) else after.get(LIST_NAME)
    if listed == OLD_LIST:
        tally.add("old lists")
    elif listed == expected_list(here):  # only now worth working out
        tally.add("new lists")
    else:
        tally.add("lists torn")
        tally.fail(f"{what}: Roms.lst is {listed!r}")
    if NEW_LIST_NAME in after or LOCK_NAME in after:
        tally.add("leftovers")
        result = run_with(exe, here)
        if (result.returncode, result.stdout, result.stderr) != (0, NOTE, kept_warnings(here)):
            tally.fail(f"{what}: the run after a leftover: {result!r}")
        elif any(os.path.lexists(os.path.join(os.fsencode(here), n)) for n in (NEW_LIST_NAME, LOCK_NAME)):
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
    before, quick = snapshot(here), snapshot_all(here, contents=False)
    started = time.monotonic()
    result = run_with(exe, here)
    whole = time.monotonic() - started
    if (result.returncode, result.stdout, result.stderr) != (0, NOTE, kept_warnings(here)):
        tally.fail(f"a whole run: {result!r}")
    restore_folder(here, entries)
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
        restore_folder(here, entries)
    # The quick checks took inodes for contents; once, read them all.
    lost, strays = whereabouts(before, snapshot(here))
    if lost or strays:
        tally.fail(f"contents lost {lost!r}, strays {strays!r}")
    return tally.counts, tally.failures, whole


@case
def a_stop_signal_ends_a_run_cleanly_between_two_steps(exe, folder):
    """SIGINT, SIGTERM and SIGHUP at random moments of a run: it ends between
    two steps and dies of that signal (or had ended first), leaving no lock
    folder and no new list, the list old or new and whole, every file kept;
    a run waiting for another run's lock dies of one at once, that lock
    untouched."""
    rng = random.Random(seed())
    trials = int(option("--trials", "8"))
    entries = {f"Signalled Rom {i:04d} With A Name Too Long For The Card (U).smc": f"{i}".encode()
               for i in range(1500)}
    entries.update(rom_entries())
    here = os.path.join(folder, "roms")
    os.mkdir(here)
    populate(here, entries)
    quick = snapshot_all(here, contents=False)
    started = time.monotonic()
    result = run_with(exe, here)
    whole = time.monotonic() - started
    expect_outcome(without_journal_warning(result), 0, NOTE, kept_warnings(here), "a whole run")
    restore_folder(here, entries)
    tally = Tally(*KILL_FIGURES, "died of the signal")
    for trial in range(trials):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            delay = rng.uniform(0, whole * 1.1)
            process = subprocess.Popen([exe], cwd=here, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, env=QUIET_ENVIRONMENT)
            time.sleep(delay)
            process.send_signal(sig)
            _, err = process.communicate(timeout=60)
            what = f"{sig.name} after {delay:.4f} s"
            tally.add("trials")
            if process.returncode == -sig:
                tally.add("died of the signal")
            elif process.returncode != 0:
                tally.fail(f"{what}: exit status {process.returncode}, {err!r}")
            left = [n for n in (NEW_LIST_NAME, LOCK_NAME) if os.path.lexists(os.path.join(os.fsencode(here), n))]
            if left:
                tally.fail(f"{what}: left {left!r}")
            judge_killed_run(exe, here, quick, tally, what, contents=False)
            restore_folder(here, entries)
    print(f"a whole run: {whole:.3f} s")
    tally.report(f"stop signals at random moments of a run of {len(entries)} entries")
    # A run waiting for a live run's lock (this machine's, this test's own
    # process) ends at once on a signal.
    lock = os.path.join(here, LOCK_NAME.decode())
    os.mkdir(lock)
    with open(os.path.join(lock, "owner"), "w") as f:
        f.write(f"romlist folder lock\nhost: {os.uname().nodename}\nboot: -\nnamespace: -\nprocess: {os.getpid()}\n"
                "token: 0123456789abcdef\ncount: 1\ntaken: 2026-12-21 10:00:00 UTC\n")
    before = snapshot_all(here)
    waiter = subprocess.Popen([exe], cwd=here, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=QUIET_ENVIRONMENT)
    time.sleep(1)
    expect(waiter.poll(), None, "the run waits for the lock")
    sent = time.monotonic()
    waiter.send_signal(signal.SIGTERM)
    status = waiter.wait(timeout=30)
    expect((status, time.monotonic() - sent < 1), (-signal.SIGTERM, True), "the waiting run died of SIGTERM at once")
    expect(snapshot_all(here), before, "the other run's lock and the folder untouched")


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


@case
def list_is_kept_whole_when_killed_at_each_system_call(exe, folder):
    if not shutil.which("strace"):
        raise Skip("strace is not installed")
    template = os.path.join(folder, "template")
    os.mkdir(template)
    entries = rom_entries(long=6, short=4)
    populate(template, entries)
    # A new list that a killed run left, for this run to clear away.
    with open(os.path.join(template, NEW_LIST_NAME.decode()), "wb") as f:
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
                                    env=NO_LEAK_CHECK_ENVIRONMENT, timeout=60)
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
def a_killed_in_place_rewrite_never_leaves_a_list_that_looks_whole(exe, folder):
    """Where the folder takes no new file, the list is rewritten in place; a
    run killed before any of its writes, truncations or syncs leaves the old
    list, the new one whole, or a list that does not end in a line end (so
    that neither a reader nor the next run takes it for whole); a plain run
    then writes the whole new list."""
    if not shutil.which("strace"):
        raise Skip("strace is not installed")
    user, uid = ordinary_user()
    if not user:
        raise Skip("needs root, to run romlist as a user that may write the list but not the folder")
    copy = executable_for(exe, folder)
    # Lines of 32 bytes: the stream's 64 KiB writes end at a line end.
    entries = {f"In Place {i:04d}.smc": b"r" for i in range(5000)}
    tally = Tally("trials", "killed", "old lists", "new lists", "lists cut", "lists torn")

    def closed(name):
        here = os.path.join(folder, name)
        os.mkdir(here)
        populate(here, dict(entries, **{"Roms.lst": OLD_LIST}))
        give(os.path.join(here, "Roms.lst"), uid, 0o644)
        give(here, uid, 0o555)
        return here

    new = None
    for call in ("write", "writev", "pwrite64", "ftruncate", "fsync"):
        for n in range(1, 100):
            here = closed(f"{call}-{n}")
            result = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                     f"inject={call}:signal=KILL:when={n}", copy], cwd=here,
                                    stdin=subprocess.DEVNULL, capture_output=True, env=NO_LEAK_CHECK_ENVIRONMENT,
                                    timeout=60, **user)
            tally.add("trials")
            killed = result.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL)
            tally.add("killed", killed)
            listed = read(os.path.join(here, "Roms.lst"))
            if new is None:
                new = expected_list(here)
            if listed == OLD_LIST:
                tally.add("old lists")
            elif listed == new:
                tally.add("new lists")
            elif not listed.endswith(b"\n"):
                tally.add("lists cut")
            else:
                tally.add("lists torn")
                tally.fail(f"killed at {call} #{n}: a list of {len(listed)} bytes that ends in a line end")
            after = run_with(copy, here, **user)
            if (after.returncode, after.stdout) != (0, NOTE) or read(os.path.join(here, "Roms.lst")) != new:
                tally.fail(f"killed at {call} #{n}: the run after: {after!r}")
            if not killed:
                break
    tally.report(f"SIGKILL before each write, truncation and sync of an in-place rewrite of {len(entries)} lines")
    expect(tally.counts["lists cut"] > 0, True, "some kills fell within the rewrite")


@case
def new_list_has_a_plain_creates_mode(exe, folder):
    # An old list of any mode, read-only too, is replaced: in a folder its
    # user may write, a read-only file may be removed on POSIX.
    for umask in (0o022, 0o077):
        for old_mode in (None, 0o600, 0o444, 0o6755):
            here = os.path.join(folder, f"{umask:o}-{old_mode}")
            os.mkdir(here)
            populate(here, {"a.smc": b"a", "Roms.lst": OLD_LIST} if old_mode else {"a.smc": b"a"})
            if old_mode:
                os.chmod(os.path.join(here, "Roms.lst"), old_mode)
            before = snapshot(here)
            expect_outcome(run_with(exe, here, umask=umask), 0, NOTE, kept_warnings(here), f"umask {umask:o}")
            mode = stat.S_IMODE(os.lstat(os.path.join(here, "Roms.lst")).st_mode)
            expect(oct(mode), oct(0o666 & ~umask), f"the new list's mode, umask {umask:o}, old mode {old_mode}")
            expect_list(here, b"A.SMC:A\n")
            expect_kept(before, here)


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
        before, before_outside = snapshot_all(here), snapshot_all(outside)
        # A FIFO written through would block: the timeout tells.
        result = run_with(exe, here, timeout=20)
        expect(snapshot_all(outside), before_outside, f"{kind}: the folder outside")
        if kind == "folder":
            expect_outcome(result, 1, b"", kept_warnings(here) + CANT_OPEN, kind)
            after = snapshot_all(here)
            expect(after[b"Roms.lst/keep"], before[b"Roms.lst/keep"], "the file inside the folder Roms.lst")
            expect_kept(before, here, after=after)
            continue
        expect_outcome(result, 0, NOTE, kept_warnings(here), kind)
        info = os.lstat(os.path.join(here, "Roms.lst"))
        expect((stat.S_ISREG(info.st_mode), info.st_nlink), (True, 1), f"{kind}: Roms.lst is a new plain file")
        expect_list(here, expected_list(here), f"{kind}: Roms.lst")
        expect_kept(before, here)
    skip_unarranged(unarranged)


@case
@reopens_its_folders
def list_is_rewritten_in_place_only_when_safe(exe, folder):
    user, uid = ordinary_user()
    exe = executable_for(exe, folder)
    unarranged = []
    # A regular file the user may write is rewritten in place, whether the
    # new list is longer than the old or shorter (then it holds the new
    # lines alone); anything else named Roms.lst is refused.
    in_place = ("regular file", "longer old list", "size limit")
    longer_old_list = b"an old list, longer than the new one\n" * 4
    for kind in (*in_place, "none", "hard link", "symbolic link", "FIFO", "device"):
        try:
            here, outside = closed_folder(folder, kind, uid, "regular file" if kind in in_place else kind)
        except Unarranged as reason:
            unarranged.append(f"{kind}: {reason}")
            continue
        if kind == "longer old list":
            with open(os.path.join(here, "Roms.lst"), "wb") as f:
                f.write(longer_old_list)
        probe = os.path.join(here, "probe")
        try:
            subprocess.run(["touch", probe], check=True, capture_output=True, **user)
            raise Skip(f"the ordinary user {uid} can create files in a folder of mode 0555")
        except subprocess.CalledProcessError:
            pass
        before, before_outside = snapshot_all(here), snapshot_all(outside)
        inode = os.lstat(os.path.join(here, "Roms.lst")).st_ino if kind in in_place else None
        new_list = b"A LONG NAME THAT THIS FOLDER CANNOT SHORTEN.FIG:A Long Name That This Folder Cannot Shorten\n" \
                   b"A.SMC:A\n"
        expect(len(OLD_LIST) < len(new_list) < len(longer_old_list), True, "the new list's length between the old ones")
        limit = (len(OLD_LIST) + len(new_list)) // 2

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        result = without_journal_warning(
            run_with(exe, here, timeout=20, preexec_fn=limited if kind == "size limit" else None, **user))
        after = snapshot_all(here)
        expect(snapshot_all(outside), before_outside, f"{kind}: the folder outside")
        # The folder refuses the rename of its long name, a failure of the
        # run, said before the list's; the run under a size limit keeps no
        # journal, and so tries no rename.
        if kind in ("regular file", "longer old list"):
            expect_outcome(result, 1, NOTE, REFUSED, kind)
            expect(os.lstat(os.path.join(here, "Roms.lst")).st_ino, inode, "the list rewritten in place")
            expect(after[LIST_NAME], ("file", new_list), f"{kind}: the list rewritten in place")
            del before[LIST_NAME], after[LIST_NAME]
        elif kind == "size limit":
            expect(len(OLD_LIST) < limit < len(new_list), True, "the limit lies between the old and new lists")
            expect_outcome(result, 1, b"", CANT_WRITE, kind)
            expect(os.lstat(os.path.join(here, "Roms.lst")).st_ino, inode, "the list rewritten in place")
        else:
            expect_outcome(result, 1, b"", REFUSED + CANT_OPEN, kind)
        expect(after, before, f"{kind}: the folder, bar a list rewritten in place")
    skip_unarranged(unarranged)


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
                result = run_with(exe, folder, here, **user)
            else:
                result = run_with(exe, here, **user)
        except PermissionError as error:
            unarranged.append(f"mode {mode:04o} as the {how}: cannot start a program there: {error}")
            continue
        finally:
            os.chmod(here, 0o755)
        expect_outcome(result, 1, b"", b"romlist: cannot read the folder: Permission denied\n",
                       f"a folder of mode {mode:04o} as the {how}")
        expect(snapshot(here), before, f"a folder of mode {mode:04o}")
    skip_unarranged(unarranged)


@case
def read_error_mid_walk_fails(exe, folder):
    shim = fault_shim()
    entries = rom_entries()
    count = len([n for n in entries if "/" not in n]) + 2  # with '.' and '..'
    eio = b"romlist: cannot read the folder: Input/output error\n"
    # (walk, entries handed out before the error): the first walk, made
    # before the lock folder is taken, and the second, the folder read again
    # under the lock, at several points; a third walk, which a run never
    # makes (it reads its folder once under the lock), cannot fail it.
    rows = ([(1, n) for n in (0, 1, 2, count // 2, count - 1)] + [(2, 0), (2, count // 2)] +
            [(3, 0), (3, count // 2), (1, 100 * count)])
    for walk, after in rows:
        here = os.path.join(folder, f"{walk}-{after}")
        os.mkdir(here)
        populate(here, entries)
        before = snapshot(here)
        result = run_with(exe, here, env=shim_environment(shim, READDIR_WALK=walk, READDIR_AFTER=after))
        what = f"walk {walk} failing after {after} of {count} entries"
        if walk == 3:
            expect_outcome(result, 0, NOTE, kept_warnings(here), what + " (the run reads its folder once under the lock)")
            expect_list(here, expected_list(here))
            left = [n for n in os.listdir(here) if n.startswith("Long Rom Name")]
            expect(sorted(len(n) for n in left), [31] * 3, what + ": the renames made")
            continue
        expect_kept(before, here)
        if after >= count:
            expect_outcome(result, 0, NOTE, kept_warnings(here), what + " (the walk ends first)")
            expect_list(here, expected_list(here))
            continue
        expect_outcome(result, 1, b"", eio, what)
        expect_list(here, OLD_LIST, what)


# exFAT over FUSE: renames over a claim, letter case, names of hundreds of
# bytes.

def claim_path_taken(log):
    """From an strace log: whether the kernel refused the no-replace rename,
    so that romlist claimed the short names with exclusive creates."""
    with open(log, errors="replace") as f:
        text = f.read()
    return "RENAME_NOREPLACE) = -1 EINVAL" in text


@case
@with_private_mounts
def exfat_renames_never_replace(exe, folder):
    if not shutil.which("strace"):
        raise Skip("strace is not installed")
    rng = random.Random(seed())
    delay = 0.1
    tally = Tally("trials", "names raced", "racer first (long name kept)", "racer met the claim",
                  "racer after the rename", "contents lost")
    claims = []
    with exfat_mount(folder) as root:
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
                env=NO_LEAK_CHECK_ENVIRONMENT)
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
            expect((process.returncode, out, err), (0, NOTE, kept_warnings(here)), f"trial {trial}: the run under strace")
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
            # The run lists its reading of the folder under the lock: each of
            # the other program's files as that reading found it, there or
            # not yet; every other entry as it is now, in the list's order.
            full = expected_list(here).splitlines(keepends=True)
            racers = {n.upper() for n in racer_files}
            got = read(os.path.join(here, "Roms.lst")).splitlines(keepends=True)
            expect(([line for line in full if line in got] == got,
                    [line for line in full if line.split(b":")[0] not in racers and line not in got]),
                   (True, []), f"trial {trial}: Roms.lst {got}")
            tally.add("trials")
            claims.append(claim_path_taken(log))
    tally.report(f"renames on FUSE exFAT raced by exclusive creates, each rename held {delay} s")
    if all(claims):
        expect(tally.counts["racer met the claim"] > 0, True, "the other program met a claim at least once")
    else:
        print("the kernel made the no-replace rename itself here, so no claim was needed")


@case
@with_private_mounts
def exfat_dry_run_sees_names_that_differ_in_case(exe, folder):
    lower = "abcdefghijklmnopqrstuvwxyz0 the first of two.smc"
    upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0 the second of two.smc"
    with exfat_mount(folder) as root:
        populate(root, {lower: b"lower", upper: b"upper", "Roms.lst": OLD_LIST})
        if not os.path.exists(os.path.join(root, lower.upper())):
            raise Skip("this exFAT mount tells letter case apart")
        before = snapshot(root)
        result = run_with(exe, root, "--dry-run")
        expect((result.returncode, sorted(result.stderr.splitlines())), (0, dry_run_warnings(result.stdout)),
               "the dry run's status and standard error")
        lines = result.stdout.decode().split("\n")
        renames = [line for line in lines if line.startswith("rename ")]
        short = {name: shortened(name.encode()).decode() for name in (lower, upper)}
        first = lower if renames and renames[0].startswith(f"rename '{lower}'") else upper
        second = upper if first == lower else lower
        expect(renames, [f"rename '{first}' -> '{short[first]}'",
                         f"rename '{second}' -> '{short[second]}': would fail, the new name exists"], "renames")
        expect(snapshot(root), before, "the folder after the dry run")
        expect(lines[-2].startswith("Would rename 1 ROM, keep 1 long name,"), True, "the counts at the end")
        shown = "\n".join(lines[lines.index("Roms.lst would hold:") + 1:-2] + [""]).encode()
        expect_outcome(run_with(exe, root), 0, NOTE, kept_warnings(root), "the real run")
        expect_list(root, shown, "the list the dry run showed")
        expect(sorted(os.listdir(root)), sorted(["Roms.lst", short[first], second]), "the folder after the run")
        expect_kept(before, root)


@case
@with_private_mounts
def exfat_refuses_a_no_replace_rename_once_a_folder(exe, folder):
    """FUSE exFAT refuses RENAME_NOREPLACE (EINVAL): a run of 1,000 long names
    asks once, then claims each short name, and renames them all."""
    if not shutil.which("strace"):
        raise Skip("strace is not installed")
    with exfat_mount(folder, size=64 << 20) as root:
        longs = [f"Refused Rename Number {i:04d} Of A Thousand.smc" for i in range(1000)]
        populate(root, {name: b"" for name in longs})
        log = os.path.join(folder, "strace.log")
        result = subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=renameat2", exe], cwd=root,
                                stdin=subprocess.DEVNULL, capture_output=True, env=NO_LEAK_CHECK_ENVIRONMENT,
                                timeout=600)
        expect((result.returncode, result.stderr), (0, b""), "the run's status and standard error")
        with open(log) as f:
            refused = sum("RENAME_NOREPLACE) = -1 E" in line for line in f)
        if refused == 0:
            raise Skip("this exFAT mount refuses no no-replace rename")
        expect(refused, 1, "no-replace renames refused")
        expect(sorted(os.listdir(root)), sorted(["Roms.lst"] + [shortened(n.encode()).decode() for n in longs]),
               "the folder after the run")


@case
@with_private_mounts
def exfat_names_are_never_cut(exe, folder):
    kept = "\u00f6" * 180 + ".smc"  # its short form is taken, so it is listed whole
    names = ["\u00e9" * 200 + ".smc", "\u3042" * 230 + ".sfc", kept, shortened(kept.encode()).decode(),
             "\u00df" * 240 + ".txt"]
    folder_name = "\u00fc" * 150 + ".fig"
    with exfat_mount(folder) as root:
        entries = {name: name.encode() for name in names}
        entries[folder_name] = None
        entries[folder_name + "/inside"] = b"inside"
        try:
            populate(root, entries)
        except OSError as error:
            raise Skip(f"this exFAT mount refuses names of hundreds of bytes: {error}")
        print("name lengths in bytes:", sorted(len(n.encode()) for n in names + [folder_name]))
        before = snapshot(root)
        expect_outcome(run_with(exe, root), 0, NOTE, kept_warnings(root), "a run")
        expect_kept(before, root)
        expect(sorted(os.listdir(os.fsencode(root))),
               sorted([shortened(names[0].encode()), shortened(names[1].encode()), kept.encode(),
                       shortened(kept.encode()), names[4].encode(), shortened(folder_name.encode()), LIST_NAME]),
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
    before, quick = snapshot(here), snapshot_all(here, contents=False)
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
            if (status, out, err) != (0, NOTE, kept_warnings(here)):
                tally.add("runs failed")
                tally.fail(f"a run of a pair: status {status}, {out!r}, {err!r}")
        after = snapshot_all(here, contents=False)
        lost, strays = whereabouts(quick, after)
        tally.add("files lost", len(lost))
        if lost or strays or NEW_LIST_NAME in after:
            tally.fail(f"lost {lost!r}, strays {strays!r}")
        # Never stale: the list of the folder as the later run left it.
        listed = read(os.path.join(here, "Roms.lst"))
        if listed != expected_list(here):
            tally.add("lists wrong")
            tally.fail(f"Roms.lst after a pair: {listed!r}")
        restore_folder(here, entries)
    lost, strays = whereabouts(before, snapshot(here))
    if lost or strays:
        tally.fail(f"contents lost {lost!r}, strays {strays!r}")
    return tally.counts, tally.failures


@case
def runs_at_once_take_turns(exe, folder):
    rng = random.Random(seed())
    entries = rom_entries(long=200, short=1500, other=100)
    # 60 pairs by default, however long a busy machine takes for them (a
    # count of pairs in a time would fail where the runs are only slow);
    # as many as fit when the time is given.
    given = option("--seconds")
    workers, quota = 3, (20 if given is None else float("inf"))
    deadline = float("inf") if given is None else time.monotonic() + float(given)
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
    expect(tally.counts["pairs"] >= (workers * quota if given is None else 1), True, "the pairs ran")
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
    shim = fault_shim()
    template = os.path.join(folder, "template")
    os.mkdir(template)
    entries = rom_entries()
    populate(template, entries)
    before = snapshot(template)
    probe = os.path.join(folder, "probe")
    shutil.copytree(template, probe, symlinks=True)
    counter = new_counter(os.path.join(folder, "probe.count"))

    def environment(here, **settings):
        # A state folder of each run's own: what a run allocates depends on
        # the journals it finds there.
        os.mkdir(here + ".state")
        return dict(shim_environment(shim, **settings), XDG_STATE_HOME=here + ".state")

    expect_outcome(run_with(exe, probe, env=environment(probe, MALLOC_COUNT=counter)), 0, NOTE, kept_warnings(probe),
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
        result = run_with(exe, here, env=environment(here, MALLOC_AFTER=allowed, MALLOC_COUNT=counter))
        _, _, before_rename = allocation_counts(counter)
        what = f"{allowed} allocations allowed of {total}"
        tally.add("trials")
        try:
            expect_kept(before, here)
            if result.returncode == 0:
                expect((result.stdout, result.stderr), (NOTE, kept_warnings(here)), what)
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
                result = run_with(exe, here, *arguments, stdout=None, preexec_fn=lambda: os.close(1))
            else:
                with open(sink, "wb") as full:
                    result = run_with(exe, here, *arguments, stdout=full)
            # A plain run names the long names it kept before it finds its
            # output lost.
            lost = b"romlist: write error: " + reason + b"\n"
            # A run names the long names it keeps (a dry run, in the
            # conditional) before it finds its output lost.
            told = {(): kept_warnings(here), ("--dry-run",): result.stderr[:-len(lost)]}.get(tuple(arguments), b"")
            expect((result.returncode, result.stderr), (1, told + lost), what)
            if arguments == ["--dry-run"]:
                expect([line.split(b"' would keep its name: '")[0] for line in told.splitlines()],
                       [b"romlist: 'A Long Name Whose Short Form Is Already Taken.smc",
                        b"romlist: 'Two Long Names Share A Head Of 27 Bytes (" + (b"U" if b"(U)" in told else b"E") +
                        b").sfc"], what + ": the long names it would keep")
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
            # The folder's own refusal, not the missing list's.
            ("none", user, cannot + b"Permission denied\n"),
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
        before = snapshot_all(here)
        before_outside = outside and snapshot_all(outside)
        result = run_with(exe, here, "--dry-run", timeout=20, **who)
        expect(snapshot_all(here), before, f"{kind}: the folder after a dry run")
        expect(outside and snapshot_all(outside), before_outside, f"{kind}: the folder outside")
        if message is None:
            expect((result.returncode, result.stderr), (0, b""), f"{kind}: a dry run that can write")
            expect(b"Roms.lst would hold:\n" in result.stdout, True, f"{kind}: the list shown")
            continue
        expect((result.returncode, result.stderr), (1, message), f"a dry run, Roms.lst a {kind}")
        expect_only_renames(result.stdout, f"a dry run, Roms.lst a {kind}")
        # What the dry run foresaw is what a run meets.
        expect_outcome(run_with(exe, here, timeout=20, **who), 1, b"", (b"" if kind == "folder" else REFUSED) + CANT_OPEN, f"a run, Roms.lst a {kind}")
    skip_unarranged(unarranged)


if __name__ == "__main__":
    sys.exit(main())
