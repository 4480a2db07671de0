#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""romlist under faults, hostile names, a changing folder and a randomized
soak, on real file systems. Folders too random to spell out are checked
against the model of the list in harness.py.

Usage: faults.py --list | faults.py ROMLIST CASE [OPTION]...
  soak options: --seconds S (default 15), --folders N (overrides --seconds),
                --seed N (default: from the clock; always printed)
"""
import collections
import os
import random
import shutil
import subprocess
import sys
import threading
import time

import harness
from harness import (LONG_FOLDER, NOTE, ON_WINDOWS, Skip, case, escaped, expect, expect_run, expected_list, breaks_line,
                     in_private_mount, is_rom, list_line, main, populate, posix_only, read, run, shortened, snapshot,
                     sort_key)


def mount(*arguments):
    result = subprocess.run(["mount", *arguments], capture_output=True, text=True)
    if result.returncode != 0:
        raise Skip(f"mount {' '.join(arguments)}: {result.stderr.strip()}")


@case
def read_only_folder_changes_nothing(exe, folder):
    if in_private_mount(exe, "read_only_folder_changes_nothing"):
        return
    populate(folder, LONG_FOLDER)
    before = snapshot(folder)
    mount("--bind", folder, folder)
    try:
        mount("-o", "remount,bind,ro", folder)
        expect_run(run(exe, folder), 1, b"", b"Can't open file")
        expect(snapshot(folder), before, "the read-only folder")
    finally:
        subprocess.run(["umount", folder])


@case
def rewrites_the_list_in_place_where_the_folder_takes_no_new_file(exe, folder):
    posix_only("a folder that takes no new file takes no rename either, so there is no in-place rewrite")
    # A folder its user may not add to, holding a list they may write: the
    # list is rewritten in place, and then holds the new lines alone.
    populate(folder, {"a.smc": b"", "b.fig": b"", "Roms.lst": b"an old list, longer than the new one\n" * 4})
    command = [exe]
    if os.geteuid() == 0:
        # Root may add to any folder: the run is made as nobody, from a copy
        # of the program that nobody can reach.
        if not shutil.which("setpriv"):
            raise Skip("setpriv is needed to run as another user than root")
        reachable = os.path.join(os.path.dirname(folder), os.path.basename(folder) + "-exe")
        os.mkdir(reachable)
        shutil.copy(exe, reachable)
        os.chmod(reachable, 0o755)
        os.chown(os.path.join(folder, "Roms.lst"), 65534, 65534)
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   os.path.join(reachable, os.path.basename(exe))]
    os.chmod(folder, 0o555)
    try:
        result = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                env=harness.QUIET_ENVIRONMENT)
        expect_run(result, 0, NOTE, b"")
        expect(read(os.path.join(folder, "Roms.lst")), b"A.SMC:A\nB.FIG:B\n", "Roms.lst")
        expect(sorted(os.listdir(folder)), ["Roms.lst", "a.smc", "b.fig"], "the folder")
    finally:
        os.chmod(folder, 0o700)
        if command[0] == "setpriv":
            shutil.rmtree(os.path.dirname(command[-1]), ignore_errors=True)


@case
def replaces_a_read_only_list(exe, folder):
    # On POSIX a read-only file in a writable folder can be removed, so the
    # list is replaced rather than refused.
    posix_only("Windows will not remove a read-only file (windows.py checks that the list is refused)")
    populate(folder, {"a.smc": b"", "Roms.lst": b"the old list\n"})
    os.chmod(os.path.join(folder, "Roms.lst"), 0o444)
    expect_run(run(exe, folder), 0, NOTE, b"")
    expect(read(os.path.join(folder, "Roms.lst")), b"A.SMC:A\n", "Roms.lst")


@case
def survives_a_folder_changing_under_it(exe, folder):
    stable = {f"{i:03d} Stable Long Rom Name For The Run (U).smc": f"stable {i}".encode() for i in range(40)}
    populate(folder, stable)
    stop = threading.Event()
    churned = []

    def churn():
        # romlist may shorten a churned name first; the churner then misses it.
        rng = random.Random(7)
        live = []
        n = 0
        try:
            for n in range(20000):
                if stop.is_set():
                    break
                action = rng.random()
                if action < 0.5 or not live:
                    name = f"churn {n:05d} with a name long enough to shorten.smc"
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(b"churn")
                    live.append(name)
                elif action < 0.75:
                    try:
                        os.remove(os.path.join(folder, live.pop(rng.randrange(len(live)))))
                    except FileNotFoundError:
                        pass
                else:
                    new = f"moved {n:05d}.fig"
                    try:
                        os.rename(os.path.join(folder, live.pop(rng.randrange(len(live)))), os.path.join(folder, new))
                        live.append(new)
                    except FileNotFoundError:
                        pass
        finally:
            churned.append(n)

    names = [n.encode() for n in stable] + [f"churn {n:05d} with a name long enough to shorten.smc".encode()
                                             for n in range(20000)]
    possible = {list_line(n) for n in names} | {list_line(shortened(n)) for n in names}
    possible |= {list_line(f"moved {n:05d}.fig".encode()) for n in range(20000)}
    churner = threading.Thread(target=churn)
    churner.start()
    runs = 0
    try:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and churner.is_alive():
            result = run(exe, folder)
            runs += 1
            expect(result.returncode, 0, "exit status while the folder changes")
            lines = read(os.path.join(folder, "Roms.lst")).split(b"\n")
            expect(lines[-1], b"", "the list ends in a line feed")
            expect(len(set(lines)), len(lines), "each line once")
            strays = [line for line in lines[:-1] if line + b"\n" not in possible]
            expect(strays, [], "lines that are no name's list line")
            expect(lines[:-1], sorted(lines[:-1], key=lambda line: sort_key(line.split(b":")[0])),
                   "the list's order")
    finally:
        stop.set()
        churner.join()
    expect(len(churned), 1, "the churner finished")
    expect(runs > 0, True, "romlist ran while the folder changed")
    print(f"{runs} runs while {churned[0]} changes were made")
    contents = collections.Counter()
    for name in os.listdir(folder):
        if name != "Roms.lst":
            contents[read(os.path.join(folder, name))] += 1
    for i in range(40):
        expect(contents[f"stable {i}".encode()], 1, f"stable file {i} under its old or new name")
    run(exe, folder)
    expect(read(os.path.join(folder, "Roms.lst")), expected_list(folder), "the list once the folder is still")


def hostile_names():
    names = [bytes([b]) + b"-byte.smc" for b in range(1, 256) if b != ord("/")]
    names += [b"name-" + bytes([b]) + b".fig" for b in range(1, 256) if b not in (ord("/"), ord("."))]
    names += [b"x" * 251 + b".smc", b"\xc3\xa9" * 125 + b"a.sfc", b"A" * 252 + b"SFC",
              b"smc", b"FIG", b"sFc", b".smc", b"..smc", b"...fig",
              b"ends in a dot.smc.", b"ends in a space.smc ", b"dot before.smc", b"space before .smc",
              b"Case.smc", b"CASE.smc", b"case.smc", b"cAsE.SMC",
              b"A long name that ends in space and dot of a rom.smc",
              b"\xff\xfe not utf-8 at all but long enough to be cut.smc",
              b"x" * 26 + b"\xe2\x82\xac" + b"cut inside a character.fig",
              b"e" * 27 + b"\xa9 in Latin-1, where no cut may move.smc", b"Caf\xc3\xa9smc", b"\xc3\xa9smc",
              b"x" * 26 + b"\xe2\x82" + b"a broken character at the cut.fig"]
    return names


@case
def takes_hostile_names_in_its_stride(exe, folder):
    posix_only("Windows forbids control characters, '\\', ':', '*', '?', '\"', '<', '>', '|' and a final dot or space")
    base = os.fsencode(folder)
    created = hostile_names()
    for name in created:
        open(os.path.join(base, name), "wb").close()
    result = run(exe, folder)
    expect(result.returncode, 0, "exit status")
    expect(result.stdout, NOTE, "standard output")
    breaking = sorted(n for n in created if is_rom(n) and breaks_line(n))
    colons = sorted(n for n in created if is_rom(n) and not breaks_line(n) and b":" in n)
    warnings = result.stderr.splitlines()
    skipped = [w for w in warnings if w.startswith(b"romlist: skipping '")]
    expect(sorted(skipped), sorted(b"romlist: skipping '" + escaped(n) + b"': the name holds a line break"
                                   for n in breaking), "one warning per ROM name with a line break")
    # A listed name shows as it is after any shortening, escaped.
    listed = [n if len(n) <= 31 else shortened(n) for n in colons]
    expect(sorted(w for w in warnings if w not in skipped),
           sorted(b"romlist: listing '" + escaped(n) + b"': the name holds a colon, which also ends the name in its line"
                  for n in listed), "one warning per ROM name with a colon")
    after = set(os.listdir(base))
    for name in created:
        if is_rom(name) and not breaks_line(name) and len(name) > 31:
            expect(name not in after and shortened(name) in after, True, f"{name!r} shortened")
            expect(len(shortened(name)) <= 31, True, f"{name!r} shortened to 31 bytes at most")
        elif name != b"Roms.lst":
            expect(name in after, True, f"{name!r} kept")
    expect(read(os.path.join(folder, "Roms.lst")), expected_list(folder), "Roms.lst")


# The soak: random folders built to provoke collisions, taken targets, long
# sub-folders and links, each checked after one run.

HEADS = ["Same Twenty-Seven Char Head", "Another Shared Head Of 27 B", "Caf\u00e9 au lait et croissants",
         "Euro \u20ac signs cost three bytes", "Game \U0001f3ae controllers are four"]
SUFFIXES = ["smc", "SMC", "Fig", "fig", "sfc", "SfC"]


def soak_folder(folder, rng):
    """Builds a random folder; returns nothing, the checks work from snapshots."""
    made = set()

    def unique_name(name):
        return name not in made and not made.add(name)

    def long_name():
        head = rng.choice(HEADS) if rng.random() < 0.6 else "".join(rng.choice("abcXYZ \u00e9") for _ in range(30))
        return f"{head}{rng.choice(['', ' (U)', ' (E)', ' [!]', ' v1.1'])}{rng.randrange(100)}.{rng.choice(SUFFIXES)}"

    def contents():
        return f"{rng.random()}".encode()

    for _ in range(rng.randrange(5, 40)):
        name = long_name()
        if not unique_name(name):
            continue
        kind = rng.random()
        path = os.path.join(folder, name)
        if kind < 0.7:
            with open(path, "wb") as f:
                f.write(contents())
        elif kind < 0.85:
            os.mkdir(path)
            with open(os.path.join(path, "inside"), "wb") as f:
                f.write(contents())
        elif ON_WINDOWS:  # no links for Wine: a plain file instead
            with open(path, "wb") as f:
                f.write(contents())
        else:
            os.symlink(rng.choice(["nowhere", "elsewhere/file", name]), path)
        if rng.random() < 0.25:  # its short form is already taken
            short = os.path.join(folder, os.fsdecode(shortened(os.fsencode(name))))
            if unique_name(os.path.basename(short)) and not os.path.lexists(short):
                if rng.random() < 0.6:
                    with open(short, "wb") as f:
                        f.write(contents())
                else:
                    os.mkdir(short)
    for i in range(rng.randrange(0, 6)):
        name = f"not a rom {i} with a long enough name to tempt.txt"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(contents())
    for i in range(rng.randrange(0, 4)):
        name = f"short{i}.{rng.choice(SUFFIXES)}"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(contents())


def soak_check(folder, before):
    after = snapshot(folder)
    after.pop(b"Roms.lst", None)
    expect(sorted(v for v in after.values() if v[0] == "file"),
           sorted(v for v in before.values() if v[0] == "file"), "the multiset of file contents")
    expect(sorted(v for v in after.values() if v[0] == "link"),
           sorted(v for v in before.values() if v[0] == "link"), "the multiset of link targets")

    def folders(state):
        children = collections.defaultdict(list)
        for key in state:
            parent, _, child = key.rpartition(b"/")
            if parent:
                children[parent].append((child, state[key]))
        return sorted(sorted(entries) for entries in children.values())
    expect(folders(after), folders(before), "what every sub-folder holds")
    top_before = {k for k in before if b"/" not in k}
    top_after = {k for k in after if b"/" not in k}
    for name in top_after - top_before:
        expect(any(shortened(old) == name for old in top_before if is_rom(old) and len(old) > 31), True,
               f"{name!r} is the short form of a long name")
    # A Windows folder finds a name under any letter case, so a short form
    # is also taken by one that differs from it only in case.
    same = (lambda name: name.lower()) if ON_WINDOWS else (lambda name: name)
    before_names = {same(n) for n in top_before}
    made_names = {same(n) for n in top_after - top_before}
    after_names = {same(n) for n in top_after}
    for name in top_after:
        if is_rom(name) and len(name) > 31:
            short = same(shortened(name))
            expect(short in before_names or short in made_names, True,
                   f"{name!r} kept its long name only because its short form was taken")
            expect(short in after_names, True, f"the short form of {name!r} exists")
    expect(read(os.path.join(folder, "Roms.lst")), expected_list(folder), "Roms.lst")


def option(name, default):
    options = harness.OPTIONS
    return int(options[options.index(name) + 1]) if name in options else default


@case
def soak(exe, folder):
    seed = option("--seed", int(time.time()))
    count = option("--folders", 0)
    deadline = time.monotonic() + option("--seconds", 15)
    print(f"soak seed {seed}")
    done = 0
    while (done < count) if count else (time.monotonic() < deadline):
        here = os.path.join(folder, str(done))
        os.mkdir(here)
        soak_folder(here, random.Random(f"{seed}/{done}"))
        before = snapshot(here)
        result = run(exe, here)
        try:
            expect_run(result, 0, NOTE, b"")
            soak_check(here, before)
        except AssertionError as failure:
            raise AssertionError(f"folder {done} of seed {seed} "
                                 f"(rerun: --seed {seed} --folders {done + 1}): {failure}")
        shutil.rmtree(here)
        done += 1
    print(f"soak: {done} folders passed, seed {seed}")


@case
def valgrind_finds_no_error_or_leak(exe, folder):
    posix_only("valgrind does not run Windows programs")
    if os.environ.get("ROMLIST_SANITIZED") == "1":
        raise Skip("this build runs under the sanitizers, which valgrind cannot host")
    if not shutil.which("valgrind"):
        raise Skip("valgrind is not installed")
    base = os.fsencode(folder)
    for i in range(10000):
        suffix = [b"smc", b"FIG", b"sfc", b"txt", b"zip"][i % 5]
        long_tail = b" with a tail long enough to be cut" if i % 10 == 0 else b""
        open(os.path.join(base, b"Game %05d%s.%s" % (i, long_tail, suffix)), "wb").close()
    for arguments in ([], ["--dry-run"], []):
        result = subprocess.run(["valgrind", "--error-exitcode=99", "--leak-check=full",
                                 "--errors-for-leak-kinds=definite,indirect,possible", "--quiet", exe, *arguments],
                                cwd=folder, capture_output=True, timeout=600)
        expect(result.returncode, 0, f"valgrind exit status of {arguments}:\n{result.stderr.decode()}")
        expect(result.stderr, b"", f"valgrind's report of {arguments}")
    expect(read(os.path.join(folder, "Roms.lst")), expected_list(folder), "Roms.lst")


if __name__ == "__main__":
    sys.exit(main())
