#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What romlist tells, and where: warnings summed up by kind on a terminal
and gathered into one warning box where the boxes are dialogs, the counts
that verbose and dry runs end with, the conditional of a dry run, the real
reason of a refused rename, and error boxes that name the file and the
system's reason.

Usage: messages.py --list | messages.py ROMLIST CASE
"""
import os
import pty
import re
import subprocess
import sys
import time

from harness import (CANT_OPEN, NOBODY, NOTE, ON_WINDOWS, QUIET_ENVIRONMENT, Skip, artifact, case, executable_for,
                     expect, expect_run, expected_list,
                     give, in_private_mount, main, ordinary_user, populate, posix_only, read, read_terminal,
                     really_root, run, xvfb)

NOTE_TEXT = "Roms.lst successfully built.\n\n  Another semi-useful tool\n  from your friend Tamblix"

# A stand-in dialog program that records each of its runs, in order: its
# name and arguments, NUL-separated, in RECORD.0, RECORD.1, ...
STAND_IN = """#!/bin/sh
PATH=/bin:/usr/bin
n=0
while [ -e "$RECORD.$n" ]; do n=$((n + 1)); done
printf '%s\\0' "$(basename "$0")" "$@" > "$RECORD.$n"
exit "${STAND_IN_STATUS:-0}"
"""


def dialogs(folder, desktop="GNOME"):
    """An environment where the boxes are dialogs of a stand-in zenity (and
    kdialog), and a function that returns the dialogs shown so far."""
    bin_dir = os.path.join(folder, "stand-ins")
    os.makedirs(bin_dir, exist_ok=True)
    for program in ("zenity", "kdialog"):
        path = os.path.join(bin_dir, program)
        with open(path, "w") as f:
            f.write(STAND_IN)
        os.chmod(path, 0o755)
    record = os.path.join(folder, "record")
    env = {k: v for k, v in QUIET_ENVIRONMENT.items() if k != "XDG_CURRENT_DESKTOP"}
    env.update(PATH=bin_dir, RECORD=record, DISPLAY=":77", XDG_CURRENT_DESKTOP=desktop)

    def shown():
        boxes = []
        while os.path.exists(f"{record}.{len(boxes)}"):
            with open(f"{record}.{len(boxes)}", "rb") as f:
                boxes.append([a.decode(errors="surrogateescape") for a in f.read().split(b"\0")[:-1]])
        for number in range(len(boxes)):
            os.remove(f"{record}.{number}")
        return boxes
    return env, shown


def long_roms(count):
    """count long ROM names, each with its save: name -> (short name, save)."""
    roms = {}
    for number in range(count):
        name = f"{number:02d} A Game Whose Name Is Long Enough.smc"
        roms[name] = (name[:27] + ".smc", name[:-4] + ".srm")
    return roms


def stem_warning(rom, short):
    """The warning of rom, kept long beside a short ROM of the stem it would
    take (see twins), whose save it would share."""
    return f"'{rom}' keeps its name: '{short}' would have the stem of '{short[:-4]}.sfc', whose save it would share"


def twins(roms):
    """For each of long_roms, a short ROM of the stem it would take, so that
    it keeps its name: the cartridge keeps one save per stem."""
    return {short[:-4] + ".sfc": b"" for short, _ in roms.values()}


@case
def warnings_gather_into_one_box_before_the_note(exe, folder):
    """Counts first, then the first ten, then where to see all; the note
    keeps its text and caption, and comes after. Before the empty-folder
    warning too."""
    posix_only("the stand-in dialog programs are the POSIX boxes")
    env, shown = dialogs(folder)
    roms = long_roms(12)
    here = os.path.join(folder, "roms")
    os.mkdir(here)
    populate(here, {name: b"" for name in roms})
    populate(here, {save: b"save" for _, save in roms.values()})
    populate(here, twins(roms))
    open(os.path.join(here, "line\nfeed.smc"), "wb").close()
    open(os.path.join(here, "line\rfeed.smc"), "wb").close()
    result = run(exe, here, env=env)
    expect_run(result, 0, b"", b"")
    boxes = shown()
    expect(len(boxes), 2, "dialogs shown")
    expect(boxes[0][:4], ["zenity", "--warning", "--title=romlist", "--no-markup"], "the warning box first")
    counts = "This run renamed 0 ROMs and 0 companions; 12 long names kept; 2 names not listed."
    expect(boxes[1], ["zenity", "--info", "--title=Finished :: 4417R6", "--no-markup",
                      "--text=" + NOTE_TEXT + "\n\n" + counts], "then the note, as it stands, and what the run did")
    lines = boxes[0][4].removeprefix("--text=").split("\n")
    advice = "        romlist --dry-run --verbose names each"
    # The kinds in the order they came: the walk's before the renames'; each
    # one's advice on a line of its own, which a box cannot cut at a hyphen.
    expect(lines[:7], ["romlist has 14 warnings:", "    2: names skipped", advice,
                       "    12: long names kept", advice, "Run these in a terminal, in the folder.", ""],
           "the counts and how to see each first")
    # Then each kind's warnings, by name, ten in all: the first whole, then
    # the names of those that say the same; how many more, under its kind.
    expect(lines[7:10], ["skipping 'line\\nfeed.smc': the name holds a line break", "    also 'line\\rfeed.smc'", ""],
           "the walk's warnings, by name")
    every = sorted((rom, stem_warning(rom, short)) for rom, (short, save) in roms.items())
    expect(lines[10:18], [every[0][1]] + [f"    also '{rom}'" for rom, _ in every[1:8]],
           "the other eight of ten, by name")
    expect(lines[18:], ["    ... and 4 more of these"], "then how many more of the kind")

    # A name with an apostrophe is named whole.
    kirby = os.path.join(folder, "kirby")
    os.mkdir(kirby)
    for number in range(2):
        stem = f"{number} Kirby's Dream Course, the Long Edition"
        populate(kirby, {stem + ".smc": b"", stem + ".srm": b"", f"{number} Kirby's Dream Course, the.sfc": b""})
    expect_run(run(exe, kirby, env=env), 0, b"", b"")
    box = shown()[0][4].split("\n")
    stems = [f"{n} Kirby's Dream Course, the Long Edition" for n in range(2)]
    expect(box[5:7], [stem_warning(stems[0] + ".smc", "0 Kirby's Dream Course, the.smc"),
                      f"    also '{stems[1]}.smc'"], "a name with an apostrophe")

    # A folder with no ROM but one it skips: the warning box, then the
    # empty-folder warning.
    empty = os.path.join(folder, "empty")
    os.mkdir(empty)
    open(os.path.join(empty, "line\nfeed.sfc"), "wb").close()
    expect_run(run(exe, empty, env=env), 0, b"", b"")
    expect(shown(), [["zenity", "--warning", "--title=romlist", "--no-markup",
                      "--text=romlist has 1 warning:\n    1: names skipped\n        romlist --dry-run --verbose "
                      "names each\nRun these in a terminal, in the folder.\n\n"
                      "skipping 'line\\nfeed.sfc': the name holds a line break"],
                     ["zenity", "--warning", "--title=Error Starting Program", "--no-markup",
                      "--text=No roms are present in this directory."]], "the boxes of a folder with no ROM")
    # kdialog reads backslash escapes (a backslash and an n is a line
    # break): it is given the escape's backslash doubled, and shows it as
    # written.
    kde_env, kde_shown = dialogs(os.path.join(folder, "kde"), "KDE")
    expect_run(run(exe, empty, env=kde_env), 0, b"", b"")
    box = kde_shown()[0]
    expect((box[:4], box[4].count("'line\\\\nfeed.sfc'")),
           (["kdialog", "--title", "romlist", "--sorry"], 1), f"kdialog's box: {box}")

    # No warning, no warning box.
    # Dialog programs that fail: each box is tried with the one, then the
    # other; the warnings are said on standard error after all, each kind's
    # first ten whole, then how many more, and the note as text.
    env["STAND_IN_STATUS"] = "1"
    expect_run(run(exe, here, env=env), 0, NOTE,
               b"romlist: skipping 'line\\nfeed.smc': the name holds a line break\n"
               b"romlist: skipping 'line\\rfeed.smc': the name holds a line break\n" +
               "".join(f"romlist: {warning}\n" for _, warning in every[:10]).encode() +
               b"romlist: long names kept: 2 more, 12 in all; romlist --dry-run --verbose in the folder names each\n")
    expect([(box[0], box[1] if box[0] == "zenity" else box[3]) for box in shown()],
           [("zenity", "--warning"), ("kdialog", "--sorry"), ("zenity", "--info"), ("kdialog", "--msgbox")],
           "the boxes tried")
    del env["STAND_IN_STATUS"]
    os.remove(os.path.join(here, "line\nfeed.smc"))
    os.remove(os.path.join(here, "line\rfeed.smc"))
    for twin in twins(roms):
        os.remove(os.path.join(here, twin))
    expect_run(run(exe, here, env=env), 0, b"", b"")
    expect([box[1] for box in shown()], ["--info"], "the boxes of a run with nothing to warn of")


@case
def the_box_puts_also_only_under_a_warning_that_says_the_same(exe, folder):
    """Three long names kept, two for one reason and one for another: by
    name, each reason's first whole, the other of the two as its "also",
    and never under the other reason."""
    posix_only("the stand-in dialog programs are the POSIX boxes")
    env, shown = dialogs(folder)
    here = os.path.join(folder, "roms")
    os.mkdir(here)
    roms = long_roms(3)
    (first, second, third) = sorted(roms)
    populate(here, {name: b"" for name in roms})
    # The first and the third would share their stem with a short ROM; the
    # second's short name is taken.
    populate(here, twins({rom: roms[rom] for rom in (first, third)}))
    populate(here, {roms[second][0]: b"another ROM"})
    expect(run(exe, here, env=env).returncode, 0, "the run")
    box = [b for b in shown() if b[1] == "--warning"]
    lines = box[0][4].removeprefix("--text=").split("\n")
    expect(lines[lines.index("") + 1:],
           [stem_warning(first, roms[first][0]), f"    also '{third}'",
            f"'{second}' keeps its name: '{roms[second][0]}' is taken"], f"the warning box: {lines}")


@case
def terminal_runs_sum_up_verbose_and_dry_runs_count(exe, folder):
    """Long names kept, each with its save: a plain run names each, a
    verbose run too and counts; a dry run shows each among its renames, in
    the conditional, and counts."""
    roms = long_roms(3)
    for arguments in ([], ["--dry-run"], ["--verbose"], ["--dry-run", "--no-companions"]):
        here = os.path.join(folder, "-".join(arguments) or "plain")
        os.mkdir(here)
        populate(here, {name: b"" for name in roms})
        populate(here, {save: b"save" for _, save in roms.values()})
        populate(here, twins(roms))
        populate(here, {"quest.smc": b""})
        result = run(exe, here, *arguments)
        expect(result.returncode, 0, f"{arguments}: exit status")
        dry, verbose = "--dry-run" in arguments, "--verbose" in arguments
        lines = result.stdout.decode().splitlines()
        if dry:
            expect(sorted(result.stderr.decode().splitlines()),
                   sorted("romlist: " + stem_warning(rom, short).replace("' keeps its name", "' would keep its name", 1)
                          for rom, (short, _) in roms.items()), f"{arguments}: warnings, in the conditional")
            expect(sorted(line for line in lines if line.startswith("rename ")),
                   sorted(f"rename '{rom}' -> '{short}': would fail, '{short[:-4]}.sfc' has its stem"
                          for rom, (short, _) in roms.items()), f"{arguments}: each kept, among the renames")
            expect(lines[-1], "Would rename 0 ROMs, keep 3 long names, rename 0 companions, leave 0 companions "
                   "behind, skip 0 names and list 7 ROMs.", f"{arguments}: the counts at the end")
            continue
        expect(sorted(result.stderr.decode().splitlines()),
               sorted("romlist: " + stem_warning(rom, short) for rom, (short, _) in roms.items()),
               f"{arguments}: each warning")
        if verbose:
            expect(lines, ["Renamed 0 ROMs, kept 3 long names, renamed 0 companions, left 0 companions behind, "
                           "skipped 0 names and listed 7 ROMs.", *NOTE.decode().splitlines()],
                   f"{arguments}: the counts, then the note")
        else:
            expect(result.stdout, NOTE, f"{arguments}: standard output")
        expect(sorted(os.listdir(here)), sorted([*roms, *(save for _, save in roms.values()), *twins(roms),
                                                 "quest.smc", "Roms.lst"]), f"{arguments}: every name kept")
    skipped = os.path.join(folder, "skipped")
    os.mkdir(skipped)
    populate(skipped, {"quest.smc": b""})
    if not ON_WINDOWS:
        open(os.path.join(skipped, "line\nfeed.smc"), "wb").close()
        expect(run(exe, skipped, "-n").stderr,
               b"romlist: would skip 'line\\nfeed.smc': the name holds a line break\n", "a dry run's skip")


@case
def what_changed_reaches_a_terminal_and_a_log(exe, folder):
    """The counts line on a terminal; the long names kept on standard error
    whatever it is; with several folders each line names its folder; a run
    that only moves a save says so."""
    posix_only("a pseudo-terminal")
    kept = "Starfield Courier Deluxe Edition (Europe).smc"
    card = os.path.join(folder, "card")
    for where in ("A-F", "Hacks"):
        os.makedirs(os.path.join(card, where))
        populate(os.path.join(card, where), {"Starfield Courier Deluxe Ed.sfc": b"usa", kept: b"europe",
                                             "Cloud Orchard - The Long Winter Saga (J).sfc": b"cloud"})

    def in_terminal(*arguments, cwd=card):
        leader, follower = pty.openpty()
        child = subprocess.Popen([exe, *arguments], cwd=cwd, env=QUIET_ENVIRONMENT, stdin=subprocess.DEVNULL,
                                 stdout=follower, stderr=subprocess.PIPE)
        os.close(follower)
        told = read_terminal(leader, 60).replace(b"\r\n", b"\n")
        return child.wait(timeout=60), told, child.stderr.read()

    status, told, err = in_terminal("-r")
    why = f"' keeps its name: 'Starfield Courier Deluxe Ed.smc' would have the stem of 'Starfield Courier Deluxe Ed.sfc'" \
          ", whose save it would share"
    expect((status, err.decode().splitlines()), (0, [f"romlist: no ROM in '.', so it gets no list"] + [
        f"romlist: '{kept}{why} (in './{where}')" for where in ("A-F", "Hacks")]), "-r: the warnings, each its folder's")
    expect(told.decode().splitlines()[:2], [f"romlist: './{where}': renamed 1 ROM and 0 companions; 1 long name kept"
                                            for where in ("A-F", "Hacks")], "-r: each folder's counts on the terminal")
    # One folder: its counts line, then the note; standard error to a file.
    here = os.path.join(folder, "one")
    os.mkdir(here)
    populate(here, {kept: b"europe", "Starfield Courier Deluxe Ed.sfc": b"usa",
                    "Moon Harbor Racing Championship (E).sfc": b"moon"})
    with open(os.path.join(folder, "log"), "wb") as log:
        result = subprocess.run([exe], cwd=here, env=QUIET_ENVIRONMENT, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=log)
    expect((result.returncode, result.stdout, read(os.path.join(folder, "log")).decode()),
           (0, NOTE, f"romlist: '{kept}{why}\n"), "a log: the long name kept, named")
    # A save copied since under the long stem of a ROM that run shortened:
    # this run moves it alone, and says so.
    populate(here, {"Moon Harbor Racing Championship (E).srm": b"save"})
    os.rename(os.path.join(here, kept), os.path.join(folder, kept))
    status, told, err = in_terminal(cwd=here)
    expect((status, told.decode().splitlines()[0]), (0, "romlist: renamed 0 ROMs and 1 companion"),
           "a run that moves a save alone")
    expect(os.path.exists(os.path.join(here, "Moon Harbor Racing Champion.srm")), True, "the save moved")


@case
def a_refused_rename_tells_its_own_reason(exe, folder):
    """On a read-only mount, and for a user the folder refuses."""
    posix_only("Wine maps its own errors")
    if in_private_mount(exe, "a_refused_rename_tells_its_own_reason"):
        return
    long = "A Game Whose Name Is Long Enough 00.smc"
    read_only = os.path.join(folder, "read-only")
    os.mkdir(read_only)
    populate(read_only, {long: b""})
    for command in (["mount", "--bind", read_only, read_only], ["mount", "-o", "remount,ro,bind", read_only]):
        mounted = subprocess.run(command, capture_output=True)
        if mounted.returncode != 0:
            raise Skip("cannot make a read-only bind mount: " + mounted.stderr.decode(errors="replace").strip())
    # In a plain run too, the file and the system's reason; the run fails.
    result = run(exe, read_only)
    expect(result.returncode, 1, "exit status on a read-only mount")
    expect(result.stderr.decode().splitlines()[0],
           f"romlist: cannot rename '{long}' -> '{long[:27]}.smc': Read-only file system", "the reason told")

    if not really_root():
        print("SKIPPED a_refused_rename_tells_its_own_reason: its refused folder needs root, to run romlist as "
              "another user")
        return
    # A sticky shared folder, as a card mounted for several users is: the
    # ordinary user may write there but not rename another's ROM. The list
    # is written, the refusal named, and the run ends with status 1.
    refused = os.path.join(folder, "refused")
    os.mkdir(refused)
    populate(refused, {long: b"", "quest.smc": b""})
    os.chmod(folder, 0o755)
    os.chmod(refused, 0o1777)
    state = os.path.join(folder, "nobody-state")
    os.mkdir(state, 0o700)
    os.chown(state, NOBODY, NOBODY)
    result = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", exe],
                            cwd=refused, capture_output=True, stdin=subprocess.DEVNULL,
                            env={**QUIET_ENVIRONMENT, "XDG_STATE_HOME": state})
    expect((result.returncode, result.stdout, result.stderr),
           (1, NOTE, f"romlist: cannot rename '{long}' -> '{long[:27]}.smc': Operation not permitted\n".encode()),
           "the refusal told to nobody, and the run's status")
    expect(read(os.path.join(refused, "Roms.lst")), expected_list(refused), "the list of the names as they stand")


@case
def error_boxes_name_the_file_and_the_reason(exe, folder):
    """Standard error keeps its fixed text; the dialog adds which file, in
    which folder, and why."""
    posix_only("the stand-in dialog programs are the POSIX boxes")
    if in_private_mount(exe, "error_boxes_name_the_file_and_the_reason"):
        return
    env, shown = dialogs(folder)
    cases = []
    # A folder named Roms.lst.
    folder_named = os.path.join(folder, "folder-named")
    os.mkdir(folder_named)
    populate(folder_named, {"quest.smc": b"", "Roms.lst": None})
    cases.append((folder_named, b"Can't open file", "create", "Is a directory"))
    # A read-only file system.
    read_only = os.path.join(folder, "read-only")
    os.mkdir(read_only)
    populate(read_only, {"quest.smc": b""})
    subprocess.run(["mount", "--bind", read_only, read_only], check=True)
    subprocess.run(["mount", "-o", "remount,ro,bind", read_only], check=True)
    cases.append((read_only, b"Can't open file", "create", "Read-only file system"))
    # A full disk.
    full = os.path.join(folder, "full")
    os.mkdir(full)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", full], capture_output=True)
    if mounted.returncode != 0:
        raise Skip("cannot mount a tiny tmpfs: " + mounted.stderr.decode(errors="replace").strip())
    for number in range(300):
        open(os.path.join(full, f"Full Disk Rom Number {number:03d}.smc"), "wb").close()
    cases.append((full, b"Can't write file", "write", "No space left on device"))
    for here, stderr, verb, reason in cases:
        env["XDG_STATE_HOME"] = os.path.join(folder, "state")
        expect_run(run(exe, here, env=env), 1, b"",
                   stderr + f"\nromlist: could not {verb} 'Roms.lst' in '{here}': {reason}\n".encode())
        expect(shown(), [["zenity", "--error", "--title=romlist", "--no-markup",
                          f"--text={stderr.decode()}\n\nromlist could not {verb} 'Roms.lst' in '{here}': {reason}"]],
               f"the error box for {reason}")
        # In a terminal the fixed text keeps its line, and the file and the
        # reason follow it.
        leader, follower = pty.openpty()
        child = subprocess.Popen([exe], cwd=here, env=QUIET_ENVIRONMENT, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        told = read_terminal(leader).replace(b"\r\n", b"\n")
        expect((child.wait(timeout=60), told),
               (1, stderr + f"\nromlist: could not {verb} 'Roms.lst' in '{here}': {reason}\n".encode()),
               f"in a terminal, for {reason}")
    subprocess.run(["umount", full])


@case
def a_usage_error_box_says_where_the_hint_runs(exe, folder):
    """Started from a file manager with a wrong option, romlist's error box
    gives the hint and where to run it; standard error keeps the hint
    alone."""
    posix_only("the stand-in dialog programs are the POSIX boxes")
    env, shown = dialogs(folder)
    told = "romlist: --undo takes one folder at a time\nTry 'romlist --help' for more information.\n"
    expect_run(run(exe, folder, "-u", ".", "..", env=env), 2, b"", told.encode())
    expect(shown(), [["zenity", "--error", "--title=romlist", "--no-markup",
                      "--text=" + told + "\nRun these in a terminal, in the folder."]],
           "the usage error's box")


@case
def nothing_to_undo_shows_in_a_box(exe, folder):
    posix_only("the stand-in dialog programs are the POSIX boxes")
    env, shown = dialogs(folder)
    here = os.path.join(folder, "roms")
    os.mkdir(here)
    text = f"nothing to undo in '{os.path.realpath(here)}': romlist has not renamed anything in this folder"
    expect_run(run(exe, here, "--undo", env=env), 1, b"", ("romlist: " + text + "\n").encode())
    expect(shown(), [["zenity", "--info", "--title=romlist", "--no-markup", "--text=" + text]],
           "an information box, as nothing failed")


@case
def several_folders_each_in_turn_with_one_note(exe, folder):
    """Each listed, each once however often named, its own journal for its
    undo; one note naming them; a folder without ROMs a warning; and a
    missing one refused before any is touched."""
    posix_only("the stand-in dialog programs are the POSIX boxes")
    env, shown = dialogs(folder)
    long = "A Game Whose Name Is Long Enough 00.smc"
    first, second, empty = (os.path.join(folder, name) for name in ("first", "second", "empty"))
    for here in (first, second, empty):
        os.mkdir(here)
    populate(first, {long: b"1", "quest.smc": b""})
    populate(second, {long: b"2", "other.fig": b""})
    populate(empty, {"notes.txt": b""})
    expect_run(run(exe, folder, "first", "second", "empty", "./first", env=env), 0, b"", b"")
    expect(shown(), [["zenity", "--warning", "--title=romlist", "--no-markup",
                      "--text=romlist has 1 warning:\n    1: folders without ROMs\n        romlist --dry-run --verbose "
                      "names each\nRun these in a terminal, in the folder.\n\n"
                      "no ROM in 'empty', so it gets no list"],
                     ["zenity", "--info", "--title=Finished :: 4417R6", "--no-markup",
                      "--text=" + NOTE_TEXT + "\n\nIn each of these 2 folders:\n  first: renamed 1 ROM and 0 companions"
                      "\n  second: renamed 1 ROM and 0 companions"]],
           "the warning box, then one note naming the folders, and what changed in each")
    short = long[:27] + ".smc"
    for here, other in ((first, "QUEST.SMC:Quest"), (second, "OTHER.FIG:Other")):
        lines = sorted([f"{short.upper()}:{short[:-4]}", other], key=str.lower)
        expect(read(os.path.join(here, "Roms.lst")), "".join(line + "\n" for line in lines).encode(),
               f"{here}: Roms.lst")
    # Each folder's run is undone on its own.
    expect(run(exe, second, "--undo").returncode, 0, "undo in the second folder")
    expect(sorted(os.listdir(second)), sorted([long, "other.fig"]), "the second folder undone")
    expect(run(exe, first, "--undo").returncode, 0, "undo in the first folder")
    expect(sorted(os.listdir(first)), sorted([long, "quest.smc"]), "the first folder undone")
    # A dry run tells which folder each part is of, and a plain run in a
    # terminal ends with the note as text.
    result = run(exe, folder, "-n", "first", "empty")
    expect(result.returncode, 0, "a dry run's status")
    lines = result.stdout.decode().splitlines()
    expect([lines[0], lines[1], lines[-2]], ["first:", f"rename '{long}' -> '{short}'", "empty:"], "headings")
    expect(result.stderr, b"romlist: no ROM in 'empty', so it gets no list\n", "the dry run's warning")
    result = run(exe, folder, "first", "second")
    expect_run(result, 0, NOTE + b"\nIn each of these 2 folders:\n  first\n  second\n", b"")
    # A folder without ROMs before one that reads itself again under its
    # lock (its list is to be written): the warning is told all the same,
    # plainly and verbosely.
    for options in ((), ("-v",)):
        os.remove(os.path.join(second, "Roms.lst"))
        result = run(exe, folder, *options, "empty", "second")
        expect((result.returncode, result.stderr), (0, b"romlist: no ROM in 'empty', so it gets no list\n"),
               f"the warning of a folder before another, {options}")
        expect(result.stdout.endswith(NOTE + b"\nIn 1 folder:\n  second\n"), True, f"the note: {result.stdout!r}")
    # Only folders without ROMs: the empty-folder warning, once.
    expect_run(run(exe, folder, "empty", "empty", env=env), 0, b"", b"")
    expect([box[2] for box in shown()], ["--title=Error Starting Program"], "the boxes: one folder named twice")
    # A missing folder among them is told, and the others go on, as mv and cp
    # go on; the run ends with status 1.
    os.remove(os.path.join(first, "Roms.lst"))
    os.rename(os.path.join(first, short), os.path.join(first, long))
    result = run(exe, folder, "missing", "first")
    expect_run(result, 1, NOTE + b"\nIn 1 folder:\n  first\n",
               b"romlist: cannot work in 'missing': No such file or directory\n")
    expect(sorted(os.listdir(first)), sorted(["Roms.lst", short, "quest.smc"]), "the first folder")


@case
def several_folders_go_on_after_one_fails(exe, folder):
    """Three folders, the middle one failing: its failure is told, naming
    it as typed and the reason, the others get their lists and the note,
    and the run ends with status 1, as cp and mv do. For a list that cannot
    be made, and, as an ordinary user, a folder that cannot be read, which
    must not fail the folder after it."""
    posix_only("the unreadable folder is made with POSIX permissions")
    user, uid = ordinary_user()
    exe = executable_for(exe, folder)
    long = "A Game Whose Name Is Long Enough (USA).smc"
    rows = [("Roms.lst a folder", {"Roms.lst": None},
             b"Can't open file\nromlist: could not create 'Roms.lst' in 'B': Is a directory\n"),
            ("unreadable", "unreadable", b"romlist: 'B': cannot read the folder: Permission denied\n")]
    for row, (what, broken, told) in enumerate(rows):
        here = os.path.join(folder, str(row))
        os.mkdir(here)
        for name in "ABC":
            os.mkdir(os.path.join(here, name))
            populate(os.path.join(here, name), {long: name.encode(), "quest.smc": b""})
        if broken == "unreadable":
            os.chmod(os.path.join(here, "B"), 0o311)
        else:
            populate(os.path.join(here, "B"), broken)
        for root, dirs, files in os.walk(here):
            for name in dirs + files:
                give(os.path.join(root, name), uid)
        give(here, uid)
        env = dict(QUIET_ENVIRONMENT, XDG_STATE_HOME=os.path.join(here, "state"))
        result = subprocess.run([exe, "A", "B", "C"], cwd=here, capture_output=True, env=env,
                                stdin=subprocess.DEVNULL, timeout=60, **user)
        os.chmod(os.path.join(here, "B"), 0o755)
        expect_run(result, 1, NOTE + b"\nIn each of these 2 folders:\n  A\n  C\n", told)
        for name in "AC":
            expect(read(os.path.join(here, name, "Roms.lst")),
                   b"A GAME WHOSE NAME IS LONG E.SMC:A Game Whose Name Is Long E\nQUEST.SMC:Quest\n",
                   f"{what}: {name}'s list")


@case
def a_journal_lost_in_one_of_several_folders_ends_with_status_1(exe, folder):
    """The journal fills its disk in the first of two folders: both get
    their lists, and the run ends with status 1, the loss told."""
    posix_only("the state disk is a tmpfs")
    if in_private_mount(exe, "a_journal_lost_in_one_of_several_folders_ends_with_status_1"):
        return
    state = os.path.join(folder, "state")
    os.mkdir(state)
    first, second = os.path.join(folder, "first"), os.path.join(folder, "second")
    os.mkdir(first)
    os.mkdir(second)
    populate(first, {f"Long Rom Name {i:05d} Waiting For Its Short Form (U).smc": b"" for i in range(1500)})
    populate(second, {"quest.smc": b""})
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", state], capture_output=True)
    if mounted.returncode != 0:
        raise Skip("cannot mount a tiny tmpfs: " + mounted.stderr.decode(errors="replace").strip())
    try:
        result = run(exe, folder, "first", "second", env=dict(QUIET_ENVIRONMENT, XDG_STATE_HOME=state))
    finally:
        subprocess.run(["umount", state])
    expect((result.returncode, result.stdout), (1, NOTE + b"\nIn each of these 2 folders:\n  first\n  second\n"),
           "the status and the note")
    expect(result.stderr.startswith(f"romlist: cannot write the journal in '{state}/romlist': No space left on "
                                    f"device; ".encode()), True, f"the loss told: {result.stderr!r}")
    expect(os.path.exists(os.path.join(second, "Roms.lst")), True, "the second folder's list")


def window_of(how, what, env):
    """The widest X window found by xdotool search --how what, once one
    appears, and its width."""
    # Asked again and again rather than with --sync, whose one search can
    # miss a window that is mapped while it starts.
    deadline = time.monotonic() + 60
    while True:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", how, what], env=env, capture_output=True,
                               text=True, timeout=60)
        if found.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    expect(found.returncode, 0, f"a window by {how} {what!r} appeared")
    time.sleep(1.5)  # let it draw before the screenshot
    widths = {}
    for window in found.stdout.split():
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window], env=env, capture_output=True,
                                  text=True).stdout
        if match := re.search(r"Geometry: (\d+)x", geometry):
            widths[window] = int(match.group(1))
    expect(bool(widths), True, f"the geometry of the windows by {how} {what!r}")
    window = max(widths, key=widths.get)
    return window, widths[window]


def screenshot(env, name):
    shot = artifact(name)
    subprocess.run(["import", "-display", env["DISPLAY"], "-window", "root", shot], env=env, check=True, timeout=60)
    print(f"screenshot: {shot}")


def dismiss(window, env):
    """Clicks the OK button, at the box's lower right in kdialog and zenity
    alike. (A key would do too, but kdialog takes a Return meant for one box
    into the next.)"""
    # On a loaded machine a click can come before the box takes pointer
    # input, or while it still settles its size: it is tried again, with
    # the geometry read afresh, a few times. The X server hands a window's
    # number to the next program's window once its own is gone, so the next
    # box may well bear this one's number: a box is known by its number and
    # its process, and once that box is no longer shown it is never clicked
    # again, so that a click meant for it cannot close the next.
    def owner():
        return subprocess.run(["xdotool", "getwindowpid", window], env=env, capture_output=True,
                              text=True).stdout.strip()

    pid = owner()

    def shown():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""], env=env, capture_output=True,
                               text=True)
        return window in found.stdout.split() and owner() == pid

    for _ in range(4):
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window], env=env, capture_output=True,
                                  text=True).stdout
        size = re.search(r"Geometry: (\d+)x(\d+)", geometry)
        if not size or not shown():
            return  # gone already
        width, height = map(int, size.groups())
        subprocess.run(["xdotool", "mousemove", "--window", window, str(width - 50), str(height - 25), "click", "1"],
                       env=env, check=True, timeout=30)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if not shown():
                return
            time.sleep(0.1)
    raise AssertionError(f"window {window} is still shown after four clicks on its OK button")


@case
def real_dialogs_show_the_warning_box_then_the_note_whole(exe, folder):
    """Under Xvfb, with a window manager to draw the captions: kdialog and
    zenity show the warning box, then the note, each waited for; kdialog's
    box is wide enough for its caption; an error box names file and
    reason. The screenshots are left in the test artifacts."""
    posix_only("these are the POSIX dialogs")
    with xvfb(("openbox", "kdialog", "zenity", "xdotool", "import"), "1024x768x24") as display:
        env = {k: v for k, v in QUIET_ENVIRONMENT.items() if k != "XDG_CURRENT_DESKTOP"}
        env.update(DISPLAY=display, XDG_RUNTIME_DIR=os.path.join(folder, "runtime"))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        manager = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1)
            roms = long_roms(12)
            for desktop in ("KDE", "GNOME"):
                here = os.path.join(folder, desktop)
                os.mkdir(here)
                populate(here, {name: b"" for name in roms})
                populate(here, {save: b"save" for _, save in roms.values()})
                # Its escape is shown as written, on one line: kdialog would
                # make a backslash and an n a line break (the screenshot).
                open(os.path.join(here, "line\nfeed.smc"), "wb").close()
                populate(here, twins(roms))
                env["XDG_CURRENT_DESKTOP"] = desktop
                romlist = subprocess.Popen([exe], cwd=here, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                window, _ = window_of("--name", "^romlist", env)
                screenshot(env, f"{desktop.lower()}-warning-box.png")
                expect(romlist.poll(), None, f"{desktop}: romlist waits while the warning box is open")
                dismiss(window, env)
                window, width = window_of("--name", "^Finished :: 4417R6", env)
                screenshot(env, f"{desktop.lower()}-note.png")
                if desktop == "KDE":
                    # The same box unpadded, for its width.
                    bare = subprocess.Popen(["kdialog", "--title", "Finished :: 4417R6", "--msgbox", NOTE_TEXT],
                                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    _, unpadded = window_of("--pid", str(bare.pid), env)
                    screenshot(env, "kde-note-unpadded.png")
                    bare.kill()
                    bare.wait()
                    expect(width >= unpadded + 50, True, f"kdialog's note {width} px wide, unpadded {unpadded} px")
                dismiss(window, env)
                out, err = romlist.communicate(timeout=60)
                expect((romlist.returncode, out, err), (0, b"", b""), f"{desktop}: romlist once both are dismissed")
                # An error box: a folder named Roms.lst, in a folder whose
                # long names now shorten, with nothing to warn of.
                for twin in twins(roms):
                    os.remove(os.path.join(here, twin))
                os.remove(os.path.join(here, "line\nfeed.smc"))
                os.remove(os.path.join(here, "Roms.lst"))
                os.mkdir(os.path.join(here, "Roms.lst"))
                romlist = subprocess.Popen([exe], cwd=here, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                window, _ = window_of("--name", "^romlist", env)
                screenshot(env, f"{desktop.lower()}-error-box.png")
                dismiss(window, env)
                out, err = romlist.communicate(timeout=60)
                expect((romlist.returncode, err), (1, CANT_OPEN), f"{desktop}: the failed run")
        finally:
            manager.terminate()
            manager.wait()


if __name__ == "__main__":
    sys.exit(main())
