#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""romlist under faults (a full disk, a read-only mount), hostile names, a
changing folder and a randomized soak, on real file systems. Folders too random to spell out are checked
against the model of the list in harness.py.

Usage: faults.py --list | faults.py ROMLIST CASE [OPTION]...
  --seed N      the seed of the random cases (the soak, the changing
                folder); default ROMLIST_SEED, else the clock; printed
  soak options: --seconds S (default 15), --folders N (overrides --seconds)
"""
import collections
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time

from harness import (CANT_OPEN, CANT_WRITE, LONG_FOLDER, NOTE, OLD_LIST, ON_WINDOWS, Skip, breaks_line, case, escaped,
                     expect, expect_kept, expect_list, expect_only_renames, expect_outcome, expect_run, expected_list,
                     is_rom, list_line, main, option, populate, posix_only, read, read_only_bind, rom_entries, run,
                     seed, shortened, snapshot, sort_key, stem_key, kept_warnings, dry_run_warnings, tmpfs, with_private_mounts)


@case
@with_private_mounts
def list_is_kept_whole_on_a_full_disk(exe, folder):
    # Empty ROM files on a tmpfs of a page or sixteen. With no old list, no
    # part of a new one is left behind; an old list alone takes space, and
    # the larger disk lets the new list get half written. The long names are
    # shortened before the list is written, and stay so.
    for size, count, old_list in (("4k", 300, False), ("4k", 300, True), ("64k", 3000, True)):
        here = os.path.join(folder, f"{size} {count}{' old list' if old_list else ''}")
        os.mkdir(here)
        with tmpfs(here, size):
            if old_list:
                entries = {f"Full Disk Rom Number {i:05d} With A Long Name.smc": b"" for i in range(count)}
                entries.update({f"disk {i:05d}.fig": b"" for i in range(count)})
                entries["Roms.lst"] = OLD_LIST
            else:
                entries = {f"Full Disk Rom Number {i:03d}.smc": b"" for i in range(count)}
            populate(here, entries)
            before = snapshot(here)
            what = f"a full tmpfs of {size}, {count} ROMs, {'an' if old_list else 'no'} old list"
            expect_outcome(run(exe, here), 1, b"", CANT_WRITE, what)
            expect_kept(before, here)
            if old_list:
                expect_list(here, OLD_LIST, f"{what}: Roms.lst")
                shortened_names = [n for n in os.listdir(here) if n.startswith("Full Disk") and len(n) == 31]
                expect(len(shortened_names), count, f"{what}: long names shortened before the list was written")
            else:
                expect(os.path.lexists(os.path.join(here, "Roms.lst")), False, f"{what}: a partial Roms.lst is left")
                expect(len(os.listdir(here)), count, f"{what}: entries")


@case
@with_private_mounts
def read_only_mount_changes_nothing(exe, folder):
    # Long names, a collision and a taken short form; and a list that anyone
    # may write, which the mount refuses all the same. A run cannot open the
    # list; a dry run foresees that, and shows only the renames it planned.
    cannot = b"romlist: cannot write 'Roms.lst': "
    for row, entries in (("long names", LONG_FOLDER), ("a writable list", rom_entries())):
        here = os.path.join(folder, row)
        os.mkdir(here)
        populate(here, entries)
        if row == "a writable list":
            os.chmod(os.path.join(here, "Roms.lst"), 0o666)
        before = snapshot(here)
        with read_only_bind(here):
            # Each rename the mount refuses is named with its reason.
            result = run(exe, here)
            refused = [line for line in result.stderr.splitlines() if line.startswith(b"romlist: cannot rename '")]
            # On Windows the reason is the system's own text.
            expect(len(refused) > 0 and all(ON_WINDOWS or line.endswith(b": Read-only file system")
                                            for line in refused), True, f"{row}: the refusals told {result.stderr!r}")
            lines = result.stderr.splitlines(keepends=True)
            kept = [line for line in lines if b"' keeps its name: '" in line]
            # A short name is said to be taken only where it stands; one for
            # another ROM whose rename the mount refused is said so.
            names = [n.lower() for n in os.listdir(os.fsencode(here))]
            taken = [re.search(rb"keeps its name: '(.*)' is taken$", line.rstrip(b"\n")) for line in kept]
            expect([m.group(1) for m in taken if m and m.group(1).lower() not in names], [],
                   f"{row}: short names said to be taken that are not there")
            if row == "long names":
                expect(sum(b"', whose rename failed" in line for line in kept), 1, f"{row}: the one kept behind "
                       f"a refused rename {kept!r}")
            expect((result.returncode, result.stdout, b"".join(line for line in lines if line not in kept and
                                                               line.rstrip(b"\n") not in refused)),
                   (1, b"", CANT_OPEN), f"{row}: a run: the list's failure after the warnings")
            dry = run(exe, here, "--dry-run")
            reason = b"Read-only file system"
            if ON_WINDOWS:
                # The system's own text, in the system's language: one
                # sentence, without its full stop.
                reason = dry.stderr.splitlines()[-1][len(cannot):]
                expect(bool(reason) and not reason.endswith(b".") and b"\n" not in reason, True,
                       f"{row}: the reason a dry run gives: {dry.stderr!r}")
            expect((dry.returncode, dry.stderr), (1, b"".join(w + b"\n" for w in dry_run_warnings(dry.stdout)) + cannot +
                                                  reason + b"\n"), f"{row}: a dry run")
            expect_only_renames(dry.stdout, f"{row}: a dry run")
            expect(snapshot(here), before, f"{row}: the read-only folder")


# At most this many churned names stand at once, under their long names or
# the short ones a run gave them. A run's work is then bounded however far the
# churner gets ahead of it: under Wine each rename to a new name reads the
# whole folder (its case-blind lookup), so a run in a folder let grow to
# thousands of names cost minutes on a busy machine.
CHURNED_AT_MOST = 300


@case
def survives_a_folder_changing_under_it(exe, folder):
    churn_seed = seed()
    stable = {f"{i:03d} Stable Long Rom Name For The Run (U).smc": f"stable {i}".encode() for i in range(40)}
    populate(folder, stable)
    stop = threading.Event()
    changes = [0]
    failed = []

    def standing(name):
        # Where a churned name stands: a run may have shortened it.
        return next((os.path.join(folder, form) for form in (name, shortened(name.encode()).decode())
                     if os.path.lexists(os.path.join(folder, form))), os.path.join(folder, name))

    def churn():
        rng = random.Random(churn_seed)
        live = []
        try:
            while not stop.is_set():
                n = changes[0]
                action = rng.random()
                if len(live) >= CHURNED_AT_MOST:
                    action = 0.5  # a removal
                if action < 0.5 or not live:
                    name = f"churn {n:05d} with a name long enough to shorten.smc"
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(b"churn")
                    live.append(name)
                elif action < 0.75:
                    # A run may rename it between the look and the removal.
                    try:
                        os.remove(standing(live.pop(rng.randrange(len(live)))))
                    except FileNotFoundError:
                        pass
                else:
                    new = f"moved {n:05d}.fig"
                    try:
                        os.rename(standing(live.pop(rng.randrange(len(live)))), os.path.join(folder, new))
                        live.append(new)
                    except FileNotFoundError:
                        pass
                changes[0] = n + 1
        except Exception as error:
            failed.append(error)
            raise

    stable_lines = {list_line(n.encode()) for n in stable} | {list_line(shortened(n.encode())) for n in stable}

    def could_be(line):
        # Whether line is the list line of a name that stood in the folder.
        number = re.match(rb"(?:CHURN|MOVED) (\d+)", line)
        if not number:
            return line + b"\n" in stable_lines
        n = int(number.group(1))
        long = f"churn {n:05d} with a name long enough to shorten.smc".encode()
        return line + b"\n" in {list_line(long), list_line(shortened(long)), list_line(f"moved {n:05d}.fig".encode())}

    churner = threading.Thread(target=churn)
    churner.start()
    runs = met = 0
    try:
        deadline = time.monotonic() + 5
        while runs < 3 or time.monotonic() < deadline:
            before = changes[0]
            result = run(exe, folder)
            runs += 1
            met += changes[0] != before
            expect(result.returncode, 0, "exit status while the folder changes")
            lines = read(os.path.join(folder, "Roms.lst")).split(b"\n")
            expect(lines[-1], b"", "the list ends in a line feed")
            expect(len(set(lines)), len(lines), "each line once")
            expect([line for line in lines[:-1] if not could_be(line)], [], "lines that are no name's list line")
            expect(lines[:-1], sorted(lines[:-1], key=lambda line: sort_key(line.split(b":")[0])),
                   "the list's order")
    finally:
        stop.set()
        churner.join()
    expect(failed, [], "the churner's errors")
    # A run of a few milliseconds may pass while a busy machine keeps the
    # churner off the processor; a run that never meets a change tests
    # nothing.
    expect(met >= 3, True, f"runs during which the folder changed: {met} of {runs}")
    print(f"{runs} runs while {changes[0]} changes were made")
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
    # Each named, as few as these are.
    expect(sorted(result.stderr.splitlines()),
           sorted([b"romlist: skipping '" + escaped(n) + b"': the name holds a line break" for n in breaking] +
                  [b"romlist: listing '" + escaped(n) + b"': the name holds a colon, which also ends the name in its "
                   b"line" for n in colons]), "each warning")
    # The second run, verbose, tells each; the long names are short by now.
    warnings = run(exe, folder, "--verbose").stderr.splitlines()
    skipped = [w for w in warnings if w.startswith(b"romlist: skipping '")]
    expect(sorted(skipped), sorted(b"romlist: skipping '" + escaped(n) + b"': the name holds a line break"
                                   for n in breaking), "one warning per ROM name with a line break")
    # A listed name shows as it is after any shortening, escaped.
    listed = [n if len(n) <= 31 else shortened(n) for n in colons]
    expect(sorted(w for w in warnings if w not in skipped),
           sorted(b"romlist: listing '" + escaped(n) + b"': the name holds a colon, which also ends the name in its "
                  b"line" for n in listed), "one warning per ROM name with a colon")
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


def expect_kept_named(stderr, folder):
    """stderr names each long name kept in folder, the first ten whole, then
    how many more. Why each is kept is left out: where another ROM has the
    short name in another case and a third its stem, which the warning
    names is the walk's choice."""
    def why_left_out(lines):
        return [re.sub(rb"' keeps its name: '.*", b"' keeps its name", line) for line in lines]
    every = why_left_out(kept_warnings(folder, shown=None).splitlines())
    told = why_left_out(stderr.splitlines())
    if len(every) <= 10:
        expect(sorted(told), sorted(every), "the long names kept, each named")
        return
    expect(told[-1], b"romlist: long names kept: %d more, %d in all; romlist --dry-run --verbose in the folder names "
           b"each" % (len(every) - 10, len(every)), "how many more")
    expect(len(told) == 11 and set(told[:-1]) <= set(every), True, "the first ten named")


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
    # A short form is also taken by a ROM name that differs from it only in
    # case, as the list's names are in capitals.
    same = (lambda name: name.lower())
    before_names = {same(n) for n in top_before}
    made_names = {same(n) for n in top_after - top_before}
    after_names = {same(n) for n in top_after}
    # Nor does a rename give a ROM the stem of another, whose save it would
    # share on the cartridge.
    stems = collections.Counter(stem_key(n) for n in top_after if is_rom(n) and len(n) <= 31)
    expect([n for n in top_after if is_rom(n) and len(n) <= 31 and n not in top_before and stems[stem_key(n)] > 1],
           [], "short names made that share a stem with another ROM")
    for name in top_after:
        if is_rom(name) and len(name) > 31:
            short = same(shortened(name))
            expect(short in before_names or short in made_names or stems[stem_key(shortened(name))] > 0, True,
                   f"{name!r} kept its long name only because its short form or its stem was taken")
            expect(short in after_names or stems[stem_key(shortened(name))] > 0, True,
                   f"the short form or the stem of {name!r} exists")
    expect(read(os.path.join(folder, "Roms.lst")), expected_list(folder), "Roms.lst")


@case
def soak(exe, folder):
    soak_seed = seed()
    count = int(option("--folders", 0))
    deadline = time.monotonic() + float(option("--seconds", 15))
    done = 0
    while (done < count) if count else (time.monotonic() < deadline):
        here = os.path.join(folder, str(done))
        os.mkdir(here)
        soak_folder(here, random.Random(f"{soak_seed}/{done}"))
        before = snapshot(here)
        result = run(exe, here)
        try:
            expect((result.returncode, result.stdout), (0, NOTE), "the run's status and output")
            expect_kept_named(result.stderr, here)
            soak_check(here, before)
        except AssertionError as failure:
            raise AssertionError(f"folder {done} of seed {soak_seed} (replay: ROMLIST_SEED={soak_seed}, "
                                 f"or --seed {soak_seed} --folders {done + 1}): {failure}")
        shutil.rmtree(here)
        done += 1
    print(f"soak: {done} folders passed, seed {soak_seed}")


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
