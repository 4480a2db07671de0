#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Folders that more than one run reaches at once: the lock folder that runs
take turns by (waited for, taken over from a run that died, let go before
any box), a flock that fails, one folder under two paths, two clients of one
SMB share, claims of a killed run on FUSE exFAT and FAT, exclusive creates
that cannot be trusted, and the dry run's reads of an exFAT folder.

Usage: shares.py --list | shares.py ROMLIST CASE [OPTION]...
  --shim LIBRARY   the fault library (fault_shim.cpp) to preload; cases
                   that need it skip without it
  --seconds S      how long the timed cases run (default a few seconds)
  --trials N       how many trials the SMB and killed-claim cases make at
                   most (default 60 and 8)
  --seed N         their random seed (default ROMLIST_SEED, else the clock)
"""
import concurrent.futures
import contextlib
import errno
import hashlib
import itertools
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import harness
from harness import (CANT_OPEN, LOCK_NAME, NOTE, OLD_LIST, QUIET_ENVIRONMENT, WARNING, Skip, Tally, arrange, case,
                     exfat_mount, expect, expect_kept, expect_outcome, expected_list, fat_mount, fault_shim,
                     kept_warnings, main,
                     option, populate, read, require_program, run_with, seed, shim_environment, shortened, snapshot,
                     snapshot_all, whereabouts, with_private_mounts)

LOCK = LOCK_NAME.decode()
WAIT_SECONDS, STALE_SECONDS = 20, 10


def busy_message(holder):
    return (f"romlist: another run is working in this folder (its lock folder '{LOCK}'"
            + (f" was made by {holder}" if holder else "")
            + f"); if no run is going on, remove the folder '{LOCK}' and run again\n").encode()


def boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return f.read().strip()
    except OSError:
        return ""


def pid_namespace():
    return os.readlink("/proc/self/ns/pid")


def record_text(host, process, boot="", token="0123456789abcdef", taken="2026-01-01 00:00:00 UTC", space=None,
                count=1):
    """A lock folder's owner record; space None is this process's PID
    namespace."""
    return (f"romlist folder lock\nhost: {host}\nboot: {boot}\n"
            f"namespace: {pid_namespace() if space is None else space}\nprocess: {process}\ntoken: {token}\n"
            f"count: {count}\ntaken: {taken}\n")


def replace_record(lock, text):
    """Replaces the record as a live run does: written whole, moved over."""
    with open(os.path.join(lock, "owner-new"), "w") as f:
        f.write(text)
    os.rename(os.path.join(lock, "owner-new"), os.path.join(lock, "owner"))


def plant_lock(folder, host, process, boot="", token="0123456789abcdef", taken="2026-01-01 00:00:00 UTC",
               space=None):
    """A lock folder as a run that holds the folder makes it; with host None,
    one without its record."""
    lock = os.path.join(folder, LOCK)
    os.mkdir(lock)
    if host is not None:
        replace_record(lock, record_text(host, process, boot, token, taken, space))
    return lock


def dead_process():
    """The number of a process that has just ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def timed(exe, folder, *arguments, env=None):
    started = time.monotonic()
    result = run_with(exe, folder, *arguments, env=env, timeout=90)
    return result, time.monotonic() - started


def rom_folder(folder, name, long=6, short=4):
    here = os.path.join(folder, name)
    os.mkdir(here)
    entries = {f"Long Rom Name {i:03d} Waiting For Its Short Form (U).smc": f"rom {name} {i}".encode()
               for i in range(long)}
    entries.update({f"short {i}.fig": f"short {i}".encode() for i in range(short)})
    entries["Roms.lst"] = OLD_LIST
    populate(here, entries)
    return here


# The lock folder: waited for, taken over, never taken from a live run.

@case
def a_lock_is_waited_for_or_taken_over_as_its_run_lives(exe, folder):
    host = socket.gethostname()
    holder = subprocess.Popen(["sleep", "60"])
    # Another machine's live run keeps its record up to date.
    stop = threading.Event()

    def keep_up(lock):
        # A new record each time: a touch of its time alone is no sign of
        # life, as a share's other clients may never see it.
        for count in itertools.count(2):
            if stop.wait(1):
                return
            replace_record(lock, record_text("elsewhere", 4242, "other boot", taken="2026-12-21 11:00:00 UTC",
                                             count=count))

    def row(name):
        here = rom_folder(folder, name)
        if name == "dead run of this machine":
            lock = plant_lock(here, host, dead_process(), boot_id())
        elif name == "dead run of this machine, and a run that died taking it over":
            lock = plant_lock(here, host, dead_process(), boot_id())
            os.mkdir(os.path.join(lock, "takeover"))
        elif name == "run of another machine, never kept up":
            lock = plant_lock(here, "elsewhere", 4242, "other boot")
        elif name == "lock folder without a record":
            lock = plant_lock(here, None, None)
        elif name == "live run of this machine":
            lock = plant_lock(here, host, holder.pid, boot_id(), taken="2026-12-21 10:00:00 UTC")
        elif name == "live run of another machine":
            lock = plant_lock(here, "elsewhere", 4242, "other boot", taken="2026-12-21 11:00:00 UTC")
            threading.Thread(target=keep_up, args=(lock,), daemon=True).start()
        else:  # someone else's folder under that name, never kept up
            lock = plant_lock(here, None, None)
            with open(os.path.join(lock, "notes.txt"), "w") as f:
                f.write("not romlist's")
        before = snapshot_all(here)
        dry, dry_time = timed(exe, here, "--dry-run")
        result, seconds = timed(exe, here)
        return name, lock, before, dry, dry_time, result, seconds, here

    rows = ["dead run of this machine", "dead run of this machine, and a run that died taking it over",
            "run of another machine, never kept up", "lock folder without a record",
            "live run of this machine", "live run of another machine", "someone else's folder of that name"]
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(rows)) as pool:
            outcomes = list(pool.map(row, rows))
    finally:
        stop.set()
        holder.kill()
        holder.wait()
    for name, lock, before, dry, dry_time, result, seconds, here in outcomes:
        print(f"{name}: the run took {seconds:.2f} s, the dry run {dry_time:.2f} s")
        expect((dry.returncode, dry.stderr, dry_time < 3), (0, b"", True),
               f"{name}: a dry run takes no lock folder: status, standard error, done at once")
        if name.startswith("dead run") or name in ("run of another machine, never kept up",
                                                   "lock folder without a record"):
            expect_outcome(result, 0, NOTE, b"", name)
            expect(os.path.lexists(lock), False, f"{name}: the lock folder after the run")
            low, high = (0, 3) if name == "dead run of this machine" else (STALE_SECONDS - 1, WAIT_SECONDS)
            expect(low <= seconds < high, True, f"{name}: taken over after {seconds:.2f} s, within [{low}, {high})")
        else:
            holders = {"live run of this machine": f"{host}, process {holder.pid}, at 2026-12-21 10:00:00 UTC",
                       "live run of another machine": "elsewhere, process 4242, at 2026-12-21 11:00:00 UTC"}
            expect_outcome(result, 1, b"", busy_message(holders.get(name, "")), name)
            expect(WAIT_SECONDS - 1 <= seconds < WAIT_SECONDS + 5, True, f"{name}: waited {seconds:.2f} s")
            # The live run's own record is its to change.
            after = snapshot_all(here)
            owner = LOCK_NAME + b"/owner"
            if name == "live run of another machine":
                before[owner], after[owner] = None, None
            expect(after, before, f"{name}: the folder, lock folder and all, untouched")


@case
def a_long_run_keeps_its_lock_up_to_date(exe, folder):
    """A run that lasts longer than a lock takes to go stale (strace holds
    each of its renames a second) keeps its record up to date, so that a
    run of another machine (here a run under another host name, in a UTS
    namespace of its own, whose flock the fault library makes fail, as
    across machines it would not reach) waits for it to end rather than
    take it over."""
    shim = fault_shim()
    require_program("strace", "strace")
    require_program("unshare", "util-linux")
    if subprocess.run(["unshare", "-u", "true"], capture_output=True).returncode != 0:
        raise Skip("cannot give a run a host name of its own (unshare -u)")
    here = rom_folder(folder, "roms", long=STALE_SECONDS + 4)
    first = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=renameat2:delay_enter=1000000",
                              exe], cwd=here, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=harness.NO_LEAK_CHECK_ENVIRONMENT)
    lock = os.path.join(here, LOCK, "owner")
    started = time.monotonic()
    while not os.path.exists(lock) and time.monotonic() - started < 10:
        time.sleep(0.01)
    expect(os.path.exists(lock), True, "the first run's lock folder")
    waiting = time.monotonic()
    second = subprocess.run(["unshare", "-u", "sh", "-c", 'hostname another-machine && exec "$0"', exe], cwd=here,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=90,
                            env=shim_environment(shim, FLOCK_ERROR=errno.ENOLCK))
    waited = time.monotonic() - waiting
    out, err = first.communicate(timeout=90)
    first_took = time.monotonic() - started
    print(f"the first run took {first_took:.1f} s; the second, on another host name, waited {waited:.1f} s")
    expect((first.returncode, out, err), (0, NOTE, b""), "the first run")
    expect((second.returncode, second.stdout, second.stderr), (0, NOTE, b""), "the second run")
    expect(waited > STALE_SECONDS + 1, True, f"the second run waited for the first ({waited:.1f} s)")
    expect(os.path.lexists(os.path.join(here, LOCK)), False, "a lock folder left")


# A second run never waits behind the first one's box.

STAND_IN = """#!/bin/sh
PATH=/bin:/usr/bin
printf '%s\\n' "$@" > "$RECORD.tmp" && mv "$RECORD.tmp" "$RECORD"
sleep "$HOLD"
"""


@case
def a_second_run_does_not_wait_behind_a_box(exe, folder):
    """A first run shows its finishing note, its empty-folder warning or its
    error in a dialog that stays open (a stand-in zenity that sleeps); a
    second run in the same folder meanwhile must not wait for it."""
    hold = 6
    bin_dir = os.path.join(folder, "bin")
    os.mkdir(bin_dir)
    with open(os.path.join(bin_dir, "zenity"), "w") as f:
        f.write(STAND_IN)
    os.chmod(os.path.join(bin_dir, "zenity"), 0o755)
    rows = {
        "the finishing note": ({"a.smc": b"a"}, "--info", (0, NOTE, b"")),
        "the empty-folder warning": ({"notes.txt": b""}, "--warning", (0, b"", WARNING)),
        "an error": ({"a.smc": b"a", "Roms.lst": None}, "--error", (1, b"", CANT_OPEN)),
    }
    for name, (entries, kind, second_outcome) in rows.items():
        here = os.path.join(folder, name)
        os.mkdir(here)
        populate(here, entries)
        record = os.path.join(folder, name + ".record")
        env = {k: v for k, v in QUIET_ENVIRONMENT.items() if k != "XDG_CURRENT_DESKTOP"}
        env.update(PATH=bin_dir, DISPLAY=":77", RECORD=record, HOLD=str(hold))
        first = subprocess.Popen([exe], cwd=here, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env)
        started = time.monotonic()
        while not os.path.exists(record) and time.monotonic() - started < 30:
            time.sleep(0.01)
        expect(os.path.exists(record), True, f"{name}: the first run shows its dialog")
        second, waited = timed(exe, here)
        box_open = first.poll() is None
        first.communicate(timeout=60)
        print(f"{name}: the second run took {waited * 1000:.0f} ms while the first run's dialog stayed open "
              f"{hold} s")
        with open(record) as f:
            expect(f.readline().strip(), kind, f"{name}: the dialog shown")
        expect(box_open, True, f"{name}: the first run's dialog was still open when the second run ended")
        expect((second.returncode, second.stdout, second.stderr), second_outcome, f"{name}: the second run")
        expect(waited < 2, True, f"{name}: the second run took {waited:.2f} s")
        expect(os.path.lexists(os.path.join(here, LOCK)), False, f"{name}: a lock folder left")


# Runs that cannot rely on flock, or on one path, still take turns.

def pairs_with_a_reader(commands, read_path, restore, valid, seconds, rng):
    """Pairs of runs started at once (commands gives each pair's two as
    (argv, cwd, env)), while a reader reads read_path over and over; each
    read must be one of the lists in valid. Returns a Tally."""
    tally = Tally("pairs", "overlapping", "runs failed", "reads", "torn lists", "lists wrong")
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            try:
                with open(read_path, "rb") as f:
                    listed = f.read()
            except FileNotFoundError:
                tally.add("reads without a list")
                continue
            tally.add("reads")
            if listed not in valid:
                tally.add("torn lists")
                tally.fail(f"a reader found {len(listed)} bytes that are no whole list: ...{listed[-80:]!r}")

    thread = threading.Thread(target=reader)
    thread.start()
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline and not tally.failures:
            restore()
            processes = []
            for argv, cwd, env in commands:
                processes.append(subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                  stderr=subprocess.PIPE, env=env))
                time.sleep(rng.uniform(0, 0.003))
            tally.add("overlapping", processes[0].poll() is None)
            for process in processes:
                out, err = process.communicate(timeout=120)
                if (process.returncode, out, err) != (0, NOTE, b""):
                    tally.add("runs failed")
                    failed = True
                    tally.fail(f"a run of a pair: status {process.returncode}, {out!r}, {err[-300:]!r}")
            tally.add("pairs")
            with open(read_path, "rb") as f:
                if f.read() != valid[-1]:
                    tally.add("lists wrong")
                    tally.fail("Roms.lst after a pair is not the folder's list")
    finally:
        stop.set()
        thread.join()
    return tally


def long_and_short(long, short):
    entries = {f"Taking Turns Rom {i:05d} With A Long Name (U).smc": f"long {i}".encode() for i in range(long)}
    entries.update({f"turn {i:05d}.sfc": b"" for i in range(short)})
    return entries


def restorer(here, entries):
    """What puts here back as entries made it between pairs: long names
    back, and the old list moved into place whole, never rewritten where
    the reader reads it."""
    def restore():
        for name in harness.long_names_of(entries):
            path = os.path.join(os.fsencode(here), name)
            if not os.path.lexists(path):
                os.rename(os.path.join(os.fsencode(here), shortened(name)), path)
        staged = os.path.join(here, ".old-list")
        with open(staged, "wb") as f:
            f.write(OLD_LIST)
        os.replace(staged, os.path.join(here, "Roms.lst"))
    return restore


def whole_list_of(exe, here, restore):
    """The list a run writes in here once restored."""
    restore()
    expect_outcome(run_with(exe, here), 0, NOTE, b"", "a run alone")
    listed = read(os.path.join(here, "Roms.lst"))
    expect(listed, expected_list(here), "the list of a run alone")
    return listed


@case
def runs_take_turns_when_flock_fails(exe, folder):
    shim = fault_shim()
    rng = random.Random(seed())
    here = os.path.join(folder, "roms")
    os.mkdir(here)
    entries = long_and_short(20, 20000)
    populate(here, entries)
    before = snapshot(here)
    restore = restorer(here, entries)
    new = whole_list_of(exe, here, restore)
    log = os.path.join(folder, "flock.log")
    env = shim_environment(shim, FLOCK_ERROR=errno.ENOLCK, FLOCK_LOG=log)
    tally = pairs_with_a_reader([([exe], here, env)] * 2, os.path.join(here, "Roms.lst"), restore, [OLD_LIST, new],
                                float(option("--seconds", 10)), rng)
    tally.report(f"pairs of runs at once on {len(entries)} ROMs, every flock failing with ENOLCK")
    expect(os.path.exists(log) and os.path.getsize(log) > 0, False, "a run took a flock: the lock folder is the one lock")
    expect(tally.counts["pairs"] >= 5 and tally.counts["overlapping"] > 0, True, "pairs that overlapped ran")
    restore()
    expect_kept(before, here)


@case
@with_private_mounts
def two_paths_to_one_folder_take_turns(exe, folder):
    require_program("bindfs", "bindfs")
    if not os.path.exists("/dev/fuse"):
        raise Skip("there is no /dev/fuse: FUSE is not available here")
    rng = random.Random(seed())
    here, view = os.path.join(folder, "roms"), os.path.join(folder, "view")
    os.mkdir(here)
    os.mkdir(view)
    entries = long_and_short(20, 3000)
    populate(here, entries)
    before = snapshot(here)
    arrange(["bindfs", here, view], "cannot mount a bindfs view")
    try:
        restore = restorer(here, entries)
        new = whole_list_of(exe, here, restore)
        tally = pairs_with_a_reader([([exe], here, QUIET_ENVIRONMENT), ([exe], view, QUIET_ENVIRONMENT)],
                                    os.path.join(here, "Roms.lst"), restore, [OLD_LIST, new],
                                    float(option("--seconds", 10)), rng)
    finally:
        subprocess.run(["umount", view])
    tally.report(f"pairs of runs at once on {len(entries)} ROMs, one by the folder's path, one by a bindfs view")
    expect(tally.counts["pairs"] >= 5 and tally.counts["overlapping"] > 0, True, "pairs that overlapped ran")
    restore()
    expect_kept(before, here)


# Two clients of one SMB share.

SMB_CONF = """[global]
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = 445
  private dir = {d}/private
  lock directory = {d}/lock
  state directory = {d}/state
  cache directory = {d}/cache
  pid directory = {d}/pid
  ncalrpc dir = {d}/ncalrpc
  log file = {d}/smbd.log
  map to guest = Bad User
  guest account = root
  disable netbios = yes
  server role = standalone server
  passdb backend = tdbsam:{d}/private/passdb.tdb
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
[roms]
  path = {d}/share
  read only = no
  guest ok = yes
  force user = root
"""


def in_private_network(exe, name):
    """Runs case name again in a mount and network namespace of its own,
    whose loopback only its own smbd listens on; True outside, once done."""
    if "--inside" in sys.argv:
        return False
    if os.geteuid() != 0:
        raise Skip("the SMB case runs smbd and mounts FUSE clients, which needs root")
    require_program("unshare", "util-linux")
    require_program("ip", "iproute2")
    probe = subprocess.run(["unshare", "-m", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        raise Skip("cannot make a private mount and network namespace: " + probe.stderr.decode().strip())
    result = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", sys.executable,
                             os.path.abspath(sys.argv[0]), exe, name, *sys.argv[3:], "--inside"])
    if result.returncode == harness.SKIPPED:
        raise Skip("skipped inside the private namespaces")
    if result.returncode != 0:
        raise AssertionError(f"the case failed inside its private namespaces ({result.returncode})")
    return True


@contextlib.contextmanager
def smb_share(folder, fill):
    """smbd on this namespace's 127.0.0.1 serving folder/smb/share, filled
    by fill(share) before any client sees it, and two smbnetfs clients of
    it; yields the share's path and the two clients' paths to it."""
    require_program("smbd", "samba")
    require_program("smbnetfs", "smbnetfs")
    if not os.path.exists("/dev/fuse"):
        raise Skip("there is no /dev/fuse: FUSE is not available here")
    arrange(["ip", "link", "set", "lo", "up"], "cannot bring the private loopback up")
    d = os.path.join(folder, "smb")
    for sub in ("private", "lock", "state", "cache", "pid", "ncalrpc", "share", "home/.smb"):
        os.makedirs(os.path.join(d, sub))
    with open(os.path.join(d, "smb.conf"), "w") as f:
        f.write(SMB_CONF.format(d=d))
    with open(os.path.join(d, "home/.smb/smb.conf"), "w") as f:
        f.write("[global]\n  client min protocol = SMB2\n")
    open(os.path.join(d, "home/.smb/smbnetfs.conf"), "w").close()
    fill(os.path.join(d, "share"))
    # In a session of its own: smbd ends its whole process group as it stops.
    server = subprocess.Popen(["smbd", "-s", os.path.join(d, "smb.conf"), "--foreground", "--no-process-group"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    mounts = []
    try:
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", 445)) == 0:
                    break
            time.sleep(0.1)
        else:
            raise Skip("smbd did not start listening on 127.0.0.1:445")
        env = dict(os.environ, HOME=os.path.join(d, "home"))
        for client in ("one", "two"):
            point = os.path.join(d, client)
            os.mkdir(point)
            # The daemon outlives the command: its output goes to a file, as
            # a pipe would stay open as long as it runs.
            with open(os.path.join(d, client + ".log"), "w+") as log:
                if subprocess.run(["smbnetfs", point], stdout=log, stderr=log, env=env).returncode != 0:
                    log.seek(0)
                    raise Skip(f"cannot mount an smbnetfs client: {log.read().strip()}")
            mounts.append(point)
        paths = [os.path.join(point, "127.0.0.1", "roms") for point in mounts]
        for path in paths:
            started = time.monotonic()
            while not os.path.isdir(path) and time.monotonic() - started < 20:
                time.sleep(0.2)
            if not os.path.isdir(path):
                raise Skip(f"the smbnetfs client does not show the share at {path}")
        yield os.path.join(d, "share"), paths
    finally:
        for point in mounts:
            subprocess.run(["umount", point], capture_output=True)
        server.terminate()
        server.wait(timeout=30)


def hashes(folder):
    """Every file under folder (bar the list and the lock folder) by the
    hash of its contents."""
    found = {}
    for key, value in snapshot(folder).items():
        if value[0] == "file" and key != b"Roms.lst" and not harness.is_lock(key):
            found[hashlib.sha256(value[1]).hexdigest()] = key
    return found


@case
def two_clients_of_one_share_lose_no_rom(exe, folder):
    if in_private_network(exe, "two_clients_of_one_share_lose_no_rom"):
        return
    rng = random.Random(seed())
    seconds = float(option("--seconds", 25))
    trials = int(option("--trials", 60))
    tally = Tally("trials", "runs", "runs failed", "ROMs", "ROMs lost", "ROMs shortened", "lists wrong")

    def fill(share):
        # Twenty long names a trial, pairs of which shorten to one name; every
        # one holds bytes of its own.
        for trial in range(trials):
            here = os.path.join(share, f"trial {trial}")
            os.mkdir(here)
            populate(here, {f"Shared Rom {i // 2:02d} Racing For A Short Name {i % 2}.smc":
                            f"{trial} {i} ".encode() + rng.randbytes(32) for i in range(20)})

    def start_in(client, name):
        # The client's own EIO can meet the test too, as it enters the
        # folder to start the run: it passes in a moment.
        for attempt in range(20):
            try:
                return subprocess.Popen([exe], cwd=os.path.join(client, name), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=QUIET_ENVIRONMENT)
            except OSError as error:
                if error.errno != errno.EIO or attempt == 19:
                    raise
                time.sleep(0.5)

    with smb_share(folder, fill) as (share, (one, two)):
        deadline = time.monotonic() + seconds
        for trial in range(trials):
            if time.monotonic() > deadline:
                break
            name = f"trial {trial}"
            before = hashes(os.path.join(share, name))
            processes = [start_in(client, name) for client in (one, two)]
            failed = False
            for process in processes:
                out, err = process.communicate(timeout=120)
                tally.add("runs")
                if process.returncode != 0:
                    # smbnetfs answers EIO now and then, for a moment, to
                    # any call: a run that meets it fails, and says so.
                    tally.add("runs failed")
                    failed = True
                    print(f"{name}: a run failed: {process.returncode}, {out!r}, {err!r}")
                    if process.returncode != 1 or not err.startswith(b"romlist: ") or b"Input/output error" not in err:
                        tally.fail(f"{name}: a run failed other than by the client's I/O error: {err!r}")
            after = hashes(os.path.join(share, name))
            lost = [before[h] for h in before if h not in after]
            tally.add("ROMs", len(before))
            tally.add("ROMs lost", len(lost))
            if lost:
                tally.fail(f"{name}: ROMs lost: {lost!r}")
            tally.add("ROMs shortened", sum(len(key) <= 31 for key in after.values()))
            if os.path.lexists(os.path.join(share, name, LOCK)):
                tally.fail(f"{name}: the lock folder is left")
            try:
                listed = read(os.path.join(share, name, "Roms.lst"))
            except FileNotFoundError:
                listed = None
            # A run that failed part-way may have renamed after the other
            # run's list: only a trial whose runs both ended well has a
            # list to judge.
            if not failed and listed != expected_list(os.path.join(share, name)):
                tally.add("lists wrong")
            tally.add("trials")
    tally.report("pairs of runs at once, one on each of two smbnetfs clients of one share, 20 long names each")
    expect(tally.counts["trials"] >= 5, True, "at least five trials ran")
    expect(tally.counts["runs failed"] * 10 <= tally.counts["runs"], True, "runs failed, at most one in ten")
    expect(tally.counts["lists wrong"], 0, "lists that are not their folder's")


# Claims on file systems without a no-replace rename.

def phantoms(here, before):
    """Entries now in here that hold nothing and come from nothing before:
    claims left behind."""
    after = snapshot_all(here)
    _, strays = whereabouts(before, after)
    return [key for key in strays if key != b"Roms.lst" and after[key] in (("file", b""), ("dir",))]


@case
@with_private_mounts
def a_killed_claim_leaves_no_phantom(exe, folder):
    """Where the kernel has no no-replace rename (strace makes renameat2
    answer EINVAL, as FUSE exFAT and FAT do), a run killed between claiming
    a short name and renaming the ROM over it; then a plain run, or an undo,
    must remove the claim and shorten the ROM as usual."""
    require_program("strace", "strace")
    rng = random.Random(seed())
    tally = Tally("kills", "claims left by the kill", "phantoms after the next run", "ROMs lost")
    mounts = {"exFAT": exfat_mount, "FAT": fat_mount}
    skipped = []
    for kind, mounter in mounts.items():
        work = os.path.join(folder, kind)
        os.mkdir(work)
        try:
            with mounter(work) as root:
                for trial in range(int(option("--trials", 8))):
                    here = os.path.join(root, f"t{trial}")
                    os.mkdir(here)
                    longs = [f"Killed Claim Rom {trial}{i} With A Long Name.smc" for i in range(4)]
                    populate(here, {n: f"{kind} {n}".encode() for n in longs} | {"Roms.lst": OLD_LIST})
                    # Copied onto the card with their time kept: fusefat gives a
                    # ROM renamed over its claim the claim's time, now.
                    for n in longs:
                        os.utime(os.path.join(here, n), (1_600_000_000, 1_600_000_000))
                    before = snapshot_all(here)
                    # Killed at the rename over the k-th claim: the claim is made.
                    k = rng.randint(1, len(longs))
                    killed = subprocess.run(
                        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=renameat2:error=EINVAL",
                         "-e", f"inject=rename:signal=KILL:when={k}", exe], cwd=here, stdin=subprocess.DEVNULL,
                        capture_output=True, env=harness.NO_LEAK_CHECK_ENVIRONMENT, timeout=60)
                    expect(killed.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL), True,
                           f"{kind} trial {trial}: the run was killed ({killed.returncode})")
                    tally.add("kills")
                    tally.add("claims left by the kill", len(phantoms(here, before)))
                    undo = trial % 4 == 3
                    result = run_with(exe, here, *(["--undo"] if undo else []))
                    if undo:
                        # Killed at its first rename, the run renamed nothing
                        # and left nothing to undo; the undo still took the
                        # claim away as it took the folder over.
                        expect((result.returncode, result.stderr.startswith(b"romlist: nothing to undo in ")),
                               (1, True) if k == 1 else (0, False),
                               f"{kind} trial {trial}: the undo ({result.stderr!r})")
                        result = run_with(exe, here)
                    expect_outcome(result, 0, NOTE, b"", f"{kind} trial {trial}: the run after the kill")
                    left = phantoms(here, before)
                    tally.add("phantoms after the next run", len(left))
                    if left:
                        tally.fail(f"{kind} trial {trial}: phantom claims {left!r}")
                    lost, _ = whereabouts(before, snapshot_all(here))
                    tally.add("ROMs lost", len(lost))
                    expect_kept(before, here)
                    expect(sorted(os.listdir(here)), sorted([shortened(n.encode()).decode() for n in longs]
                                                            + ["Roms.lst"]), f"{kind} trial {trial}: every ROM "
                           "shortened")
                    expect(read(os.path.join(here, "Roms.lst")), expected_list(here), f"{kind} trial {trial}: list")
        except Skip as reason:
            skipped.append(f"{kind}: {reason}")
    if len(skipped) == len(mounts):
        raise Skip("; ".join(skipped))
    tally.report("runs killed between a claim and its rename, then a plain run (every fourth an undo first)")
    expect(tally.counts["claims left by the kill"] >= tally.counts["kills"], True, "each kill left its claim")
    if skipped:
        print("not tried: " + "; ".join(skipped))


@case
@with_private_mounts
def untrusted_exclusive_creates_rename_nothing(exe, folder):
    """A file system that lets an exclusive create open a file that exists
    (here the fault library drops O_EXCL, on FUSE exFAT): no claim can be
    trusted, so every long name is kept, with a warning, and nothing is
    lost."""
    shim = fault_shim()
    with exfat_mount(folder) as root:
        longs = [f"Untrusted Claim Rom {i} With A Long Name.smc" for i in range(3)]
        entries = {n: n.encode() for n in longs}
        entries[shortened(longs[0].encode()).decode()] = b"another program's file"
        entries["Roms.lst"] = OLD_LIST
        populate(root, entries)
        before = snapshot_all(root)
        # Verbose, so that each warning is told, not only their count.
        result = run_with(exe, root, "--verbose", env=shim_environment(shim, NO_EXCL=1))
        warned = sorted(line for line in result.stderr.decode().splitlines())
        short = {n: shortened(n.encode()).decode() for n in longs}
        expect(warned, sorted([f"romlist: '{n}' keeps its name: this folder's file system has no rename that is "
                               f"sure not to replace '{short[n]}'" for n in longs[1:]] +
                              [f"romlist: '{longs[0]}' keeps its name: '{short[longs[0]]}' is taken"]), "the warnings")
        expect(result.returncode, 0, "exit status")
        after = snapshot_all(root)
        expect({k: v for k, v in after.items() if k != b"Roms.lst"},
               {k: v for k, v in before.items() if k != b"Roms.lst"}, "the folder but for its list")


@case
@with_private_mounts
def exclusive_creates_are_judged_on_each_file_system(exe, folder):
    """One run over two exFAT cards, on the second of which exclusive
    creates cannot be trusted (the fault library drops O_EXCL there alone):
    the first card's names are claimed and shortened, and what was found
    there is not taken for the second, whose long names are all kept."""
    shim = fault_shim()
    cards = [os.path.join(folder, name) for name in ("first", "second")]
    for card in cards:
        os.mkdir(card)
    with exfat_mount(cards[0]) as first, exfat_mount(cards[1]) as second:
        longs = [f"Card Claim Rom {i} With A Long Enough Name.smc" for i in range(3)]
        for root in (first, second):
            populate(root, {n: n.encode() for n in longs})
        before = snapshot_all(second)
        result = run_with(exe, folder, "--verbose", first, second, env=shim_environment(shim, NO_EXCL_IN=second))
        expect(result.returncode, 0, f"exit status: {result.stderr!r}")
        expect(sorted(os.listdir(first)), sorted([shortened(n.encode()).decode() for n in longs] + ["Roms.lst"]),
               "the first card, whose claims hold")
        expect({k: v for k, v in snapshot_all(second).items() if k != b"Roms.lst"}, before,
               f"the second card but for its list: {result.stderr!r}")
        expect(result.stderr.count(b"has no rename that is sure not to replace"), len(longs),
               f"the second card's warnings: {result.stderr!r}")
        # A claim's create that opens a file another program has just
        # written shows that no claim can be trusted: the racer's file stays
        # whole, and no later name of the run is claimed, on either card.
        for root in (first, second):
            shutil.rmtree(root + "/.romlist-lock", ignore_errors=True)
            for name in os.listdir(root):
                os.remove(os.path.join(root, name))
            populate(root, {n: n.encode() for n in longs})
        result = run_with(exe, folder, first, second, env=shim_environment(shim, CLAIM_FILLED=1))
        expect(result.returncode, 0, f"the status: {result.stderr!r}")
        shorts = {shortened(n.encode()).decode() for n in longs}
        raced = [n for n in os.listdir(first) if n not in longs and n != "Roms.lst"]
        expect([(n in shorts, read(os.path.join(first, n))) for n in raced], [(True, b"racer")],
               "the racer's file, whole")
        for root in (first, second):
            expect(sorted(n for n in os.listdir(root) if n in longs), sorted(longs),
                   f"{root}: the long names, after a claim opened another program's file")


# The dry run's work on exFAT grows with the folder, not its square.

def directory_reads(exe, here):
    """How many times a dry run in here reads from the folder's listing
    (getdents64 calls, which strace counts), and how long it took."""
    summary = os.path.join(os.path.dirname(here), "summary")
    started = time.monotonic()
    result = subprocess.run(["strace", "-f", "-qq", "-c", "-e", "trace=getdents64", "-o", summary, exe, "--dry-run"],
                            cwd=here, stdin=subprocess.DEVNULL, capture_output=True,
                            env=harness.NO_LEAK_CHECK_ENVIRONMENT, timeout=300)
    seconds = time.monotonic() - started
    expect((result.returncode, result.stderr), (0, b""), "the dry run")
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "getdents64":
                return int(fields[3]), seconds
    return 0, seconds


@case
@with_private_mounts
def the_dry_run_stays_linear_on_exfat(exe, folder):
    """The reads of the folder's listing, counted, so that a loaded machine
    cannot blur them: four times the names must take about four times the
    reads, where a probe per planned rename would take sixteen."""
    require_program("strace", "strace")
    reads, times = {}, {}
    with exfat_mount(folder, size=64 << 20) as root:
        for count in (1000, 4000):
            here = os.path.join(root, str(count))
            os.mkdir(here)
            populate(here, {f"Linear Dry Run Rom {i:05d} With A Long Name (U).smc": b"" for i in range(count)})
            reads[count], times[count] = directory_reads(exe, here)
    print(f"dry runs on FUSE exFAT: {reads[1000]} reads of the listing in {times[1000]:.2f} s at 1,000 long names, "
          f"{reads[4000]} in {times[4000]:.2f} s at 4,000")
    expect(reads[1000] > 0 and reads[4000] <= 5 * reads[1000], True,
           "reads of the listing at 4,000 names against 1,000")


@case
@with_private_mounts
def a_claim_that_cannot_be_made_falls_back_as_mv_does(exe, folder):
    """Where the exclusive create of a claim fails for another reason than
    the name existing (fusefat, after a rename over an empty file, fails
    later creates with ENOENT; here the fault library fails every claim so,
    on FUSE exFAT), the entry is renamed as mv -n renames it, under the
    lock: every long name shortened, a name that is taken kept, nothing
    lost."""
    shim = fault_shim()
    with exfat_mount(folder) as root:
        longs = [f"Unclaimable Rom {i} With A Name Too Long.smc" for i in range(4)]
        entries = {n: n.encode() for n in longs}
        taken = shortened(longs[0].encode()).decode()
        entries[taken] = b"another program's file"
        entries["Roms.lst"] = OLD_LIST
        populate(root, entries)
        before = snapshot(root)
        result = run_with(exe, root, env=shim_environment(shim, CLAIM_ERROR=errno.ENOENT))
        expect(result.returncode, 0, f"exit status ({result.stderr!r})")
        expect_kept(before, root)
        names = set(os.listdir(root))
        expect(sorted(names), sorted([longs[0], taken, "Roms.lst"] + [shortened(n.encode()).decode() for n in longs[1:]]),
               "the long names shortened but the one whose short name is taken")
        expect(read(os.path.join(root, taken)), b"another program's file", "the taken name's file")


@case
def a_list_held_open_on_another_client_is_rewritten_in_place(exe, folder):
    """A reader on the other smbnetfs client holds Roms.lst open, which keeps
    the share from replacing it: the run rewrites it in place, as where a
    sticky folder refuses the replacement, and its renames get their list."""
    if in_private_network(exe, "a_list_held_open_on_another_client_is_rewritten_in_place"):
        return

    def fill(share):
        here = os.path.join(share, "held")
        os.mkdir(here)
        populate(here, dict({f"Held Rom {i} With A Name Too Long For The Card.smc": f"{i}".encode()
                             for i in range(5)}, **{"Roms.lst": OLD_LIST}))

    with smb_share(folder, fill) as (share, (one, two)):
        reader = open(os.path.join(two, "held", "Roms.lst"), "rb")
        try:
            result = run_with(exe, os.path.join(one, "held"))
        finally:
            reader.close()
        here = os.path.join(share, "held")
        expect_outcome(result, 0, NOTE, b"", "the run while a reader on the other client holds Roms.lst")
        expect(read(os.path.join(here, "Roms.lst")), expected_list(here), "the list, with the short names")

# The lock's one mechanism under attack: a stopped holder, a run in
# another PID namespace, links and leftovers at the lock's name.

def slowed(exe, here, delay_us, *, extra=()):
    """A run of romlist in here under strace, each of its no-replace renames
    held delay_us at its entry."""
    return subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             f"inject=renameat2:delay_enter={delay_us}", *extra, exe], cwd=here,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=harness.NO_LEAK_CHECK_ENVIRONMENT)


def wait_for(path, seconds=20):
    started = time.monotonic()
    while not os.path.lexists(path):
        if time.monotonic() - started > seconds:
            raise AssertionError(f"{path} never appeared")
        time.sleep(0.01)


def contents_of(here):
    """Every file's contents in here, bar the list and the lock folder, as a
    sorted list: what a ROM lost or written twice would change."""
    return sorted(hashlib.sha256(value[1]).hexdigest() for key, value in harness.snapshot(here).items()
                  if value[0] == "file" and key != b"Roms.lst" and not harness.is_lock(key))


def in_own_pid_namespace():
    require_program("unshare", "util-linux")
    if subprocess.run(["unshare", "-p", "-f", "true"], capture_output=True).returncode != 0:
        raise Skip("cannot start a run in a PID namespace of its own (unshare -p)")
    return ["unshare", "-p", "-f"]


@case
def a_stopped_holder_loses_its_lock_and_stops(exe, folder):
    """A run stopped (as a laptop asleep) while another takes its lock over
    changes nothing more once it goes on: it says who took the lock, ends
    with status 1, and leaves the other run's lock folder alone. Two ways
    the lock goes: the test puts another run's record in place while the
    run is stopped past the check's margin (so the run's release must not
    remove it); and a real run, in a PID namespace of its own (as in a
    container, where the holder's process number says nothing), that finds
    the record unchanged for the stale time and takes over."""
    require_program("strace", "strace")
    unshare = in_own_pid_namespace()
    trials = int(option("--trials", "1"))
    tally = Tally("trials", "ROMs lost", "stopped runs that stopped")
    for trial in range(trials):
        for kind in ("record replaced", "taken over from a container"):
            here = rom_folder(folder, f"{kind} {trial}", long=40)
            before = contents_of(here)
            first = slowed(exe, here, 100000)
            lock = os.path.join(here, LOCK)
            wait_for(os.path.join(lock, "owner"))
            time.sleep(0.3)
            first.send_signal(signal.SIGSTOP)
            if kind == "record replaced":
                # Another run's record stands in a lock folder only once that
                # run has taken the lock over, which it cannot while this
                # run's refresh has its record moved aside: the record is put
                # in place only where the refresh is not half done. (Under
                # strace the run stops at its next system call.)
                time.sleep(0.1)
                while set(os.listdir(lock)) & {"owner-old", "owner-new"}:
                    first.send_signal(signal.SIGCONT)
                    time.sleep(0.01)
                    first.send_signal(signal.SIGSTOP)
                    time.sleep(0.1)
                time.sleep(6)
                replace_record(lock, record_text("elsewhere", 4242, "other boot", token="feedfacefeedface",
                                                 taken="2026-12-21 12:00:00 UTC"))
                second = None
            else:
                second = subprocess.run(unshare + [exe], cwd=here, stdin=subprocess.DEVNULL, capture_output=True,
                                        env=harness.NO_LEAK_CHECK_ENVIRONMENT, timeout=90)
            first.send_signal(signal.SIGCONT)
            out, err = first.communicate(timeout=90)
            tally.add("trials")
            lost = len(before) - len(set(before) & set(contents_of(here)))
            tally.add("ROMs lost", lost)
            expect(contents_of(here), before, f"{kind}: every ROM's contents, once each")
            taker = ("elsewhere, process 4242, at 2026-12-21 12:00:00 UTC" if second is None else "another run")
            expect((first.returncode, out), (1, b""), f"{kind}: the stopped run's status and output")
            expect(re.fullmatch(rb"romlist: the lock of '[^\n]*' was taken over by " + re.escape(taker.encode()) +
                                rb"; stopped after \d+ renames?, all journalled\n", err) is not None, True,
                   f"{kind}: the stopped run says so: {err!r}")
            tally.add("stopped runs that stopped")
            if second is None:
                with open(os.path.join(lock, "owner")) as f:
                    expect("feedfacefeedface" in f.read(), True, f"{kind}: the other run's record stays")
                shutil.rmtree(lock)
            else:
                expect_outcome(second, 0, NOTE, b"", f"{kind}: the run that took the lock over")
                expect(os.path.lexists(lock), False, f"{kind}: a lock folder left")
            final = subprocess.run([exe], cwd=here, stdin=subprocess.DEVNULL, capture_output=True,
                                   env=harness.NO_LEAK_CHECK_ENVIRONMENT, timeout=60)
            expect_outcome(final, 0, NOTE, b"", f"{kind}: a plain run after")
            expect(read(os.path.join(here, "Roms.lst")), harness.expected_list(here), f"{kind}: the list")
    tally.report("stopped holders")


@case
def a_live_holder_is_waited_for_from_another_pid_namespace(exe, folder):
    """A run slowed past the stale time keeps its lock: a run in another PID
    namespace of the same machine and boot waits for it to end, then finds
    nothing left to shorten; no ROM is lost."""
    require_program("strace", "strace")
    unshare = in_own_pid_namespace()
    here = rom_folder(folder, "roms", long=STALE_SECONDS + 4)
    before = contents_of(here)
    first = slowed(exe, here, 1000000)
    wait_for(os.path.join(here, LOCK, "owner"))
    started = time.monotonic()
    second = subprocess.run(unshare + [exe], cwd=here, stdin=subprocess.DEVNULL, capture_output=True,
                            env=harness.NO_LEAK_CHECK_ENVIRONMENT, timeout=90)
    seconds = time.monotonic() - started
    out, err = first.communicate(timeout=90)
    print(f"the waiting run took {seconds:.2f} s")
    expect((first.returncode, out, err), (0, NOTE, b""), "the slowed run")
    expect_outcome(second, 0, NOTE, b"", "the run that waited")
    expect(seconds > STALE_SECONDS, True, "the waiting run outlived the stale time, waiting")
    expect(contents_of(here), before, "every ROM's contents, once each")
    expect(os.path.lexists(os.path.join(here, LOCK)), False, "a lock folder left")


@case
def a_live_process_of_another_user_keeps_its_lock(exe, folder):
    """A record of this machine naming a live process that this user may not
    signal (kill gives EPERM) is a live run's: waited for, not taken over."""
    user, uid = harness.ordinary_user()
    if not user:
        raise Skip("needs root, to run romlist as another user than the holder's")
    copy = harness.executable_for(exe, folder)
    holder = subprocess.Popen(["sleep", "60"])
    try:
        here = rom_folder(folder, "roms")
        lock = plant_lock(here, socket.gethostname(), holder.pid, boot_id())
        for path in [here, lock] + [os.path.join(here, n) for n in os.listdir(here)]:
            harness.give(path, uid)
        before = snapshot_all(here)
        waiter = subprocess.Popen([copy], cwd=here, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=harness.NO_LEAK_CHECK_ENVIRONMENT, **user)
        time.sleep(2)
        ended = waiter.poll()
        waiter.kill()
        waiter.communicate()
        expect(ended, None, "the run still waits after 2 s")
        expect(snapshot_all(here), before, "the folder, lock folder and all, untouched")
    finally:
        holder.kill()
        holder.wait()


@case
def a_takeover_checks_the_record_it_moved(exe, folder):
    """A run that found a lock stale and makes its takeover folder moves the
    record into it and goes on only while that is the record it found
    stale: a lock kept up meanwhile (strace holds the move three seconds,
    while the test puts a new record in place) is put back and waited for."""
    require_program("strace", "strace")
    here = rom_folder(folder, "roms")
    lock = plant_lock(here, "elsewhere", 4242, "other boot")
    waiter = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                               "inject=renameat:delay_enter=3000000:when=1", exe], cwd=here,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=harness.NO_LEAK_CHECK_ENVIRONMENT)
    try:
        wait_for(os.path.join(lock, "takeover"), STALE_SECONDS + 10)
        fresh = record_text("elsewhere", 4343, "other boot", token="0badc0de0badc0de", count=7)
        replace_record(lock, fresh)
        started = time.monotonic()
        while os.path.lexists(os.path.join(lock, "takeover")) and time.monotonic() - started < 10:
            time.sleep(0.05)
        time.sleep(0.5)
        expect(waiter.poll(), None, "the run still waits")
        expect(sorted(os.listdir(lock)), ["owner"], "the lock folder holds the record alone")
        expect(read(os.path.join(lock, "owner")), fresh.encode(), "the new record is back in place")
    finally:
        waiter.kill()
        waiter.communicate()


@case
def a_dead_runs_claims_go_only_while_still_empty_and_unused(exe, folder):
    """Taking over a dead run's lock removes the claims it recorded only
    where its entry is still under the old name (never renamed over the
    claim) and the claim is still the empty file made then: an empty ROM
    renamed over its claim stays, and so does a claim another program has
    written to since."""
    here = rom_folder(folder, "roms", long=0)
    lock = plant_lock(here, socket.gethostname(), dead_process(), boot_id())
    populate(here, {"Renamed over (U).smc": b"", "Leftover claim.smc": b"", "Written since.smc": b"theirs",
                    "Still Long Name Of The Leftover Claim (U).smc": b"rom",
                    "Still Long Name Of The Written Claim (U).smc": b"rom2"})
    claims = [("Gone Long Name Renamed Over Its Claim (U).smc", "Renamed over (U).smc"),
              ("Still Long Name Of The Leftover Claim (U).smc", "Leftover claim.smc"),
              ("Still Long Name Of The Written Claim (U).smc", "Written since.smc")]
    with open(os.path.join(lock, "claims"), "wb") as f:
        for existing, claimed in claims:
            f.write(existing.encode() + b"\0" + claimed.encode() + b"\0")
    result = run_with(exe, here)
    expect(result.returncode, 0, f"the run: {result.stderr!r}")
    names = set(os.listdir(here))
    expect("Renamed over (U).smc" in names, True, "the empty ROM renamed over its claim stays")
    expect("Leftover claim.smc" in names, False, "the empty claim left by the dead run goes")
    expect(read(os.path.join(here, "Written since.smc")), b"theirs", "the claim written to since stays")
    expect(os.path.lexists(lock), False, "the lock folder after the run")


@case
def what_is_no_folder_at_the_locks_name_is_refused(exe, folder):
    """A link (to a folder of files, or dangling), a file or a FIFO at the
    lock folder's name is refused at once, by a run that has something to
    change, and nothing it leads to is read or removed; a run that changes
    nothing needs no lock and ends as usual."""
    rows = ["link to a folder", "dangling link", "file", "fifo"]
    for name in rows:
        for changing in (True, False):
            here = rom_folder(folder, f"{name} {changing}", long=3 if changing else 0)
            if not changing:
                assert run_with(exe, here).returncode == 0
            elsewhere = here + " elsewhere"
            os.mkdir(elsewhere)
            populate(elsewhere, {"owner": b"romlist folder lock\nmine", "claims": b"x\0y\0", "keep.txt": b"k"})
            at = os.path.join(here, LOCK)
            kinds = {"link to a folder": "a symbolic link", "dangling link": "a symbolic link", "file": "a file",
                     "fifo": "a FIFO"}
            if name == "link to a folder":
                os.symlink(elsewhere, at)
            elif name == "dangling link":
                os.symlink(os.path.join(elsewhere, "nothing"), at)
            elif name == "file":
                with open(at, "w") as f:
                    f.write("romlist folder lock\n")
            else:
                os.mkfifo(at)
            before, outside = snapshot_all(here), snapshot_all(elsewhere)
            result, seconds = timed(exe, here)
            what = f"{name}, {'a run with renames to make' if changing else 'a run that changes nothing'}"
            if changing:
                expect_outcome(result, 1, b"", (f"romlist: '{LOCK}' is {kinds[name]}, not romlist's lock folder; "
                                                "nothing was changed: move it away and run again\n").encode(), what)
                expect(snapshot_all(here), before, f"{what}: the folder untouched")
            else:
                expect_outcome(result, 0, NOTE, b"", what)
            expect(seconds < 3, True, f"{what}: done at once ({seconds:.2f} s)")
            expect(snapshot_all(elsewhere), outside, f"{what}: the folder it leads to untouched")


@case
def a_run_that_changes_nothing_touches_nothing(exe, folder):
    """A run in a folder whose names are short and whose list is already
    right writes nothing: the folder's mtime, ctime and entries stay as they
    were, and it starts no thread (strace counts no clone). So does one
    whose only long name keeps it, its short name taken, which it names."""
    require_program("strace", "strace")
    for kept in (False, True):
        here = rom_folder(folder, f"roms-{kept}", long=0, short=20)
        if kept:
            populate(here, {"A Long Name Whose Short Form Is Already Taken.smc": b"long",
                            "A Long Name Whose Short For.smc": b"short"})
        touches_nothing(exe, folder, here)


def touches_nothing(exe, folder, here):
    """A second run in here writes nothing, starts nothing, and names each
    long name it keeps."""
    assert run_with(exe, here).returncode == 0
    time.sleep(0.05)
    info = os.stat(here)
    entries = sorted((e.name, e.inode()) for e in os.scandir(here))
    log = os.path.join(folder, "strace.log")
    result = subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=clone,clone3,fork,vfork", exe], cwd=here,
                            stdin=subprocess.DEVNULL, capture_output=True, env=harness.NO_LEAK_CHECK_ENVIRONMENT,
                            timeout=60)
    expect_outcome(result, 0, NOTE, kept_warnings(here), "the run")
    after = os.stat(here)
    expect((after.st_mtime_ns, after.st_ctime_ns), (info.st_mtime_ns, info.st_ctime_ns),
           "the folder's mtime and ctime")
    expect(sorted((e.name, e.inode()) for e in os.scandir(here)), entries, "the folder's entries and inodes")
    with open(log) as f:
        clones = [line for line in f if "clone" in line or "fork" in line]
    expect(clones, [], "threads or processes started")


if __name__ == "__main__":
    sys.exit(main())
