#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Where deleting the old list and writing the new one would succeed, romlist
succeeds too: a card with no room for two lists, a shared folder with the
sticky bit, a pipe closed early, names with tabs; a list that would not
change is left alone; and the order and faults of putting a list in place
(its sync, its rename, the folder's sync, a lease on an in-place rewrite, a
lost write to standard output, folders and leftovers under the new list's
name).

Usage: plain.py --list | plain.py ROMLIST CASE
"""
import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import harness
from harness import (CANT_OPEN, CANT_WRITE, NO_LEAK_CHECK_ENVIRONMENT, NOTE, OLD_LIST, QUIET_ENVIRONMENT, Skip,
                     arrange, case, executable_for, expect, expect_outcome, expected_list, in_private_mount, list_line,
                     main, populate, posix_only, read, shortened, sort_key)

LIST = "Roms.lst"
NEW_LIST = ".Roms.lst.romlist-new"


def romlist(exe, folder, *arguments, user=None, env=None, timeout=60, **options):
    """Runs romlist in folder with no terminal and no graphical session; as
    user (a name) when given, with a state folder of that user's own."""
    env = dict(env or QUIET_ENVIRONMENT)
    if user:
        entry = pwd.getpwnam(user)
        os.chmod(harness.STATE, 0o711)
        state = tempfile.mkdtemp(dir=harness.STATE)
        os.chown(state, entry.pw_uid, entry.pw_gid)
        env["XDG_STATE_HOME"] = state
        options.update(user=entry.pw_uid, group=entry.pw_gid, extra_groups=os.getgrouplist(user, entry.pw_gid))
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([*harness.EMULATOR, exe, *arguments], cwd=folder, stdin=subprocess.DEVNULL,
                          timeout=timeout, env=env, **options)


def lines_of(names):
    return b"".join(list_line(n) for n in sorted(names, key=sort_key))


def roms(folder, count, stem="Plain Rom"):
    """count short ROM names, empty files."""
    populate(folder, {f"{stem} {i:05d}.smc": b"" for i in range(count)})


def entry_names(folder):
    return sorted(os.listdir(folder))


def root_only(why):
    posix_only(why)
    if os.geteuid() != 0:
        raise Skip(f"needs root: {why}")


# A card with no room for a second list.

def fill_up(here, page, count_inodes, row):
    """Fills the tmpfs at here up to its last inode, or up to one free page."""
    for i in range(10_000):
        name = os.path.join(here, f"filler {i:04d}.txt")
        try:
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        except OSError:
            break
        try:
            if not count_inodes:
                os.write(fd, b"x" * page)
        except OSError:
            os.close(fd)
            os.remove(name)
            os.remove(os.path.join(here, f"filler {i - 1:04d}.txt"))
            break
        os.close(fd)
    room = os.statvfs(here)
    if count_inodes:
        expect(room.f_ffree, 0, f"{row}: inodes left")
    else:
        expect(room.f_bavail * room.f_frsize, page, f"{row}: room left")


@case
def a_full_card_gets_its_list_rewritten_in_place(exe, folder):
    """On a 64 KiB tmpfs with 4,096 bytes free, an old list of 12 KiB and a
    new one of 9 KiB: writing the new list beside the old one runs out of
    room, the old one is rewritten in place. A tmpfs with no inode left
    fails the new list's creation, with the same outcome; one whose room
    the new list outgrows even in place keeps the old list."""
    posix_only("a tmpfs")
    if in_private_mount(exe, "a_full_card_gets_its_list_rewritten_in_place"):
        return
    page = os.sysconf("SC_PAGE_SIZE")
    if page != 4096:
        raise Skip(f"the sizes are for 4 KiB pages, not {page}")
    old_list = b"".join(b"OLD LIST LINE %05d.SMC:Old list line %05d\n" % (i, i) for i in range(12 * 1024 // 44))
    for row, options, count, outcome in (
            ("no room", "size=64k", 230, "in place"),
            ("no inode", "size=1m,nr_inodes=300", 230, "in place"),
            ("no room even in place", "size=64k", 700, "kept")):
        here = os.path.join(folder, row)
        os.mkdir(here)
        arrange(["mount", "-t", "tmpfs", "-o", options, "tmpfs", here], "cannot mount a tmpfs")
        try:
            roms(here, count, "Full Card Rom")
            populate(here, {LIST: old_list})
            fill_up(here, page, "nr_inodes" in options, row)
            new_list = expected_list(here)
            expect(len(new_list) > page, True, f"{row}: no room for the new list beside the old")
            inode = os.lstat(os.path.join(here, LIST)).st_ino
            result = romlist(exe, here)
            if outcome == "in place":
                expect_outcome(result, 0, NOTE, b"", row)
                expect(read(os.path.join(here, LIST)), new_list, f"{row}: Roms.lst")
                expect(os.lstat(os.path.join(here, LIST)).st_ino, inode, f"{row}: Roms.lst rewritten in place")
            else:
                expect_outcome(result, 1, b"", CANT_WRITE, row)
                expect(read(os.path.join(here, LIST)), old_list, f"{row}: the old list kept")
            expect(NEW_LIST in os.listdir(here), False, f"{row}: a new list left behind")
        finally:
            subprocess.run(["umount", here])


@case
def an_undo_on_a_full_card_puts_the_old_list_back_in_place(exe, folder):
    """A run shortens names and replaces a 9 KiB list with a longer one;
    the card then fills up to one free page. The undo finds no room for the
    old list beside the new one, so it rewrites Roms.lst in place, and the
    long names come back."""
    posix_only("a tmpfs")
    if in_private_mount(exe, "an_undo_on_a_full_card_puts_the_old_list_back_in_place"):
        return
    page = os.sysconf("SC_PAGE_SIZE")
    if page != 4096:
        raise Skip(f"the sizes are for 4 KiB pages, not {page}")
    here = os.path.join(folder, "card")
    os.mkdir(here)
    arrange(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", here], "cannot mount a tmpfs")
    try:
        old_list = b"".join(b"OLD LIST LINE %05d.SMC:Old list line %05d\n" % (i, i) for i in range(9 * 1024 // 44))
        longs = [f"Full Card Rom {i:03d} Whose Name Is Too Long.smc" for i in range(300)]
        populate(here, {name: b"" for name in longs} | {LIST: old_list})
        expect_outcome(romlist(exe, here), 0, NOTE, b"", "the run")
        expect(len(read(os.path.join(here, LIST))) > len(old_list), True, "the run's list is the longer one")
        fill_up(here, page, False, "the full card")
        inode = os.lstat(os.path.join(here, LIST)).st_ino
        result = romlist(exe, here, "--undo")
        expect(result.returncode, 0, f"the undo's status ({result.stderr!r})")
        expect(read(os.path.join(here, LIST)), old_list, "Roms.lst put back")
        expect(os.lstat(os.path.join(here, LIST)).st_ino, inode, "Roms.lst rewritten in place")
        expect(sorted(n for n in os.listdir(here) if n.endswith(".smc")), sorted(longs), "the long names back")
        expect(NEW_LIST in os.listdir(here), False, "a new list left behind")
    finally:
        subprocess.run(["umount", here])


@case
def a_sync_that_fails_keeps_the_old_list_or_finds_no_room(exe, folder):
    """The new list's fsync made to fail: with EIO the run fails and the old
    list stays; with ENOSPC (no room for the new list after all) the list
    is rewritten in place."""
    posix_only("strace")
    if not shutil.which("strace"):
        raise Skip("strace is not installed")
    for error, outcome in (("EIO", "kept"), ("ENOSPC", "in place")):
        here = os.path.join(folder, error)
        os.mkdir(here)
        roms(here, 20)
        populate(here, {LIST: OLD_LIST})
        inode = os.lstat(os.path.join(here, LIST)).st_ino
        result = romlist("strace", here, "-o", "/dev/null", "-e", f"inject=fsync:error={error}:when=1", exe,
                         env=NO_LEAK_CHECK_ENVIRONMENT)
        if outcome == "kept":
            expect_outcome(result, 1, b"", CANT_WRITE, f"fsync failing with {error}")
            expect(read(os.path.join(here, LIST)), OLD_LIST, f"fsync failing with {error}: Roms.lst")
        else:
            expect_outcome(result, 0, NOTE, b"", f"fsync failing with {error}")
            expect(read(os.path.join(here, LIST)), expected_list(here), f"fsync failing with {error}: Roms.lst")
            expect(os.lstat(os.path.join(here, LIST)).st_ino, inode, f"fsync failing with {error}: in place")
        expect(NEW_LIST in os.listdir(here), False, f"fsync failing with {error}: a new list left behind")


@case
def the_list_is_written_synced_moved_and_its_folder_synced_in_that_order(exe, folder):
    posix_only("strace")
    if not shutil.which("strace"):
        raise Skip("strace is not installed")
    roms(folder, 3000)  # more than one buffer of lines
    populate(folder, {LIST: OLD_LIST})
    log = os.path.join(tempfile.mkdtemp(dir=harness.STATE), "trace")
    result = romlist("strace", folder, "-o", log, "-e", "trace=openat,open,write,fsync,fdatasync,rename,renameat,"
                     "renameat2,close", exe, env=NO_LEAK_CHECK_ENVIRONMENT)
    expect_outcome(result, 0, NOTE, b"", "a run under strace")
    events = []
    new_fd = folder_fd = None
    with open(log) as f:
        for line in f:
            if (m := re.match(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]*)", ([^)]*)\) = (\d+)', line)):
                if m.group(1) == NEW_LIST:
                    new_fd = m.group(3)
                elif m.group(1) == "." and new_fd and events and events[-1] == "rename":
                    folder_fd = m.group(3)
            elif (m := re.match(r"write\((\d+),", line)) and m.group(1) == new_fd and "rename" not in events:
                if events[-1:] != ["write"]:
                    events.append("write")
            elif (m := re.match(r"f(?:data)?sync\((\d+)\)", line)):
                if m.group(1) == new_fd and "rename" not in events:
                    events.append("fsync list")
                elif m.group(1) == folder_fd:
                    events.append("fsync folder")
            elif re.match(rf'rename(?:at2?)?\((?:AT_FDCWD, )?"{re.escape(NEW_LIST)}", (?:AT_FDCWD, )?"Roms.lst"', line):
                events.append("rename")
    expect(events, ["write", "fsync list", "rename", "fsync folder"], "the steps of putting the list in place")
    expect(read(os.path.join(folder, LIST)), expected_list(folder), "Roms.lst")


# A shared folder with the sticky bit: only the list's owner may replace it.

def shared_users():
    """Two ordinary users in one group, made once on this machine."""
    group, users = "romlist-share", ("romlist-owner", "romlist-other")
    if not shutil.which("useradd"):
        raise Skip("useradd (passwd) is not installed")
    try:
        grp.getgrnam(group)
    except KeyError:
        made = subprocess.run(["groupadd", "--system", group], capture_output=True, text=True)
        if made.returncode not in (0, 9):  # 9: made meanwhile by another case
            raise Skip(f"cannot make the group {group}: {made.stderr.strip()}")
    for user in users:
        try:
            pwd.getpwnam(user)
        except KeyError:
            made = subprocess.run(["useradd", "--system", "--no-create-home", "--gid", group, "--shell",
                                   "/usr/sbin/nologin", user], capture_output=True, text=True)
            if made.returncode not in (0, 9):
                raise Skip(f"cannot make the user {user}: {made.stderr.strip()}")
    return grp.getgrnam(group).gr_gid, users


@case
def a_sticky_shared_folder_gets_its_list_rewritten_in_place(exe, folder):
    """A group-writable folder with the sticky bit, Roms.lst (0664) the
    owner's: the other member may not rename over it, but may write it."""
    root_only("two ordinary users")
    gid, (owner, other) = shared_users()
    exe = executable_for(exe, folder)
    here = os.path.join(folder, "shared")
    os.mkdir(here)
    roms(here, 5)
    populate(here, {LIST: OLD_LIST})
    for name in os.listdir(here):
        os.chown(os.path.join(here, name), pwd.getpwnam(owner).pw_uid, gid)
        os.chmod(os.path.join(here, name), 0o664)
    os.chown(here, pwd.getpwnam(owner).pw_uid, gid)
    os.chmod(here, 0o1775)
    # The refusal itself, tried on a file of its own.
    target, probe = os.path.join(here, "target"), os.path.join(here, "probe")
    populate(here, {"target": b""})
    os.chown(target, pwd.getpwnam(owner).pw_uid, gid)
    as_other = dict(user=pwd.getpwnam(other).pw_uid, group=gid)
    subprocess.run(["touch", probe], check=True, **as_other)
    moved = subprocess.run(["mv", "-f", probe, target], capture_output=True, **as_other)
    if moved.returncode == 0:
        raise Skip("this kernel lets another member rename over the owner's file in a sticky folder")
    os.remove(probe)
    os.remove(target)
    inode = os.lstat(os.path.join(here, LIST)).st_ino
    expect_outcome(romlist(exe, here, user=other), 0, NOTE, b"", "a run by the other member")
    expect(read(os.path.join(here, LIST)), expected_list(here), "Roms.lst")
    expect(os.lstat(os.path.join(here, LIST)).st_ino, inode, "Roms.lst rewritten in place")
    expect(NEW_LIST in os.listdir(here), False, "a new list left behind")


@case
def a_lease_on_the_list_fails_an_in_place_rewrite_at_once(exe, folder):
    """Another process holds a read lease on Roms.lst in a folder that takes
    no new file: opening it for the rewrite must fail at once rather than
    wait out the lease's break time."""
    root_only("an ordinary user in a closed folder, and a lease on a file of theirs")
    try:
        with open("/proc/sys/fs/lease-break-time") as f:
            break_time = int(f.read())
    except OSError as error:
        raise Skip(f"no lease break time to read: {error}")
    if break_time < 15:
        raise Skip(f"the lease break time is {break_time} s, too short to tell a wait from none")
    _, (owner, _) = shared_users()
    uid = pwd.getpwnam(owner).pw_uid
    exe = executable_for(exe, folder)
    here = os.path.join(folder, "closed")
    os.mkdir(here)
    roms(here, 3)
    populate(here, {LIST: OLD_LIST})
    for name in os.listdir(here):
        os.chown(os.path.join(here, name), uid, -1)
    os.chown(here, uid, -1)
    os.chmod(here, 0o555)
    holder = subprocess.Popen([sys.executable, "-c", """
import fcntl, os, signal, sys, time
signal.signal(signal.SIGIO, signal.SIG_IGN)
fd = os.open(sys.argv[1], os.O_RDONLY)
try:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
except OSError as error:
    print("no lease:", error, flush=True)
    sys.exit(0)
print("leased", flush=True)
time.sleep(60)
""", os.path.join(here, LIST)], stdout=subprocess.PIPE, text=True)
    try:
        said = holder.stdout.readline().strip()
        if said != "leased":
            raise Skip(f"cannot take a lease here: {said}")
        start = time.monotonic()
        result = romlist(exe, here, user=owner, timeout=break_time + 30)
        took = time.monotonic() - start
        expect_outcome(result, 1, b"", CANT_OPEN, "a run while another process holds a lease")
        expect(took < 10, True, f"the run failed at once (took {took:.1f} s)")
        expect(read(os.path.join(here, LIST)), OLD_LIST, "the old list kept")
    finally:
        holder.kill()
        holder.wait()
        os.chmod(here, 0o755)


# A pipe closed early.

@case
def a_pipe_closed_early_loses_the_output_not_the_run(exe, folder):
    """romlist -v | head -1 over 2,000 long names: every name is shortened,
    the list written, and the lost output told, with status 1."""
    posix_only("SIGPIPE")
    long_names = [f"{i:05d} A Long Rom Name That Wants Its Short Form.smc" for i in range(2000)]
    populate(folder, {name: b"" for name in long_names})
    run = subprocess.Popen([exe, "-v"], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=QUIET_ENVIRONMENT)
    first = run.stdout.readline()
    run.stdout.close()
    stderr = run.stderr.read()
    status = run.wait(timeout=120)
    expect(first.startswith(b"renamed '"), True, f"the first line read: {first!r}")
    expect((status, stderr), (1, b"romlist: write error: Broken pipe\n"), "exit status and standard error")
    left = set(long_names) & set(os.listdir(folder))
    expect(len(left), 0, f"long names left, such as {sorted(left)[:1]}")
    expect(read(os.path.join(folder, LIST)), expected_list(folder), "Roms.lst")


@case
def a_write_lost_on_standard_output_is_told(exe, folder):
    """The first write to standard output of a dry run fails once: the
    rest of the output goes out, and the run still ends with status 1."""
    posix_only("strace")
    if not shutil.which("strace"):
        raise Skip("strace is not installed")
    for count in (3, 3000):  # one write at the end, or many
        here = os.path.join(folder, str(count))
        os.mkdir(here)
        roms(here, count)
        result = romlist("strace", here, "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:error=EIO:when=1",
                         exe, "--dry-run", env=NO_LEAK_CHECK_ENVIRONMENT)
        expect((result.returncode, result.stderr), (1, b"romlist: write error: Input/output error\n"),
               f"a dry run of {count} ROMs whose first write fails")
        expect(os.listdir(here).count(LIST), 0, "a dry run writes no list")


# Names with a tab, another control byte or DEL are listed.

@case
def names_with_a_tab_or_other_control_bytes_are_listed(exe, folder):
    posix_only("Windows allows no control character in a name")
    for row, entries in (("tab alone", [b"a\tb.smc"]),
                         ("escape and DEL", [b"\x1b[31mred.smc", b"del\x7f.fig", b"plain.sfc"])):
        here = os.path.join(os.fsencode(folder), row.encode())
        os.mkdir(here)
        for name in entries:
            open(os.path.join(here, name), "wb").close()
        expect_outcome(romlist(exe, here), 0, NOTE, b"", row)
        expect(read(os.path.join(here, b"Roms.lst")), lines_of(entries), f"{row}: Roms.lst")
    # Told with escapes: a name is never sent to the terminal as it is.
    long_name = b"A Long \x1b[2J Name With An Escape In It.smc"
    here = os.path.join(os.fsencode(folder), b"verbose")
    os.mkdir(here)
    open(os.path.join(here, long_name), "wb").close()
    result = romlist(exe, here, "-v")
    expect(result.stdout.split(b"\n")[0], b"renamed '" + long_name.replace(b"\x1b", b"\\x1b") + b"' -> '" +
           shortened(long_name).replace(b"\x1b", b"\\x1b") + b"'", "the rename told")


# A run that changes nothing writes nothing.

@case
def an_unchanged_list_is_left_alone_and_a_changed_one_replaced(exe, folder):
    posix_only("inodes and hard links")
    roms(folder, 50)
    expect_outcome(romlist(exe, folder), 0, NOTE, b"", "the first run")
    path = os.path.join(folder, LIST)
    first = os.lstat(path)
    time.sleep(0.05)
    expect_outcome(romlist(exe, folder), 0, NOTE, b"", "a run that changes nothing")
    again = os.lstat(path)
    expect((again.st_ino, again.st_mtime_ns, again.st_ctime_ns), (first.st_ino, first.st_mtime_ns, first.st_ctime_ns),
           "Roms.lst untouched: its inode, modification and change times")
    expect(NEW_LIST in os.listdir(folder), False, "a new list made")
    # A list the same but for its last line, one line short or one line
    # long, or the same bytes behind a second link or a symbolic link: each
    # gets the new list.
    whole = read(path)
    lines = whole.split(b"\n")[:-1]
    other = os.path.join(folder, "elsewhere")
    os.mkdir(other)
    for row in ("last line", "one short", "one long", "hard link", "symbolic link"):
        os.remove(path)
        if row == "last line":
            populate(folder, {LIST: b"\n".join(lines[:-1] + [b"X" + lines[-1]]) + b"\n"})
        elif row == "one short":
            populate(folder, {LIST: b"\n".join(lines[:-1]) + b"\n"})
        elif row == "one long":
            populate(folder, {LIST: whole + b"MORE.SMC:More\n"})
        elif row == "hard link":
            populate(other, {"list": whole})
            os.link(os.path.join(other, "list"), path)
        else:
            os.symlink(os.path.join(other, "list"), path)
        before = os.lstat(path)
        time.sleep(0.01)
        expect_outcome(romlist(exe, folder), 0, NOTE, b"", row)
        after = os.lstat(path)
        expect(read(path), expected_list(folder), f"{row}: Roms.lst")
        expect(after.st_ino != before.st_ino, True, f"{row}: Roms.lst replaced")
        if row in ("hard link", "symbolic link"):
            expect(read(os.path.join(other, "list")), whole, f"{row}: the file it led to")
        expect(NEW_LIST in os.listdir(folder), False, f"{row}: a new list left behind")


@case
def an_unchanged_list_needs_no_writable_folder(exe, folder):
    """A read-only mount whose list is already right: the run writes
    nothing, so it succeeds, and its dry run foresees that."""
    posix_only("a read-only bind mount")
    if in_private_mount(exe, "an_unchanged_list_needs_no_writable_folder"):
        return
    roms(folder, 5)
    populate(folder, {LIST: expected_list(folder)})
    arrange(["mount", "--bind", folder, folder], "cannot bind-mount")
    try:
        arrange(["mount", "-o", "remount,bind,ro", folder], "cannot remount read-only")
        expect_outcome(romlist(exe, folder), 0, NOTE, b"", "a run")
        dry = romlist(exe, folder, "--dry-run")
        expect((dry.returncode, dry.stderr), (0, b""), "a dry run")
    finally:
        subprocess.run(["umount", folder])


# Whatever lies under the new list's name.

@case
def a_folder_under_the_new_lists_name_is_passed_by(exe, folder):
    posix_only("POSIX names")
    roms(folder, 3)
    os.mkdir(os.path.join(folder, NEW_LIST))
    populate(folder, {os.path.join(NEW_LIST, "inside"): b"kept"})
    expect_outcome(romlist(exe, folder), 0, NOTE, b"", "a run")
    expect(read(os.path.join(folder, LIST)), expected_list(folder), "Roms.lst")
    expect(read(os.path.join(folder, NEW_LIST, "inside")), b"kept", "the folder's contents")
    expect(entry_names(folder), sorted([NEW_LIST, LIST] + [f"Plain Rom {i:05d}.smc" for i in range(3)]),
           "the folder")


@case
def a_leftover_new_list_is_removed_by_every_run_but_a_dry_one(exe, folder):
    for row, entries, arguments, removed in (
            ("no roms", {"notes.txt": b""}, [], True),
            ("unchanged list", {"a.smc": b"", LIST: b"A.SMC:A\n"}, [], True),
            ("changed list", {"a.smc": b"", LIST: OLD_LIST}, [], True),
            ("dry run", {"a.smc": b""}, ["--dry-run"], False)):
        here = os.path.join(folder, row)
        os.mkdir(here)
        populate(here, dict(entries, **{NEW_LIST: b"A.SMC:A\nHALF"}))
        result = romlist(exe, here, *arguments)
        expect(result.returncode, 0, f"{row}: exit status")
        expect(NEW_LIST in os.listdir(here), not removed, f"{row}: the leftover still there")
        if not removed:
            expect(result.stdout.replace(b"\r\n", b"\n").split(b"\n")[0],
                   b"remove '.Roms.lst.romlist-new': a new list that a stopped run left", f"{row}: what it says")


if __name__ == "__main__":
    sys.exit(main())
