#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The journal under faults and on other file systems: its sync before the
first rename, a full state disk, runs kept, a state folder that is not the
user's own, undos that fail and resume, folders found again on another
mount, inode reuse, a big journal's memory, and companions.

Usage: journal.py --list | journal.py ROMLIST CASE [--shim LIBRARY]
  --shim LIBRARY   the fault library (fault_shim.cpp) to preload; cases
                   that need it skip without it
"""
import contextlib
import hashlib
import os
import pwd
import re
import subprocess
import sys
import time

from harness import (ALL_BACK, expected_list, NOBODY, NOT_RENAMED, NOTE, NO_LEAK_CHECK_ENVIRONMENT, QUIET_ENVIRONMENT, ROM, SHORT,
                     Skip, Tally, case, exfat_image, exfat_mount, expect, expect_run, fat_mount, fault_shim, file_system_image,
                     journals, loop_device, main, mount, mount_exfat, nothing_to_undo, option, own_state, populate,
                     posix_only, read, really_root, require_program, run, shim_environment, shortened, snapshot, state_folder,
                     summary,
                     tmpfs, undo, with_private_mounts)


def long_roms(count, length=48):
    """count long ROM names, each of its own contents."""
    return {f"Rom {i:05d} Of A Folder With A Long Name To Shorten".ljust(length, "x")[:length] + ".smc":
            f"rom {i}".encode() for i in range(count)}


def synced_and_renamed(exe, folder, state=None):
    """A run under strace, journalling in state when given: its result, and
    its syncs and renames in order."""
    posix_only("strace")
    require_program("strace", "strace")
    log = os.path.join(os.path.dirname(folder), os.path.basename(folder) + ".strace")
    result = subprocess.run(["strace", "-f", "-qq", "-y", "-o", log, "-e",
                             "trace=fsync,fdatasync,rename,renameat,renameat2", exe], cwd=folder,
                            env=dict(NO_LEAK_CHECK_ENVIRONMENT, **({"XDG_STATE_HOME": state} if state else {})),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    with open(log) as f:
        calls = [line for line in f if re.search(r"^\d*\s*(fsync|fdatasync|rename)", line.lstrip("0123456789 "))]
    os.remove(log)
    return result, calls


def first_call(calls, pattern):
    return next((i for i, line in enumerate(calls) if re.search(pattern, line)), None)


ROM_RENAME = r"rename.*\.(smc|fig)\""


def journal_sync_of(state):
    return r"f(data)?sync\(\d+<" + re.escape(state) + r"/[0-9a-f-]+\.journal>"


@case
def syncs_the_journal_before_the_first_rename(exe, folder):
    populate(folder, {ROM: b"x", "Another Long Rom Name To Be Shortened.fig": b"y", "Roms.lst": b"old\n"})
    result, calls = synced_and_renamed(exe, folder)
    expect(result.returncode, 0, f"the run ({result.stderr!r})")
    state = state_folder()
    rom_rename = first_call(calls, ROM_RENAME)
    journal_sync = first_call(calls, journal_sync_of(state))
    folder_sync = first_call(calls, r"f(data)?sync\(\d+<" + re.escape(state) + r">")
    list_move = first_call(calls, r"rename.*\.Roms\.lst\.romlist-new\".*\"Roms\.lst\"")
    last_journal_sync = max((i for i, line in enumerate(calls) if re.search(r"\.journal>", line)), default=None)
    expect(None in (rom_rename, journal_sync, folder_sync, list_move), False, f"the calls seen: {calls}")
    expect((journal_sync < rom_rename, folder_sync < rom_rename), (True, True),
           f"the journal and its folder synced before the first rename: {calls}")
    expect(last_journal_sync < list_move, True, f"the journal synced again before the new list is moved: {calls}")
    journal_syncs = len([line for line in calls if re.search(r"\.journal>", line)])
    expect(journal_syncs, 2, f"the journal's syncs, once before the renames and once at the end: {calls}")


@case
@with_private_mounts
def a_full_state_disk_never_lets_a_rename_go_unrecorded(exe, folder):
    rows = [
        # what, the state disk's size, how full it is made first
        ("the disk fills as the plan is written", "128k", 0),
        ("the disk is full before the run", "64k", None),
    ]
    for row, (what, size, fill) in enumerate(rows):
        here = os.path.join(folder, str(row))
        state = here + ".state"
        os.makedirs(here)
        os.makedirs(state)
        entries = long_roms(1500)
        populate(here, {**entries, "Roms.lst": b"old\n"})
        before = snapshot(here)
        with tmpfs(state, size):
            if fill is None:
                with open(os.path.join(state, "filler"), "wb", buffering=0) as f:
                    try:
                        while True:
                            f.write(b"x" * 4096)
                    except OSError:
                        pass
            env = dict(QUIET_ENVIRONMENT, XDG_STATE_HOME=state)
            if fill is None:
                result = run(exe, here, env=env)
            else:
                # The blocks of the plan written before the disk filled are
                # on the disk before the renames they allow.
                result, calls = synced_and_renamed(exe, here, state)
                rom_rename = first_call(calls, ROM_RENAME)
                synced = first_call(calls, journal_sync_of(os.path.join(state, "romlist")))
                expect(rom_rename is not None and synced is not None and synced < rom_rename, True,
                       f"{what}: the journal synced before the first rename: {calls[:4]}")
            kept = [n for n in os.listdir(here) if n in entries]
            if fill is None:
                expect_run(result, 1, NOTE, f"romlist: cannot keep a journal in '{state}/romlist': No space left on "
                           f"device; no name was changed, as none is changed unrecorded\n".encode())
                expect(len(kept), len(entries), f"{what}: long names kept")
                expect(read(os.path.join(here, "Roms.lst")), expected_list(here), f"{what}: the names as they stand")
                continue
            expect((result.returncode, result.stdout), (1, NOTE), f"{what}: the run's status and output")
            message = (f"romlist: cannot write the journal in '{state}/romlist': No space left on device; "
                       f"{len(kept)} long names kept, as no name is changed without its record\n")
            expect(result.stderr.decode().startswith(message), True, f"{what}: the message {result.stderr!r}")
            expect(0 < len(kept) < len(entries), True, f"{what}: some renamed, some kept ({len(kept)} kept)")
            journal = os.path.join(state, "romlist", journals(env)[0])
            recorded = len([line for line in read(journal).split(b"\n") if line.startswith(b"rename\t")])
            expect(recorded, len(entries) - len(kept), f"{what}: renames recorded, one for each made")
            expect(read(os.path.join(here, "Roms.lst")).count(b"\n"), len(entries), f"{what}: the list written")
            # The records cut off made room for the outcomes' records.
            expect_run(undo(exe, here, env=env), 0, summary(here, len(entries) - len(kept), "Roms.lst restored"), b"")
            expect(snapshot(here), before, f"{what}: the folder after the undo")


@case
def keeps_a_folders_runs_while_they_have_names_to_give_back(exe, folder):
    """The last twenty runs of a folder stay, and older ones while a name of
    theirs can still be given back: 25 runs, then undos until none is left,
    give back every name; an old run of which nothing stands goes."""
    roms, other = os.path.join(folder, "roms"), os.path.join(folder, "other")
    os.mkdir(roms)
    os.mkdir(other)
    populate(other, {ROM: b"the other folder's"})
    expect(run(exe, other).returncode, 0, "a run in another folder")
    names = [f"Run {i:02d} Adds A Rom With A Long Name.smc" for i in range(26)]
    for i in range(25):
        populate(roms, {names[i]: f"{i}".encode()})
        expect(run(exe, roms).returncode, 0, f"run {i}")
    expect(len(journals()), 26, "runs journalled: the folder's 25, each with a name to give back, and the other's")
    # Run 0's ROM deleted: nothing of it stands, and past the last twenty it goes.
    os.remove(os.path.join(roms, shortened(names[0].encode()).decode()))
    populate(roms, {names[25]: b"25"})
    expect(run(exe, roms).returncode, 0, "run 25")
    expect(len(journals()), 26, "runs journalled once run 0 has nothing left to give back")
    for i in reversed(range(1, 26)):
        expect(undo(exe, roms).returncode, 0, f"the undo of run {i}")
        expect(names[i] in os.listdir(roms), True, f"run {i}'s name back")
    expect_run(undo(exe, roms), 1, b"", nothing_to_undo(roms, ALL_BACK))
    expect(sorted(n for n in os.listdir(roms) if n != "Roms.lst"), names[1:], "every long name")
    expect(undo(exe, other).returncode, 0, "the other folder's undo")


@case
def runs_dropped_past_the_bound_with_names_left_are_told(exe, folder):
    """Past 200 runs of a folder the oldest go even with names left, and the
    undo that finds nothing more says so, never that all was given back."""
    for i in range(202):
        populate(folder, {f"Run {i:03d} Adds A Rom With A Long Name.smc": f"{i}".encode()})
        expect(run(exe, folder).returncode, 0, f"run {i}")
    expect(len(journals()), 200, "runs journalled")
    for i in reversed(range(2, 202)):
        expect(undo(exe, folder).returncode, 0, f"the undo of run {i}")
    expect_run(undo(exe, folder), 1, b"",
               nothing_to_undo(folder, "the names of 2 older runs can no longer be given back"))


@case
def refuses_a_state_folder_that_is_not_the_users_own(exe, folder):
    posix_only("owners and modes")
    if os.geteuid() != 0:
        raise Skip("giving a folder to another user needs root")
    rows = [
        # what, what is done to the state, the reason told
        ("a state folder others may write to", lambda state: os.chmod(state, 0o777), "others may write to it"),
        ("a state folder of another user's", lambda state: os.chown(state, NOBODY, NOBODY),
         f"it belongs to another user (uid {NOBODY})"),
        ("a state folder that is a link", lambda state: (os.rename(state, state + ".real"),
                                                         os.symlink(state + ".real", state)), "it is a symbolic link"),
    ]
    for row, (what, spoil, reason) in enumerate(rows):
        here = os.path.join(folder, str(row))
        os.makedirs(here)
        env = own_state(folder, f"state-{row}")
        populate(here, {ROM: b"x"})
        os.makedirs(state_folder(env), mode=0o700)
        spoil(state_folder(env))
        where = state_folder(env)
        expect_run(run(exe, here, env=env), 1, NOTE, f"romlist: cannot keep a journal in '{where}': {reason}; "
                   f"no name was changed, as none is changed unrecorded\n".encode())
        expect(sorted(os.listdir(here)), [ROM, "Roms.lst"], f"{what}: the run's work, no name changed")
        expect_run(undo(exe, here, env=env), 1, b"", f"romlist: cannot undo: the state folder '{where}' is refused: "
                   f"{reason}\n".encode())
    # A journal of another user's, in a state folder of one's own.
    here = os.path.join(folder, "journal")
    os.makedirs(here)
    env = own_state(folder, "state-journal")
    populate(here, {ROM: b"x"})
    expect(run(exe, here, env=env).returncode, 0, "the run")
    journal = journals(env)[0]
    os.chown(os.path.join(state_folder(env), journal), NOBODY, NOBODY)
    expect_run(undo(exe, here, env=env), 1, b"", f"romlist: cannot undo: the journal in '{state_folder(env)}' is "
               f"refused: '{journal}': it belongs to another user (uid {NOBODY})\n".encode())


@case
@with_private_mounts
def as_root_never_writes_into_another_users_home(exe, folder):
    if not really_root():
        raise Skip("this is a run as root, who can give a folder to another user")
    home = pwd.getpwuid(0).pw_dir
    # The machine's own root home stays untouched: a tmpfs over it, here only.
    mount("-t", "tmpfs", "-o", "size=1m,mode=700", "tmpfs", home)
    users_home = os.path.join(folder, "home")
    os.mkdir(users_home)
    os.chown(users_home, NOBODY, NOBODY)
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    populate(roms, {ROM: b"x"})
    # As under sudo -E: the user's HOME, no XDG_STATE_HOME.
    env = {k: v for k, v in QUIET_ENVIRONMENT.items() if k != "XDG_STATE_HOME"}
    env["HOME"] = users_home
    expect_run(run(exe, roms, env=env), 0, NOTE, b"")
    expect(os.listdir(users_home), [], "the user's home")
    expect(len(os.listdir(os.path.join(home, ".local", "state", "romlist"))), 1, "root's own journal")
    expect_run(undo(exe, roms, env=env), 0, summary(roms, 1, "Roms.lst removed"), b"")


@case
@with_private_mounts
def a_failed_undo_says_so_and_the_next_one_resumes(exe, folder):
    require_program("strace", "strace")
    rows = [
        # what, how the first undo is made to fail, what it says, what puts it right
        ("a rename back refused with EIO", "EIO", "Input/output error"),
        ("a folder remounted read-only", "ro", "Read-only file system"),
    ]
    for row, (what, fault, reason) in enumerate(rows):
        here = os.path.join(folder, str(row))
        os.makedirs(here)
        env = own_state(folder, f"state-{row}")
        with tmpfs(here, "1m"):
            populate(here, {**long_roms(3), "Roms.lst": b"old\n"})
            before = snapshot(here)
            expect(run(exe, here, env=env).returncode, 0, f"{what}: the run")
            shortened_state = snapshot(here)
            if fault == "EIO":
                command = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                           "inject=renameat2:error=EIO:when=2", exe, "--undo"]
            else:
                mount("-o", "remount,ro", here)
                command = [exe, "--undo"]
            result = subprocess.run(command, cwd=here, env=dict(env, ASAN_OPTIONS="detect_leaks=0"),
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            failed = 1 if fault == "EIO" else 3
            expect((result.returncode, result.stdout), (1, b""), f"{what}: the failed undo's status and output")
            lines = result.stderr.decode().splitlines()
            expect(len([line for line in lines if line.startswith("romlist: cannot rename ") and
                        line.endswith(reason)]), failed, f"{what}: the renames told failed, in {lines}")
            expect(re.fullmatch(rf"romlist: the undo is not complete: {failed} names? could not be given back "
                                rf"\('[^']*': {reason}\); romlist --undo tries them again", lines[-1]) is not None,
                   True, f"{what}: the undo's last word, in {lines}")
            expect(len(journals(env)), 1, f"{what}: the run still journalled")
            if fault == "ro":
                expect(snapshot(here), shortened_state, f"{what}: nothing changed")
                mount("-o", "remount,rw", here)
            expect_run(undo(exe, here, env=env), 0, summary(here, failed, "Roms.lst restored"), b"")
            expect(snapshot(here), before, f"{what}: the folder after the second undo")


def outcome_records(env):
    """The outcome and back records of the one journal in env's state folder, sorted."""
    (journal,) = journals(env)
    lines = read(os.path.join(state_folder(env), journal)).decode().splitlines()
    return sorted(line for line in lines if re.match(r"(done|refused|failed|back)\t", line))


def replies_lost(exe, folder, shim, states):
    """The cases of a_rename_whose_reply_was_lost_counts_as_made in folder,
    each journalling in a state folder of its own in states."""
    other = "Another Long Rom Name That Is Shortened Too.sfc"
    short_other = shortened(other.encode()).decode()
    rows = [
        # what, the source names whose renames lose their reply: in the run, in the undo
        ("a run's rename", ROM, "-"),
        ("an undo's rename", "-", SHORT),
        ("both renames of one ROM", ROM, SHORT),
        ("every rename of a ROM", "*.s?c", "*.s?c"),
    ]
    for row, (what, in_run, in_undo) in enumerate(rows):
        here = os.path.join(folder, str(row))
        os.makedirs(here)
        state = own_state(states, f"state-{row}")
        populate(here, {ROM: b"the rom", other: b"the other", "Roms.lst": b"old\n"})
        before = snapshot(here)
        env = dict(shim_environment(shim, RENAME_EIO=in_run), XDG_STATE_HOME=state["XDG_STATE_HOME"])
        expect_run(run(exe, here, env=env), 0, NOTE, b"")
        expect(sorted(os.listdir(here)), sorted([SHORT, short_other, "Roms.lst"]), f"{what}: the names after the run")
        expect(read(os.path.join(here, "Roms.lst")), expected_list(here), f"{what}: the list")
        expect(outcome_records(state), ["done\t0", "done\t1"], f"{what}: the run's journal")
        env = dict(shim_environment(shim, RENAME_EIO=in_undo), XDG_STATE_HOME=state["XDG_STATE_HOME"])
        expect_run(undo(exe, here, env=env), 0, summary(here, 2, "Roms.lst restored"), b"")
        expect(snapshot(here), before, f"{what}: the folder after the undo")
        expect(outcome_records(state), ["back\t0", "back\t1", "done\t0", "done\t1"], f"{what}: the undo's records")
        expect_run(undo(exe, here, env=state), 1, b"", nothing_to_undo(here, ALL_BACK))


@case
def a_rename_whose_reply_was_lost_counts_as_made(exe, folder):
    """A rename that reached the disk but whose call failed with EIO (a card
    pulled, a share dropping) is journalled done, listed and counted, by a
    run and by an undo, without a word of a name taken or refused."""
    replies_lost(exe, folder, fault_shim(), folder)


@case
@with_private_mounts
def a_rename_whose_reply_was_lost_counts_as_made_on_exfat(exe, folder):
    """The same on a card, whose entries are known by their contents and
    whose renames go over a claim."""
    shim = fault_shim()
    with exfat_mount(folder) as card:
        replies_lost(exe, card, shim, folder)


def ext4_image(folder, name, size=16 << 20):
    return file_system_image(os.path.join(folder, name), size, ["mkfs.ext4", "-q", "-F"], "e2fsprogs", "ext4")


@contextlib.contextmanager
def mounted(kind, image, where):
    """image mounted on where, through a loop device of its own."""
    with loop_device(image) as device:
        if kind == "exfat":
            mount_exfat(device, where, where + ".log")
        else:
            mount(device, where)
        try:
            yield where
        finally:
            subprocess.run(["umount", where])


@case
@with_private_mounts
def finds_its_folder_on_any_mount_and_never_another(exe, folder):
    """The run is made in one place and undone from another: a move, a bind
    mount, the same image on a second loop device, exFAT mounted again; an
    exFAT card put in its place at the same path is never touched."""
    rows = ["a moved folder", "a bind mount", "ext4 on a second loop device", "exFAT mounted again",
            "another exFAT card at the same path"]
    for row, what in enumerate(rows):
        here = os.path.join(folder, str(row))
        os.makedirs(here)
        env = own_state(folder, f"state-{row}")
        kind = "exfat" if "exFAT" in what else "ext4"
        image = exfat_image(os.path.join(here, "card.img")) if kind == "exfat" else ext4_image(here, "card.img")
        card = os.path.join(here, "card")
        os.mkdir(card)
        with contextlib.ExitStack() as stack:
            stack.enter_context(mounted(kind, image, card))
            roms = os.path.join(card, "roms")
            os.mkdir(roms)
            populate(roms, {**long_roms(3), "Roms.lst": b"old\n", "Cloud Orchard - The Long Winter Saga (J).srm":
                            b"a save"})
            before = snapshot(roms)
            expect(run(exe, roms, env=env).returncode, 0, f"{what}: the run")
            if what == "a moved folder":
                os.rename(roms, os.path.join(card, "moved"))
                roms = os.path.join(card, "moved")
            elif what == "a bind mount":
                elsewhere = os.path.join(here, "elsewhere")
                os.mkdir(elsewhere)
                mount("--bind", roms, elsewhere)
                stack.callback(subprocess.run, ["umount", elsewhere])
                roms = elsewhere
            elif what == "ext4 on a second loop device":
                stack.close()
                # The first device stays attached, so that the second is another one.
                first = stack.enter_context(loop_device(image))
                stack.enter_context(mounted(kind, image, card))
                expect(os.stat(card).st_dev != os.stat(here).st_dev, True, f"{what}: mounted")
                del first
            elif what == "exFAT mounted again":
                stack.close()
                stack.enter_context(mounted(kind, image, card))
            else:
                stack.close()
                other = exfat_image(os.path.join(here, "other.img"))
                stack.enter_context(mounted(kind, other, card))
                os.mkdir(roms)
                populate(roms, {shortened(name.encode()).decode(): b"another card's" for name in long_roms(3)})
                time.sleep(0.05)
                other_before = snapshot(roms)
                expect_run(undo(exe, roms, env=env), 1, b"", nothing_to_undo(roms, NOT_RENAMED))
                expect(snapshot(roms), other_before, f"{what}: the other card")
                continue
            expect_run(undo(exe, roms, env=env), 0, summary(roms, 3, "Roms.lst restored"), b"")
            expect(snapshot(roms), before, f"{what}: the folder after the undo")


@case
@with_private_mounts
def a_reused_inode_is_never_taken_for_the_renamed_file(exe, folder):
    image = ext4_image(folder, "ext4.img")
    card = os.path.join(folder, "card")
    os.mkdir(card)
    tally = Tally("trials", "inode numbers reused", "files given a wrong name")
    with mounted("ext4", image, card):
        for trial in range(20):
            here = os.path.join(card, str(trial))
            os.mkdir(here)
            env = own_state(folder, f"state-{trial}")
            populate(here, {ROM: b"the rom"})
            expect(run(exe, here, env=env).returncode, 0, "the run")
            short = os.path.join(here, SHORT)
            inode = os.stat(short).st_ino
            os.remove(short)
            populate(here, {SHORT: b"a file put under the short name since"})
            tally.add("inode numbers reused", os.stat(short).st_ino == inode)
            result = undo(exe, here, env=env)
            reason = "it is not the entry that became it"
            expect((result.returncode, result.stderr),
                   (1, f"romlist: '{SHORT}' keeps its name: {reason}\nromlist: the undo is not complete: 1 name could "
                    f"not be given back ('{SHORT}': {reason})\n".encode()), f"trial {trial}: the undo")
            tally.add("files given a wrong name", os.path.exists(os.path.join(here, ROM)))
            tally.add("trials")
    tally.report("a file put under a short name since, on ext4")
    expect(tally.counts["inode numbers reused"] > 0, True, "ext4 reused an inode number at least once")
    expect(tally.counts["files given a wrong name"], 0, "files given a wrong name")


# ---- Cards as players fill them ---------------------------------------------------

COPIED = 1_600_000_000  # the time a copy onto the card keeps: long before the run
HEADER_PLACES = (0x7FC0, 0xFFC0, 0x7FC0 + 0x200, 0xFFC0 + 0x200)


def rom_image(number, size=1 << 20, flip=None):
    """A ROM image of its own: zeros but for its number at the start and at
    both places of the SNES header, with and without a copier's header; with
    flip, one byte there changed, as between regional dumps."""
    data = bytearray(size)
    tag = b"%08d" % number
    for at in (0, *HEADER_PLACES):
        data[at:at + len(tag)] = tag
    if flip is not None:
        data[flip] ^= 0xFF
    return bytes(data)


def card_name(i, ext=".smc"):
    return f"Card Rom {i:03d} Of A Set Copied Together (Europe)" + ext


def contents_of(here):
    """Each file of here by name, as a hash of its contents."""
    return {name: hashlib.sha256(read(os.path.join(here, name))).hexdigest() for name in os.listdir(here)
            if os.path.isfile(os.path.join(here, name)) and name != "Roms.lst"}


def tell_figures(expected, after, tally, what):
    """Adds to tally the names not given back, wrong names and files lost
    of after against expected (hashes by name)."""
    where = {value: name for name, value in after.items()}
    for name, value in expected.items():
        if after.get(name) == value:
            continue
        if name in after:
            tally.add("wrong names")
        tally.add("names not given back" if value in where else "files lost")
        tally.fail(f"{what}: {name!r} is {'under ' + where[value] if value in where else 'lost'}")
    for name in after:
        if name not in expected:
            tally.fail(f"{what}: {name!r} is no name of before")


def swap_short_names(here, names):
    """The short names of names turned round by hand, each file under the
    next one's."""
    shorts = [os.path.join(here, shortened(n.encode()).decode()) for n in names]
    os.rename(shorts[0], os.path.join(here, "swap"))
    for a, b in zip(shorts, shorts[1:]):
        os.rename(b, a)
    os.rename(os.path.join(here, "swap"), shorts[-1])


def card_rows(size):
    """The cases of a card, each: what, the file systems it is tried on,
    the entries, the run's options, what is done between the run and the
    undo (returning the expected hashes after the undo, given the ones
    before, or None for before itself), the undo's status, and what puts the
    rest right for a second undo (None: no second one)."""
    twins = [card_name(i) for i in range(4)]
    return [
        ("ROMs of one size copied together", ("ext4", "exFAT"),
         {card_name(i): rom_image(i, size) for i in range(int(option("--card-roms", 200)))}, [], None, 0, None),
        ("one long name beside a short twin of its size and time", ("ext4", "exFAT", "FAT"),
         {card_name(0): rom_image(0), "Twin.smc": rom_image(1)}, [], None, 0, None),
        ("regional dumps one header byte apart, their short names turned round", ("ext4", "exFAT"),
         {name: rom_image(0, flip=at) for name, at in zip(twins, HEADER_PLACES)}, [],
         lambda here, before: (swap_short_names(here, twins), contents_of(here))[1], 1, None),
        # fusefat refuses a write to a file renamed over an empty one (EPERM),
        # with no romlist involved: that case is not tried there.
        ("a save written after a run with companions", ("ext4", "exFAT"),
         {card_name(0): rom_image(0), card_name(0, ".srm"): b"\0" * 8192}, ["-c"],
         lambda here, before: (populate(here, {shortened(card_name(0).encode()).decode()[:-4] + ".srm": b"\1" * 8192}),
                               dict(before, **{card_name(0, ".srm"): hashlib.sha256(b"\1" * 8192).hexdigest()}))[1],
         0, None),
        ("a save written after a run with companions, its ROM deleted since", ("ext4", "exFAT"),
         {card_name(0): rom_image(0), card_name(0, ".srm"): b"\0" * 8192}, ["-c"],
         lambda here, before: (os.remove(os.path.join(here, shortened(card_name(0).encode()).decode())),
                               populate(here, {shortened(card_name(0).encode()).decode()[:-4] + ".srm": b"\1" * 8192}),
                               {shortened(card_name(0).encode()).decode()[:-4] + ".srm":
                                hashlib.sha256(b"\1" * 8192).hexdigest()})[2], 1, None),
        ("a new file under a short name", ("ext4", "exFAT"),
         {card_name(i): rom_image(i) for i in range(3)}, [],
         lambda here, before: (os.remove(os.path.join(here, shortened(card_name(0).encode()).decode())),
                               populate(here, {shortened(card_name(0).encode()).decode(): b"new"}),
                               {**{k: v for k, v in before.items() if k != card_name(0)},
                                shortened(card_name(0).encode()).decode(): hashlib.sha256(b"new").hexdigest()})[2],
         1, None),
        ("a long name made again, then freed: the undo and its resume", ("ext4", "exFAT"),
         {card_name(i): rom_image(i) for i in range(3)}, [],
         lambda here, before: (populate(here, {card_name(1): b"made again"}), None)[1], 1,
         lambda here: os.remove(os.path.join(here, card_name(1)))),
    ]


@contextlib.contextmanager
def card_of(kind, folder):
    """A fresh file system of kind mounted in folder; yields its root."""
    if kind == "ext4":
        image = file_system_image(os.path.join(folder, "ext4.img"), 320 << 20, ["mkfs.ext4", "-q", "-F", "-I", "128"],
                                  "e2fsprogs", "ext4")
        root = os.path.join(folder, "ext4")
        os.mkdir(root)
        with mounted("ext4", image, root):
            yield root
    else:
        with (exfat_mount if kind == "exFAT" else fat_mount)(folder, 320 << 20 if kind == "exFAT" else 32 << 20) as root:
            yield root


@case
@with_private_mounts
def a_card_gives_back_every_name_and_never_a_wrong_one(exe, folder):
    """Cards as players fill them, on ext4 without birth times (128-byte
    inodes), FUSE exFAT and, for the cases its own faults leave sound,
    fusefat: files of one size and time, copied together long before the
    run, then changed by hand. Every name given back or named with why,
    never a wrong one."""
    require_program("mkfs.ext4", "e2fsprogs")
    tally = Tally("trials", "names not given back", "wrong names", "files lost")
    tried = []
    for kind in ("ext4", "exFAT", "FAT"):
        work = os.path.join(folder, kind)
        os.mkdir(work)
        try:
            card = card_of(kind, work)
            root = card.__enter__()
        except Skip as reason:
            print(f"not tried on {kind}: {reason}")
            continue
        tried.append(kind)
        try:
            for row, (what, kinds, entries, options, change, status, resume) in enumerate(card_rows(1 << 20)):
                if kind not in kinds:
                    continue
                what = f"{kind}: {what}"
                here = os.path.join(root, str(row))
                os.mkdir(here)
                env = own_state(work, f"state-{row}")
                populate(here, entries)
                for name in entries:
                    os.utime(os.path.join(here, name), (COPIED, COPIED))
                before = contents_of(here)
                expect(run(exe, here, *options, env=env).returncode, 0, f"{what}: the run")
                expected = (change(here, before) if change else None) or before
                result = undo(exe, here, env=env)
                expect(result.returncode, status, f"{what}: the undo's status ({result.stderr!r})")
                if status:
                    expect(b"romlist: the undo is not complete: " in result.stderr, True, f"{what}: it says so")
                if resume:
                    resume(here)
                    again = undo(exe, here, env=env)
                    expect(again.returncode, 0, f"{what}: the second undo ({again.stderr!r})")
                tell_figures(expected, contents_of(here), tally, what)
                tally.add("trials")
        finally:
            card.__exit__(None, None, None)
    if not tried:
        raise Skip("no card could be mounted")
    tally.report("cards filled as players fill them, then undone, on " + ", ".join(tried))
    expect({k: tally.counts[k] for k in ("names not given back", "wrong names", "files lost")},
           {"names not given back": 0, "wrong names": 0, "files lost": 0}, "the figures")


@case
@with_private_mounts
def a_cards_runs_are_its_own(exe, folder):
    """A card's runs are known by its volume's serial: a clone of the card
    (the same serial) undone at the same path leaves the original's run to
    it; a copy in a backup folder finds nothing to undo; twenty runs of
    another card at the same mount point keep the first card's run."""
    card = os.path.join(folder, "card")
    os.mkdir(card)
    roms = os.path.join(card, "roms")
    rows = ["a clone of the card undone, then the card", "a copy in a backup folder", "twenty runs of another card at "
            "the same mount point"]
    for row, what in enumerate(rows):
        env = own_state(folder, f"state-{row}")
        image = exfat_image(os.path.join(folder, f"card-{row}.img"))
        with mounted("exfat", image, card):
            os.mkdir(roms)
            populate(roms, long_roms(3))
            before = snapshot(roms)
            expect(run(exe, roms, env=env).returncode, 0, f"{what}: the run")
            if row == 1:
                backup = os.path.join(folder, "backup")
                subprocess.run(["cp", "-a", roms, backup], check=True)
                copied = snapshot(backup)
                expect_run(undo(exe, backup, env=env), 1, b"", nothing_to_undo(backup, NOT_RENAMED))
                expect(snapshot(backup), copied, f"{what}: the backup")
        if row == 0:
            clone = os.path.join(folder, "clone.img")
            subprocess.run(["cp", "--sparse=always", image, clone], check=True)
            with mounted("exfat", clone, card):
                expect_run(undo(exe, roms, env=env), 0, summary(roms, 3, "Roms.lst removed"), b"")
                expect(snapshot(roms), before, f"{what}: the clone after its undo")
        if row == 2:
            with mounted("exfat", exfat_image(os.path.join(folder, "other.img")), card):
                os.mkdir(roms)
                for i in range(20):
                    populate(roms, {f"Another Card's Rom {i:02d} With A Long Name.smc": b"%d" % i})
                    expect(run(exe, roms, env=env).returncode, 0, f"{what}: the other card's run {i}")
        with mounted("exfat", image, card):
            expect_run(undo(exe, roms, env=env), 0, summary(roms, 3, "Roms.lst removed"), b"")
            expect(snapshot(roms), before, f"{what}: the card after its undo")


def fake_journal(path, number, renames):
    """A journal of another folder, of renames whole records."""
    with open(path, "wb") as f:
        f.write(b"romlist journal 3\nrun\t-\tcontents\t/media/another/%d\t%d\nlist\tnone\n" % (number, renames))
        f.write(b"".join(b"rename\t%d\t-\ts1048576.h%016x\tAnother Folder's Rom %05d With A Long Name.smc\t"
                         b"Another Folder's Rom %05d.smc\n" % (i, i, i, i) for i in range(renames)))
        f.write(b"".join(b"done\t%d\n" % i for i in range(renames)))


@case
def other_folders_journals_cost_nothing(exe, folder):
    """100 journals of 1,000 renames each, of other folders (one damaged,
    one of a newer version): a run with companions and an undo read none of
    them, so they take as long as without, and nothing refuses the undo."""
    posix_only("the journals are made under XDG_STATE_HOME")
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    env = own_state(folder)
    times = {}
    for crowded in (False, True):
        if crowded:
            state = state_folder(env)
            for i in range(100):
                fake_journal(os.path.join(state, f"{i + 1:020d}-{i:016x}.journal"), i, 1000)
        populate(roms, {ROM: b"the rom", "Roms.lst": b"old\n"})
        started = time.monotonic()
        expect(run(exe, roms, "-c", env=env).returncode, 0, "the run")
        ran = time.monotonic()
        if crowded:
            # Runs of other folders since, one damaged, one of a newer version.
            newest = int(journals(env)[-1][:20])
            with open(os.path.join(state, f"{newest + 1:020d}-{1000:016x}.journal"), "wb") as f:
                f.write(b"romlist journal 3\nrun\t-\tstable\t/x\t18446744073709551615\nrename\t4000000000\n")
            with open(os.path.join(state, f"{newest + 2:020d}-{1001:016x}.journal"), "wb") as f:
                f.write(b"romlist journal 4\n")
            ran = time.monotonic()
        expect_run(undo(exe, roms, env=env), 0, summary(roms, 1, "Roms.lst restored"), b"")
        times[crowded] = (ran - started, time.monotonic() - ran)
    print(f"a run and an undo took {times[False][0]:.3f} s and {times[False][1]:.3f} s alone, "
          f"{times[True][0]:.3f} s and {times[True][1]:.3f} s beside 100 journals of other folders")
    # Reading the 100 journals took seconds; a run and an undo take a few
    # hundredths each, however loaded the machine.
    expect(times[True][0] + times[True][1] < 2.0, True, f"the times beside them: {times[True]}")


def peak_memory(exe, folder, env, *arguments):
    """Runs romlist under GNU time; returns its status and its peak resident
    memory in KiB."""
    if not os.path.exists("/usr/bin/time"):
        raise Skip("GNU time is not installed (Debian: apt-get install time)")
    report = os.path.join(os.path.dirname(folder), "time.out")
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, exe, *arguments], cwd=folder, env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    with open(report) as f:
        return result.returncode, int(f.read().split()[-1])


@case
def undoes_a_big_journal_in_little_memory(exe, folder):
    posix_only("the peak memory is measured by GNU time")
    if os.environ.get("ROMLIST_SANITIZED") == "1":
        raise Skip("the sanitizers' own memory and slowness would be what is measured")
    small, big = os.path.join(folder, "small"), os.path.join(folder, "big")
    figures = {}
    for here, extra in ((small, 0), (big, 900_000)):
        os.mkdir(here)
        env = own_state(folder, os.path.basename(here) + "-state")
        populate(here, {ROM: b"the rom", "Roms.lst": b"old\n"})
        expect(run(exe, here, env=env).returncode, 0, "the run")
        journal = os.path.join(state_folder(env), journals(env)[0])
        lines = read(journal).split(b"\n")
        # Renames that never happened, ahead of the real one: the undo must
        # read past them all.
        head, rest = lines[:3], lines[3:]
        fields = head[1].split(b"\t")
        head[1] = b"\t".join(fields[:-1] + [b"%d" % (int(fields[-1]) + extra)])
        with open(journal, "wb") as f:
            f.write(b"\n".join(head) + b"\n")
            block = []
            for i in range(extra):
                block.append(b"rename\t%d\t-\ti%d.b1700000000.000000000\tBogus %07d Rom Name Of A Long Journal.smc"
                             b"\tBogus %07d Rom Name.smc\n" % (i, i, i, i))
                if len(block) == 10000:
                    f.write(b"".join(block))
                    block = []
            f.write(b"".join(block))
            for line in rest:
                fields = line.split(b"\t")
                if len(fields) == 2 and fields[0] in (b"done", b"refused", b"failed"):
                    fields[1] = b"%d" % (int(fields[1]) + extra)
                elif fields[0] == b"rename":
                    fields[1] = b"%d" % (int(fields[1]) + extra)
                f.write(b"\t".join(fields) + (b"\n" if line else b""))
        size = os.path.getsize(journal)
        started = time.monotonic()
        status, peak = peak_memory(exe, here, env, "--undo")
        figures[here] = (size, peak, time.monotonic() - started)
        expect(status, 0, f"the undo of a journal of {size} bytes")
        expect(sorted(os.listdir(here)), [ROM, "Roms.lst"], "the folder after the undo")
    (small_size, small_peak, _), (big_size, big_peak, big_time) = figures[small], figures[big]
    print(f"undo peak memory: {small_peak} KiB for a journal of {small_size} bytes, {big_peak} KiB for one of "
          f"{big_size} bytes ({big_time:.1f} s)")
    expect(big_size > 100_000_000, True, "the big journal's size")
    expect(big_peak < 8192, True, f"the big journal's undo's peak memory: {big_peak} KiB")


# ---- Companions -------------------------------------------------------------------

TWIN_ROMS = {"Starfield Courier Deluxe Edition (J).sfc": b"J", "Starfield Courier Deluxe Edition (J).srm": b"J save",
             "Starfield Courier Deluxe Edition (U).smc": b"U", "Starfield Courier Deluxe Edition (U).srm": b"U save"}
CLOUD = "Cloud Orchard - The Long Winter Saga (J).sfc"
CLOUD_SHORT = "Cloud Orchard - The Long Wi.sfc"


@case
def companions_follow_their_own_rom_only(exe, folder):
    star, star_short = "Starfield Courier Deluxe Edition ({})", "Starfield Courier Deluxe Ed"
    ending = {"J": "sfc", "U": "smc"}
    rows = [
        # what, entries, options of the runs, what may stand after them:
        # each the names and the warnings
        # Of two ROMs whose short names would share a stem, and so a save,
        # the first the walk finds is shortened with its save; the other
        # keeps its name, and its save its own.
        ("two ROMs whose short names share a stem", TWIN_ROMS, [["--companions"]],
         [([f"{star_short}.{ending[a]}", f"{star_short}.srm", f"{star.format(b)}.{ending[b]}", f"{star.format(b)}.srm"],
           [f"romlist: '{star.format(b)}.{ending[b]}' keeps its name: '{star_short}.{ending[b]}' would have the stem "
            f"of '{star_short}.{ending[a]}', whose save it would share"]) for a, b in ("JU", "UJ")]),
        ("a ROM an earlier run shortened", {CLOUD: b"c", CLOUD[:-4] + ".srm": b"save", CLOUD[:-4] + ".ips": b"patch"},
         [["--no-companions"], []], [([CLOUD_SHORT, CLOUD_SHORT[:-4] + ".ips", CLOUD_SHORT[:-4] + ".srm"], [])]),
        ("a companion whose stem differs in case, in a folder that tells case", {CLOUD: b"c", CLOUD[:-4].lower() +
                                                                                 ".srm": b"save"},
         [["--companions"]], [([CLOUD_SHORT, CLOUD[:-4].lower() + ".srm"], [])]),
    ]
    for row, (what, entries, runs, outcomes) in enumerate(rows):
        here = os.path.join(folder, str(row))
        os.mkdir(here)
        populate(here, entries)
        before = snapshot(here)
        told = []
        for options in runs:
            # Verbose, so that each warning is told, not only their count.
            result = run(exe, here, "--verbose", *options)
            expect(result.returncode, 0, f"{what}: the run {options}")
            told += result.stderr.decode().splitlines()
        standing = (sorted(n for n in os.listdir(here) if n != "Roms.lst"), sorted(told))
        expect(standing in [(sorted(names), sorted(warnings)) for names, warnings in outcomes], True,
               f"{what}: the names and the warnings {standing!r}")
        for _ in runs:
            expect(undo(exe, here).returncode, 0, f"{what}: an undo")
        after = snapshot(here)
        after.pop(b"Roms.lst", None)
        expect(after, before, f"{what}: the folder after the undos")


@case
def a_save_stays_where_a_rom_added_since_shares_the_short_stem(exe, folder):
    """A ROM an earlier run shortened leaves its save under the long stem
    (--no-companions); then another game is put under that short stem in
    another ending. The save could be either's: a later run leaves it."""
    populate(folder, {CLOUD: b"cloud", CLOUD[:-4] + ".srm": b"cloud's save"})
    expect(run(exe, folder, "--no-companions").returncode, 0, "the run that shortens the ROM alone")
    populate(folder, {CLOUD_SHORT[:-4] + ".smc": b"another game"})
    expect(run(exe, folder).returncode, 0, "the run after another game came")
    expect(sorted(os.listdir(folder)), sorted([CLOUD_SHORT, CLOUD_SHORT[:-4] + ".smc", CLOUD[:-4] + ".srm",
                                               "Roms.lst"]), "the save left under the long stem")
    # Without that game, the next run takes the save to its ROM.
    os.remove(os.path.join(folder, CLOUD_SHORT[:-4] + ".smc"))
    expect(run(exe, folder).returncode, 0, "the run once the other game is gone")
    expect(sorted(os.listdir(folder)), sorted([CLOUD_SHORT, CLOUD_SHORT[:-4] + ".srm", "Roms.lst"]),
           "the save with its ROM")


@case
@with_private_mounts
def companions_match_without_regard_to_case_where_the_folder_ignores_it(exe, folder):
    image = exfat_image(os.path.join(folder, "card.img"))
    card = os.path.join(folder, "card")
    os.mkdir(card)
    with mounted("exfat", image, card):
        populate(card, {CLOUD: b"c", CLOUD[:-4].lower() + ".SRM": b"save"})
        if not os.path.exists(os.path.join(card, CLOUD.upper())):
            raise Skip("this exFAT mount tells letter case apart")
        before = snapshot(card)
        expect(run(exe, card, "--companions").returncode, 0, "the run")
        expect(sorted(n for n in os.listdir(card) if n != "Roms.lst"), [CLOUD_SHORT[:-4] + ".SRM", CLOUD_SHORT],
               "the names after the run")
        expect(undo(exe, card).returncode, 0, "the undo")
        expect(snapshot(card), before, "the folder after the undo")


@case
def ten_thousand_renames_journalled_in_good_time(exe, folder):
    """The journal's cost on a run of 10,000 renames: two syncs and the
    records, measured against the same renames made bare, by a program that
    only renames (no rename is made unjournalled by romlist)."""
    posix_only("timing on the build machine")
    entries = long_roms(10_000)
    bare = os.path.join(folder, "bare")
    os.mkdir(bare)
    populate(bare, entries)
    started = time.monotonic()
    subprocess.run([sys.executable, "-c", "import os, sys\nfor a, b in zip(sys.argv[1::2], sys.argv[2::2]): "
                    "os.rename(a, b)", *[n for name in entries for n in (name, shortened(name.encode()).decode())]],
                   cwd=bare, check=True)
    bare_time = time.monotonic() - started
    here = os.path.join(folder, "journalled")
    os.mkdir(here)
    populate(here, entries)
    started = time.monotonic()
    result = run(exe, here, env=own_state(folder))
    journalled = time.monotonic() - started
    expect(result.returncode, 0, f"the run ({result.stderr[:200]!r})")
    expect(sorted(os.listdir(here)), sorted(os.listdir(bare) + ["Roms.lst"]), "entries after the run")
    print(f"10,000 renames: {bare_time:.3f} s bare, {journalled:.3f} s by romlist with its journal")
    expect(journalled < bare_time * 2 + 0.5, True, "the journal's cost")


if __name__ == "__main__":
    sys.exit(main())
