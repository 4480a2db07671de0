#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""--undo on real folders: each case checks every entry's contents after the
undo against what the folder held before the run. Then the undo's trust in
its journal (records that name anything but an entry of the folder, other
versions, damage, FIFOs), and kills at random moments and before each
system call of both the run and the undo.

Usage: undo.py --list | undo.py ROMLIST CASE [--seed N]
"""
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

from harness import (ALL_BACK, LONG_FOLDER, NOT_RENAMED, NOTE, NO_LEAK_CHECK_ENVIRONMENT, ON_WINDOWS, QUIET_ENVIRONMENT,
                     ROM, SHORT, Tally, case, exfat_mount, expect, expect_run, journals, main, nothing_to_undo, option,
                     own_state,
                     populate, posix_only, read, require_program, run, seed, snapshot, snapshot_all, state_folder,
                     expected_list,
                     summary, undo, with_private_mounts)

# A folder with collisions, a taken short name, companions and an old list.
FOLDER = {
    **LONG_FOLDER,
    "Cloud Orchard - The Long Winter Saga (J).srm": b"cloud save",
    "Cloud Orchard - The Long Winter Saga (J).ips": b"cloud patch",
    "A Long Sub-Folder Of A Rom Image (U).sfc": None,
    "A Long Sub-Folder Of A Rom Image (U).sfc/inside": b"inside",
}
def not_complete(folder, left, first, again=True, dry=False):
    """What an undo that leaves names says (or, dry, foresees): each name
    left (the lines left), then its last word, with the first name's
    reason."""
    count = f"{len(left)} {'name' if len(left) == 1 else 'names'}"
    return ("".join(f"romlist: {line}\n" for line in left) + f"romlist: the undo {'would not be' if dry else 'is not'} "
            f"complete: {count} could not be given back ({first})" +
            ("; romlist --undo tries them again" if again and not dry else "") + "\n").encode()


@case
def gives_back_long_names_companions_and_the_old_list(exe, folder):
    populate(folder, FOLDER)
    before = snapshot(folder)
    expect(run(exe, folder, "--companions").returncode, 0, "the run's exit status")
    changed = snapshot(folder)
    expect(changed != before, True, "the run changed the folder")
    dry = undo(exe, folder, "--dry-run")
    expect(dry.returncode, 0, "the dry undo's exit status")
    expect(snapshot(folder), changed, "the folder after a dry undo")
    told = sorted(dry.stdout.decode().splitlines())
    expect(len([line for line in told if line.startswith("rename '")]), 5, "renames a dry undo shows")
    expect("'Roms.lst' would go back to what it held before" in told, True, "the list in a dry undo")
    result = undo(exe, folder, "--verbose")
    expect(result.returncode, 0, "exit status")
    # The refused renames (a short name taken) are no renames to undo.
    expect(result.stderr, b"", "standard error")
    told_back = sorted(line.replace("rename '", "renamed '") for line in told if line.startswith("rename '"))
    expect(sorted(result.stdout.decode().splitlines()),
           sorted(told_back + summary(folder, 5, "Roms.lst restored").decode().splitlines()),
           "what a verbose undo tells")
    expect(snapshot(folder), before, "the folder after the undo")
    expect_run(undo(exe, folder), 1, b"", nothing_to_undo(folder, ALL_BACK))


@case
def a_save_written_anew_since_follows_its_rom_back(exe, folder):
    """A save that its emulator wrote anew after the run, a new file moved
    over the old one as programs save whole, follows its ROM back, on a
    file system that knows entries by inode (ext4 with birth times, NTFS)
    as on a card, which knows them by contents."""
    save, short_save = ROM[:-4] + ".srm", SHORT[:-4] + ".srm"
    populate(folder, {ROM: b"the rom", save: b"the old save"})
    expect(run(exe, folder).returncode, 0, "the run")
    expect(sorted(os.listdir(folder)), sorted([SHORT, short_save, "Roms.lst"]), "the folder after the run")
    populate(folder, {"save.tmp": b"the new save"})
    os.replace(os.path.join(folder, "save.tmp"), os.path.join(folder, short_save))
    expect_run(undo(exe, folder), 0, summary(folder, 2, "Roms.lst removed"), b"")
    expect(sorted(os.listdir(folder)), sorted([ROM, save]), "the folder after the undo")
    expect(read(os.path.join(folder, save)), b"the new save", "the new save under the long stem")


@case
def two_undos_reverse_two_runs(exe, folder):
    populate(folder, {"Roms.lst": b"the first list\n", "First Long Rom Name Of The Folder (U).smc": b"1"})
    first = snapshot(folder)
    expect(run(exe, folder).returncode, 0, "first run")
    populate(folder, {"Second Long Rom Name Of The Folder (E).fig": b"2"})
    second = snapshot(folder)
    expect(run(exe, folder).returncode, 0, "second run")
    expect(run(exe, folder).returncode, 0, "a third run, which renames nothing and journals nothing")
    expect(undo(exe, folder).returncode, 0, "first undo")
    expect(snapshot(folder), second, "after one undo: as before the second run")
    expect(undo(exe, folder).returncode, 0, "second undo")
    first[b"Second Long Rom Name Of The Folder (E).fig"] = ("file", b"2")  # added by hand, kept
    expect(snapshot(folder), first, "after two undos: as before the first run")
    expect(undo(exe, folder).returncode, 1, "a third undo")


@case
def undoes_every_folder_below_past_those_with_nothing_to_undo(exe, folder):
    """--undo -r over a card whose top holds no ROM, one of whose folders
    had nothing renamed and another a long name made again since: each of
    the others gets its names and its list back, told as its own, and each
    with nothing to undo is told, as information; the status is 1 for the
    name left alone. Without that one, every name comes back with status 0;
    a second undo then finds nothing anywhere, status 1."""
    card = os.path.join(folder, "card")
    os.makedirs(card)
    populate(card, {"a": None, "b": None, "c": None, "d": None})
    populate(os.path.join(card, "a"), {ROM: b"a rom", ROM[:-4] + ".srm": b"a save"})
    populate(os.path.join(card, "b"), {"Short.sfc": b"short"})
    made_again = "Made Again Since The Run In Folder C (U).smc"
    populate(os.path.join(card, "c"), {made_again: b"c rom"})
    populate(os.path.join(card, "d"), {"Another Long Rom Name For Folder D (E).fig": b"d rom"})
    before = snapshot(card)
    expect(run(exe, folder, "-r", "card").returncode, 0, "the recursive run")
    populate(os.path.join(card, "c"), {made_again: b"made again"})
    result = undo(exe, folder, "-r", "card")
    after = snapshot(card)
    for kept in ("b/Roms.lst", "c/Roms.lst", "c/" + made_again[:27] + ".smc"):
        expect(after.pop(kept.encode(), None) is not None, True, f"{kept} after the undo")
    expect(after, {**before, f"c/{made_again}".encode(): ("file", b"made again")},
           f"the card after --undo -r: {result.stderr!r}")
    expect(result.returncode, 1, "the undo's status")
    # A folder found below is named with the system's separator.
    for name in ("card", "card\\b" if ON_WINDOWS else "card/b"):
        expect(f"romlist: nothing to undo in '{name}': {NOT_RENAMED}\n".encode() in result.stderr, True,
               f"what the undo says of {name}: {result.stderr!r}")
    expect(result.stderr.count(b"the undo is not complete: 1 name could not be given back"), 1,
           f"the folder left incomplete, told once: {result.stderr!r}")
    # The same card with nothing left behind.
    shutil.rmtree(card)
    os.makedirs(card)
    populate(card, {"a": None, "b": None})
    populate(os.path.join(card, "a"), {ROM: b"a rom", ROM[:-4] + ".srm": b"a save"})
    populate(os.path.join(card, "b"), {"Short.sfc": b"short"})
    before = snapshot(card)
    expect(run(exe, folder, "-r", "card").returncode, 0, "the second card's recursive run")
    result = undo(exe, folder, "-r", "card")
    after = snapshot(card)
    expect(after.pop(b"b/Roms.lst", None) is not None, True, "b/Roms.lst after the undo")
    expect((result.returncode, after), (0, before), f"the second card after --undo -r: {result.stderr!r}")
    again = undo(exe, folder, "-r", "card")
    expect((again.returncode, again.stderr.count(b"romlist: nothing to undo in '")), (1, 3),
           f"an undo with nothing to undo anywhere: {again.stderr!r}")


@case
def refused_renames_leave_nothing_to_undo(exe, folder):
    """A second run whose only rename is refused (its short name is taken)
    leaves no run behind: one undo reverses the first run, silently."""
    posix_only("the journal is looked for under XDG_STATE_HOME")
    populate(folder, {"Roms.lst": b"old\n", "Twin Long Rom Name Of The Folder (U).smc": b"U",
                      "Twin Long Rom Name Of The Folder (E).smc": b"E"})
    before = snapshot(folder)
    expect(run(exe, folder).returncode, 0, "the first run, which shortens one twin")
    expect(len(journals()), 1, "runs journalled")
    expect(run(exe, folder).returncode, 0, "the second run, whose one rename is refused")
    expect(len(journals()), 1, "runs journalled after the second run")
    expect_run(undo(exe, folder), 0, summary(folder, 1, "Roms.lst restored"), b"")
    expect(snapshot(folder), before, "the folder after one undo")


@case
def never_gives_a_name_to_a_file_of_the_same_size_and_time(exe, folder):
    """Regional dumps of one game share size and time: the one whose rename
    was refused, deleted since, never lends its long name to the other."""
    twins = {"Starfield Courier Deluxe Edition (U) [!].smc": b"same", "Starfield Courier Deluxe Edition (E) [!].smc":
             b"same"}
    populate(folder, twins)
    for name in twins:
        os.utime(os.path.join(folder, name), ns=(1_600_000_000_000_000_000, 1_600_000_000_000_000_000))
    names_before = sorted(os.listdir(folder))
    expect(run(exe, folder).returncode, 0, "run")
    kept = [n for n in os.listdir(folder) if n in twins][0]
    given = [n for n in twins if n != kept][0]
    os.remove(os.path.join(folder, kept))
    expect_run(undo(exe, folder), 0, summary(folder, 1, "Roms.lst removed"), b"")
    expect(sorted(os.listdir(folder)), sorted(n for n in names_before if n != kept), "names after the undo")
    expect(os.path.exists(os.path.join(folder, given)), True, "the shortened twin has its own long name back")


@case
def keeps_a_short_name_whose_long_name_exists_again(exe, folder):
    long_name = "Starfield Courier Deluxe Edition (U) [!].smc"
    populate(folder, {long_name: b"the rom", "other.smc": b""})
    expect(run(exe, folder).returncode, 0, "run")
    populate(folder, {long_name: b"made again"})
    listed = read(os.path.join(folder, "Roms.lst"))
    short = "Starfield Courier Deluxe Ed.smc"
    left = [f"'{short}' keeps its name: '{long_name}' exists again"], f"'{short}': '{long_name}' exists again"
    changed = snapshot(folder)
    # A dry undo foresees the name left, and the status, changing nothing.
    expect_run(undo(exe, folder, "--dry-run"), 1, b"", not_complete(folder, *left, dry=True))
    expect(snapshot(folder), changed, "the folder after a dry undo")
    result = undo(exe, folder)
    expect_run(result, 1, b"", not_complete(folder, *left))
    expect(read(os.path.join(folder, long_name)), b"made again", "the long name made again")
    expect(read(os.path.join(folder, short)), b"the rom", "the short name kept")
    # While the short name stays, so does the list that names it.
    expect(read(os.path.join(folder, "Roms.lst")), listed, "the run's list, while the short name stays")
    # Once the long name is free again, the next undo takes up what is left;
    # there was no list before the run: the one it wrote goes.
    os.remove(os.path.join(folder, long_name))
    expect_run(undo(exe, folder), 0, summary(folder, 1, "Roms.lst removed"), b"")
    expect(sorted(os.listdir(folder)), [long_name, "other.smc"], "the folder after the second undo")
    expect(read(os.path.join(folder, long_name)), b"the rom", "the long name given back")


@case
def a_partial_undo_lists_the_names_as_they_stand(exe, folder):
    """An undo that gives back some names but not one (its long name taken
    again) writes Roms.lst for the names as they stand, with no dead entry;
    once the long name is free, the next undo gives back the rest and puts
    back the list the run replaced."""
    other = "Another Long Rom Name That Is Shortened Too.sfc"
    rows = [
        # what, the list before the run (None: none), what the last undo says of it
        ("an old list", b"OLD LIST.SMC:Old list\n", "Roms.lst restored"),
        ("no list", None, "Roms.lst removed"),
    ]
    for row, (what, old_list, told) in enumerate(rows):
        here = os.path.join(folder, str(row))
        os.makedirs(here)
        populate(here, {ROM: b"the rom", other: b"the other", "short.fig": b"",
                        **({"Roms.lst": old_list} if old_list else {})})
        before = snapshot(here)
        expect(run(exe, here).returncode, 0, f"{what}: the run")
        populate(here, {ROM: b"made again"})
        left = [f"'{SHORT}' keeps its name: '{ROM}' exists again"], f"'{SHORT}': '{ROM}' exists again"
        expect_run(undo(exe, here), 1, b"", not_complete(here, *left))
        expect(sorted(os.listdir(here)), sorted([ROM, SHORT, other, "short.fig", "Roms.lst"]),
               f"{what}: the names after the partial undo")
        expect(read(os.path.join(here, "Roms.lst")), expected_list(here), f"{what}: the list after the partial undo")
        os.remove(os.path.join(here, ROM))
        expect_run(undo(exe, here), 0, summary(here, 1, told), b"")
        expect(snapshot(here), before, f"{what}: the folder after the second undo")


@case
def leaves_a_list_written_since_alone(exe, folder):
    populate(folder, {"Roms.lst": b"old\n", ROM: b"x"})
    expect(run(exe, folder).returncode, 0, "run")
    populate(folder, {"Roms.lst": b"edited by hand\n"})
    result = undo(exe, folder)
    expect_run(result, 0, summary(folder, 1, "Roms.lst left as it is"),
               b"romlist: 'Roms.lst' has changed since that run, so it is left as it is\n")
    expect(read(os.path.join(folder, "Roms.lst")), b"edited by hand\n", "Roms.lst")
    expect(sorted(os.listdir(folder)), [ROM, "Roms.lst"], "the long name back")


@case
def never_touches_another_folder_at_the_same_path(exe, folder):
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    populate(roms, {ROM: b"x"})
    expect(run(exe, roms).returncode, 0, "run")
    os.rename(roms, os.path.join(folder, "moved"))
    os.mkdir(roms)
    populate(roms, {SHORT: b"another folder's", "Roms.lst": b"its list\n"})
    before = snapshot(folder)
    expect_run(undo(exe, roms), 1, b"", nothing_to_undo(roms, NOT_RENAMED))
    expect(snapshot(folder), before, "both folders")
    # The moved folder is still the one that run renamed in.
    expect_run(undo(exe, os.path.join(folder, "moved")), 0, summary(os.path.join(folder, "moved"), 1,
                                                                    "Roms.lst removed"), b"")
    expect(os.listdir(os.path.join(folder, "moved")), [ROM], "the moved folder after its undo")


@case
def a_run_that_cannot_journal_renames_nothing_and_says_so(exe, folder):
    """A state folder that is a file, or one the user cannot write (a tiny
    full tmpfs is journal.py's): no name changes unrecorded; the list names
    the ROMs as they stand, and the run ends with status 1."""
    posix_only("the journal's folder there is %LOCALAPPDATA%, which Wine sets from its prefix")
    blocked = os.path.join(folder, "state")
    with open(blocked, "wb") as f:
        f.write(b"a file where the state folder would be")
    closed = os.path.join(folder, "closed")
    os.makedirs(os.path.join(closed, "romlist"), mode=0o700)
    os.chmod(os.path.join(closed, "romlist"), 0o500)
    rows = [(blocked, f"{blocked}/romlist", "Not a directory")]
    if os.geteuid() != 0:  # root writes into a folder of mode 0500 all the same
        rows.append((closed, f"{closed}/romlist", "Permission denied"))
    for state, where, reason in rows:
        roms = os.path.join(folder, f"roms-{len(os.listdir(folder))}")
        os.mkdir(roms)
        populate(roms, {ROM: b"x", "Other Game With A Long Name (U).sfc": b"y", "Roms.lst": b"OLD.SMC:Old\n"})
        env = {**QUIET_ENVIRONMENT, "XDG_STATE_HOME": state}
        result = run(exe, roms, env=env)
        expect_run(result, 1, NOTE, f"romlist: cannot keep a journal in '{where}': {reason}; no name was changed, "
                   "as none is changed unrecorded\n".encode())
        expect(sorted(os.listdir(roms)), sorted([ROM, "Other Game With A Long Name (U).sfc", "Roms.lst"]),
               f"{reason}: no name changed")
        expect(read(os.path.join(roms, "Roms.lst")), expected_list(roms), f"{reason}: the list of the names as they are")
        before = snapshot(roms)
        expect(undo(exe, roms, env=env).returncode, 1, f"{reason}: the undo of a run that renamed nothing")
        expect(snapshot(roms), before, f"{reason}: the folder after that undo")
    os.chmod(os.path.join(closed, "romlist"), 0o700)


def saves_made_since_follow(exe, here):
    """After a run, the cartridge writes a game's save under its short stem;
    the undo takes it back with the ROM to the long stem. One whose long
    name is taken keeps its name, named, and the undo is not complete; a
    ROM of that short stem added since keeps the save as its own."""
    long, other, third = ("Cloud Orchard - The Long Winter Saga (J).sfc", "Moon Harbor Racing Championship (E).sfc",
                          "Pixel Knight Adventures Deluxe (U).smc")
    short = {name: name[:27] + name[-4:] for name in (long, other, third)}
    populate(here, {long: b"cloud", other: b"moon", third: b"pixel"})
    expect(run(exe, here).returncode, 0, "the run")
    # Saves written on the cartridge since, one patch too, and one copied
    # from a computer under the long stem; a ROM added since under the
    # third's short stem, in another ending.
    populate(here, {short[long][:-4] + ".srm": b"cloud's new save", short[long][:-4] + ".ips": b"cloud patch",
                    short[other][:-4] + ".srm": b"moon's new save", other[:-4] + ".srm": b"moon's old save",
                    short[third][:-4] + ".srm": b"the new game's save", short[third][:-4] + ".sfc": b"a game added since"})
    result = undo(exe, here)
    conflict = f"'{short[other][:-4]}.srm'"
    expect((result.returncode, result.stdout), (1, b""), "the undo's status")
    expect(result.stderr.decode(), f"romlist: {conflict} keeps its name: '{other[:-4]}.srm' exists, so it cannot follow "
           f"its ROM\nromlist: the undo is not complete: 1 name could not be given back ({conflict}: "
           f"'{other[:-4]}.srm' exists)\n", "the save that cannot follow, named")
    expect({n: read(os.path.join(here, n)) for n in os.listdir(here) if n != "Roms.lst"}, {
        long: b"cloud", long[:-4] + ".srm": b"cloud's new save", long[:-4] + ".ips": b"cloud patch",
        other: b"moon", other[:-4] + ".srm": b"moon's old save", short[other][:-4] + ".srm": b"moon's new save",
        third: b"pixel", short[third][:-4] + ".srm": b"the new game's save", short[third][:-4] + ".sfc":
        b"a game added since"}, "each save with its game")
    # Every ROM went back: a second undo finds nothing of that run standing.
    expect_run(undo(exe, here), 1, b"", nothing_to_undo(here, ALL_BACK))


@case
def an_undo_takes_the_saves_made_since_with_their_roms(exe, folder):
    saves_made_since_follow(exe, folder)
    # The summary counts them, and a dry undo shows them.
    here = os.path.join(folder, "plain")
    os.mkdir(here)
    populate(here, {ROM: b"rom"})
    expect(run(exe, here).returncode, 0, "the run")
    populate(here, {SHORT[:-4] + ".srm": b"save"})
    dry = undo(exe, here, "--dry-run")
    expect(dry.stdout.decode().splitlines()[:2], [f"rename '{SHORT}' -> '{ROM}'",
                                                  f"rename '{SHORT[:-4]}.srm' -> '{ROM[:-4]}.srm'"], "the dry undo")
    expect_run(undo(exe, here), 0, summary(here, 1, "Roms.lst removed").replace(
        b"given back, ", b"given back, 1 companion made since followed its ROM, "), b"")
    expect(sorted(os.listdir(here)), sorted([ROM, ROM[:-4] + ".srm"]), "the folder after the undo")


@case
@with_private_mounts
def an_undo_takes_the_saves_made_since_with_their_roms_on_exfat(exe, folder):
    with exfat_mount(folder) as card:
        saves_made_since_follow(exe, card)


@case
def honours_xdg_state_home_and_defaults_to_local_state(exe, folder):
    posix_only("the journal's folder there is %LOCALAPPDATA%, which Wine sets from its prefix")
    home = os.path.join(folder, "home")
    os.mkdir(home)
    for variable, where in [("XDG_STATE_HOME", os.path.join(folder, "xdg")), (None, home + "/.local/state"),
                            ("relative/state", home + "/.local/state")]:
        roms = os.path.join(folder, f"roms-{len(os.listdir(folder))}")
        os.mkdir(roms)
        populate(roms, {ROM: b"x"})
        env = {k: v for k, v in QUIET_ENVIRONMENT.items() if k != "XDG_STATE_HOME"}
        env["HOME"] = home
        if variable == "XDG_STATE_HOME":
            env["XDG_STATE_HOME"] = where
        elif variable:
            env["XDG_STATE_HOME"] = variable  # not absolute: ignored
        state = os.path.join(where, "romlist")
        earlier = len(os.listdir(state)) if os.path.isdir(state) else 0
        expect(run(exe, roms, env=env).returncode, 0, "run")
        expect(len(os.listdir(state)), earlier + 1, f"journals in {where}")
        expect(oct(os.stat(os.path.join(where, "romlist")).st_mode & 0o777), "0o700", "state folder's mode")
        expect(undo(exe, roms, env=env).returncode, 0, "undo")
        expect(os.listdir(roms), [ROM], "the folder after undo")
        # The run's file stays, with nothing left of it to undo.
        expect(len(os.listdir(state)), earlier + 1, "journals once the run is undone")
        expect(undo(exe, roms, env=env).stderr, nothing_to_undo(roms, ALL_BACK), "a second undo")


@case
def leaves_an_entry_put_under_the_short_name_since(exe, folder):
    populate(folder, {ROM: b"the rom"})
    expect(run(exe, folder).returncode, 0, "run")
    # Another file, made while the renamed one still exists (so that it
    # cannot take over its inode number), then put in its place.
    populate(folder, {"another": b"another file, put there since"})
    os.replace(os.path.join(folder, "another"), os.path.join(folder, SHORT))
    before = snapshot(folder)
    result = undo(exe, folder)
    reason = "it is not the entry that became it"
    expect_run(result, 1, b"", not_complete(folder, [f"'{SHORT}' keeps its name: {reason}"], f"'{SHORT}': {reason}",
                                            again=False))
    before.pop(b"Roms.lst")  # there was none before the run: the run's own goes
    expect(snapshot(folder), before, "the folder after the undo")


@case
def a_journal_cut_short_takes_no_later_run_along(exe, folder):
    posix_only("the journal is looked for under XDG_STATE_HOME")
    populate(folder, {"First Long Rom Name Of The Folder (U).smc": b"1"})
    expect(run(exe, folder).returncode, 0, "first run")
    expect(len(journals()), 1, "journals")
    with open(os.path.join(state_folder(), journals()[0]), "ab") as f:
        f.write(b"back\t0")  # a record cut short, as by a crash
    populate(folder, {"Second Long Rom Name Of The Folder (E).fig": b"2"})
    second = snapshot(folder)
    expect(run(exe, folder).returncode, 0, "second run")
    expect(undo(exe, folder).returncode, 0, "undo")
    expect(snapshot(folder), second, "after one undo: as before the second run only")
    expect(undo(exe, folder).returncode, 0, "the undo of the run whose journal was cut short")
    expect(sorted(os.listdir(folder)), ["First Long Rom Name Of The Folder (U).smc",
                                        "Second Long Rom Name Of The Folder (E).fig"], "after two undos")
    # The torn record went before the undo wrote its own: the journal reads.
    expect_run(undo(exe, folder), 1, b"", nothing_to_undo(folder, ALL_BACK))


@case
def says_what_it_did_in_a_box_where_boxes_are_dialogs(exe, folder):
    posix_only("Windows shows its own MessageBox, which the Windows tests look at")
    bin_dir = os.path.join(folder, "bin")
    os.mkdir(bin_dir)
    record = os.path.join(folder, "record")
    with open(os.path.join(bin_dir, "zenity"), "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$RECORD\"\n")
    os.chmod(os.path.join(bin_dir, "zenity"), 0o755)
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    populate(roms, {ROM: b"x"})
    expect(run(exe, roms).returncode, 0, "run")
    env = dict(QUIET_ENVIRONMENT, PATH=bin_dir, RECORD=record, DISPLAY=":77", XDG_CURRENT_DESKTOP="GNOME")
    for status, kind, text in [
            (0, "--info", summary(roms, 1, "Roms.lst removed")[len(b"romlist: "):-1]),
            (1, "--info", nothing_to_undo(roms, ALL_BACK)[len(b"romlist: "):-1])]:
        result = subprocess.run([exe, "--undo"], cwd=roms, env=env, stdin=subprocess.DEVNULL, capture_output=True)
        expect(result.returncode, status, f"the undo's status ({result.stderr!r})")
        with open(record, "rb") as f:
            shown = f.read().split(b"\0")
        expect((kind.encode() in shown, b"--title=romlist" in shown, b"--text=" + text in shown), (True, True, True),
               f"the {kind} dialog's arguments {shown!r}")


# ---- The journal's records are checked ------------------------------------

def journalled_run(exe, folder, env):
    """A run of one long ROM and its save in folder/roms, and its journal's
    path; an outside folder beside it, whose file the crafted records aim
    at."""
    roms = os.path.join(folder, "roms")
    outside = os.path.join(folder, "outside")
    os.makedirs(roms)
    os.makedirs(outside)
    populate(roms, {ROM: b"the rom", ROM[:-4] + ".srm": b"its save", "Roms.lst": b"old\n"})
    populate(outside, {"victim.smc": b"outside the folder"})
    expect(run(exe, roms, "--companions", env=env).returncode, 0, "the run")
    return roms, outside, os.path.join(state_folder(env), journals(env)[-1])


def rewrite(path, change):
    with open(path, "rb") as f:
        text = f.read()
    with open(path, "wb") as f:
        f.write(change(text))


@case
def refuses_records_that_name_anything_but_an_entry_of_its_folder(exe, folder):
    posix_only("the journal is crafted under XDG_STATE_HOME")
    rows = [
        # what the crafted journal does, how its first rename's names change
        ("a parent's entry", lambda old, new: (b"../outside/victim.smc", new)),
        ("an absolute path", lambda old, new: (os.path.join(folder, "0", "outside", "victim.smc").encode(), new)),
        ("a path through a sub-folder", lambda old, new: (old, b"sub/" + new)),
        ("the folder itself", lambda old, new: (old, b".")),
        ("a NUL", lambda old, new: (old[:5] + b"\\x00" + old[5:], new)),
    ]
    for row, (what, change) in enumerate(rows):
        here = os.path.join(folder, str(row))
        env = own_state(here)
        roms, outside, journal = journalled_run(exe, here, env)

        def crafted(text):
            lines = text.split(b"\n")
            index = next(i for i, line in enumerate(lines) if line.startswith(b"rename\t"))
            fields = lines[index].split(b"\t")
            fields[4], fields[5] = change(fields[4], fields[5])
            lines[index] = b"\t".join(fields)
            return b"\n".join(lines)

        rewrite(journal, crafted)
        before, before_outside = snapshot(roms), snapshot(outside)
        result = undo(exe, roms, env=env)
        expect((result.returncode, result.stdout), (1, b""), f"{what}: the undo's status and output")
        expect(re.fullmatch(rb"romlist: cannot undo: the journal in '[^']*' is refused: '[0-9a-f-]+\.journal': "
                            rb"its line \d+ is no record\n", result.stderr) is not None, True,
               f"{what}: the undo's message {result.stderr!r}")
        expect((snapshot(roms), snapshot(outside)), (before, before_outside), f"{what}: both folders after it")


@case
def journals_any_name_and_any_path_whole(exe, folder):
    """Names and a folder path holding a tab, a line end, a backslash and
    other control bytes: each journalled escaped, so that the undo reads
    each record whole and gives every name back."""
    posix_only("such names")
    roms = os.path.join(folder, "a\tfolder\nwith \\ breaks")
    os.mkdir(roms)
    entries = {"A Long Rom Name With\tA Tab In It (U).smc": b"tab", "A Long Rom Name With A \\ Backslash (U).smc": b"bs",
               "A Long Rom Name With A \x01 Control (U).smc": b"ctl", "A Long Rom Name With\tA Tab In It (U).srm": b"sv",
               "Roms.lst": b"old\n"}
    populate(roms, entries)
    before = snapshot(roms)
    expect(run(exe, roms, "-c").returncode, 0, "the run")
    expect(snapshot(roms) != before, True, "the run renamed")
    result = undo(exe, roms)
    expect((result.returncode, result.stderr), (0, b""), "the undo")
    expect(snapshot(roms), before, "the folder after the undo")


@case
def counts_only_the_names_it_gave_back_after_a_killed_run(exe, folder):
    """A run killed at its second rename made one: the undo gives back that
    one and says one, not the renames that never happened."""
    posix_only("strace")
    require_program("strace", "strace")
    names = [f"Killed Run Rom {i} With A Name Long Enough (U).smc" for i in range(3)]
    populate(folder, {**{n: n.encode() for n in names}, "Roms.lst": b"old\n"})
    before = snapshot(folder)
    killed = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                             "inject=renameat2:signal=KILL:when=2", exe], cwd=folder, env=NO_LEAK_CHECK_ENVIRONMENT,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    expect(killed.returncode, -signal.SIGKILL, "the run was killed")
    shutil.rmtree(os.path.join(folder, ".romlist-lock"), ignore_errors=True)
    expect(len([n for n in os.listdir(folder) if n in names]), 2, "long names the killed run left")
    expect_run(undo(exe, folder), 0, summary(folder, 1, "Roms.lst as it was"), b"")
    expect(snapshot(folder), before, "the folder after the undo")


@case
def never_follows_a_link_out_of_its_folder(exe, folder):
    posix_only("symbolic links")
    env = own_state(folder)
    roms, outside, journal = journalled_run(exe, folder, env)
    # The renamed entry moved out, and a link to it put in its place.
    short = os.path.join(roms, SHORT)
    os.rename(short, os.path.join(outside, SHORT))
    os.symlink(os.path.join(outside, SHORT), short)
    before_outside = snapshot(outside)
    result = undo(exe, roms, env=env)
    expect(result.returncode, 1, f"the undo's status ({result.stderr!r})")
    expect(f"romlist: '{SHORT}' keeps its name: it is not the entry that became it\n".encode() in result.stderr,
           True, f"the warning for the link in {result.stderr!r}")
    expect(os.path.islink(short), True, "the link kept under the short name")
    expect(snapshot(outside), before_outside, "the folder outside")


@case
def refuses_journals_of_other_versions_and_damaged_runs_whole(exe, folder):
    """Its own folder's journal damaged or of another version refuses the
    undo, the file named; another folder's, or a file of no run's name,
    never does: the undo reads its own folder's runs only."""
    posix_only("the journal is crafted under XDG_STATE_HOME")
    older = b"\nrun\t1700000000\t2049\t12\t/somewhere\nrename\t12\t34\tA Long Rom Name.smc\tA.smc\n"
    newer = b"romlist journal 4\nrun\t-\tstable\t/elsewhere\t1\n"
    damaged = b"romlist journal 3\nrun\t-\tstable\t/elsewhere\t99\nrename\t18446744073709551615\t-\tp\ta\tb\n"
    this_version = "'romlist journal 3'"
    rows = [
        # what, a change to the run's journal, a file put beside it, the message's end (None: the undo works)
        ("a file of the older format beside it", None, ("0123456789abcdef.journal", older), None),
        ("another folder's journal of a newer version", None, ("00000000000000000001-0123456789abcdef.journal",
                                                               newer), None),
        ("another folder's damaged journal", None, ("09999999999999999999-0123456789abcdef.journal", damaged), None),
        ("a count of 4000000000, a bound only", lambda text: re.sub(rb"\t2\n", b"\t4000000000\n", text, count=1), None,
         None),
        ("a newer version", lambda text: text.replace(b"romlist journal 3", b"romlist journal 4", 1), None,
         f": it is no journal of this version of romlist, whose first line is {this_version}".encode()),
        ("a damaged line amid the records", lambda text: text.replace(b"\ndone\t", b"\ndone \t", 1), None,
         b": its line 6 is no record"),
        ("an unknown record", lambda text: text.replace(b"\nwrote\t", b"\nerased\t", 1), None,
         b": its line 8 is no record"),
        # Numbers far out of bounds, each refused before any use.
        ("a rename number of 2^64-1", lambda text: text.replace(b"\nrename\t0\t", b"\nrename\t18446744073709551615\t",
                                                               1), None, b": its line 4 is no record"),
        ("a rename number of 4000000000", lambda text: text.replace(b"\nrename\t1\t", b"\nrename\t4000000000\t", 1),
         None, b": its line 5 is no record"),
        ("an outcome's number of 2^64-1", lambda text: text.replace(b"\ndone\t0", b"\ndone\t18446744073709551615", 1),
         None, b": its line 6 is no record"),
        ("a number past 2^64", lambda text: text.replace(b"\ndone\t0", b"\ndone\t18446744073709551616", 1), None,
         b": its line 6 is no record"),
        ("a companion's ROM of 4000000000", lambda text: text.replace(b"\nrename\t1\t0\t", b"\nrename\t1\t4000000000\t",
                                                                    1), None, b": its line 5 is no record"),
        ("a rename number out of turn", lambda text: text.replace(b"\nrename\t0\t", b"\nrename\t1\t", 1), None,
         b": its line 4 is no record"),
        ("a count of 0", lambda text: re.sub(rb"\t2\n", b"\t0\n", text, count=1), None,
         b": its second line is no run record"),
    ]
    for row, (what, change, beside, message) in enumerate(rows):
        here = os.path.join(folder, str(row))
        env = own_state(here)
        roms, outside, journal = journalled_run(exe, here, env)
        if change:
            rewrite(journal, change)
        if beside:
            with open(os.path.join(state_folder(env), beside[0]), "wb") as f:
                f.write(beside[1])
        before = snapshot(roms)
        result = undo(exe, roms, env=env)
        if message is None:
            expect((result.returncode, result.stderr), (0, b""), f"{what}: the undo")
            expect(sorted(os.listdir(roms)), sorted([ROM, ROM[:-4] + ".srm", "Roms.lst"]), f"{what}: the names back")
            continue
        expect((result.returncode, result.stdout), (1, b""), f"{what}: the undo's status and output")
        expect(result.stderr.startswith(b"romlist: cannot undo: the journal in ") and
               result.stderr.endswith(message + b"\n"), True, f"{what}: the message {result.stderr!r}")
        expect(snapshot(roms), before, f"{what}: nothing changed")


@case
def refuses_fifos_devices_and_links_in_the_state_folder_without_blocking(exe, folder):
    posix_only("FIFOs and devices")
    rows = [("FIFO", lambda path: os.mkfifo(path)),
            ("symbolic link", lambda path: os.symlink("/dev/zero", path)),
            ("device", lambda path: os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 5)) if os.geteuid() == 0
             else os.mkfifo(path))]
    for row, (kind, make) in enumerate(rows):
        here = os.path.join(folder, str(row))
        env = own_state(here)
        roms, outside, journal = journalled_run(exe, here, env)
        # A newer run of this folder's, as its name tells: an undo reads it first.
        fake = "09999999999999999999-" + journals(env)[-1].split("-")[1]
        make(os.path.join(state_folder(env), fake))
        before = snapshot(roms)
        result = subprocess.run([exe, "--undo"], cwd=roms, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=20)
        expect((result.returncode, result.stdout), (1, b""), f"{kind}: the undo's status and output")
        expect(result.stderr.endswith(f"'{fake}': ".encode() +
                                      (b"it is a symbolic link" if kind == "symbolic link"
                                       else b"it is not a regular file") + b"\n"), True,
               f"{kind}: the message {result.stderr!r}")
        expect(snapshot(roms), before, f"{kind}: nothing changed")
        populate(roms, {"Another Long Rom Name To Shorten Now.fig": b"y"})
        result = subprocess.run([exe], cwd=roms, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        expect((result.returncode, result.stderr), (0, b""), f"{kind}: a run beside it")


# ---- Kills ----------------------------------------------------------------------

KILL_FOLDER = {**{f"Rom {i:04d} With A Name Long Enough To Shorten (U).smc": f"rom {i}".encode()
                  for i in range(120)},
               **{f"Rom {i:04d} With A Name Long Enough To Shorten (U).srm": f"save {i}".encode()
                  for i in range(0, 120, 7)},
               "Roms.lst": b"the list before\n"}
SMALL_FOLDER = {"Cloud Orchard - The Long Winter Saga (J).sfc": b"cloud",
                "Cloud Orchard - The Long Winter Saga (J).srm": b"cloud save",
                "Starfield Courier Deluxe Edition (U) [!].smc": b"U",
                "Starfield Courier Deluxe Edition (E) [!].smc": b"E", "quest.smc": b"quest", "Roms.lst": b"old\n"}


def figures(before, after, tally, what):
    """Adds to tally how far after is from before, snapshots of a folder
    whose files each hold contents of their own: names not restored (a file
    found under another name), files given a wrong name (a name of before
    holding other contents), files lost (contents found nowhere), strays
    (entries no file of before explains); and a failure naming them."""
    where = {}
    for name, value in after.items():
        where.setdefault(value, []).append(name)
    explained, wrong = set(), []
    for name, value in before.items():
        if after.get(name) == value:
            explained.add(name)
            continue
        if name in after:
            tally.add("files given a wrong name")
            wrong.append((name, "holds", after[name]))
        if value in where:
            tally.add("names not restored")
            wrong.append((name, "is under", where[value]))
            explained.update(where[value])
        else:
            tally.add("files lost")
            wrong.append((name, "is lost", value))
    strays = [name for name in after if name not in explained]
    tally.add("strays", len(strays))
    if wrong or strays:
        tally.fail(f"{what}: {wrong}, strays {strays}")


def killed(command, cwd, env, after):
    """Runs command, killed after after seconds; True when the kill took."""
    child = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    time.sleep(after)
    child.send_signal(signal.SIGKILL)
    return child.wait() == -signal.SIGKILL


def without_the_lock_a_kill_left(here):
    """A run killed as it took the folder's lock can leave the lock folder
    without the record that tells it is dead, which the next run waits out
    (ten seconds; the lock's own tests try that). These cases are about the
    journal: they clear it at once. No claim is in it: the folder's file
    system has a no-replace rename."""
    shutil.rmtree(os.path.join(here, ".romlist-lock"), ignore_errors=True)


def undo_to_the_end(exe, here, env, what, tally, claims=False):
    """Undoes until nothing is left to undo; returns the status of the first
    undo, which must succeed, or find nothing because nothing happened.
    With claims (a file system without a no-replace rename), the lock folder
    a kill left stays, as it records the claims to take away."""
    if not claims:
        without_the_lock_a_kill_left(here)
    first = undo(exe, here, env=env)
    if first.returncode != 0:
        expect(first.stderr.startswith(b"romlist: nothing to undo in "), True, f"{what}: the undo ({first.stderr!r})")
    again = undo(exe, here, env=env)
    expect(again.returncode, 1, f"{what}: an undo after it ({again.stderr!r})")
    return first.returncode


@case
def undo_after_kill_at_random_moments(exe, folder):
    posix_only("a signal to Wine's loader is not a Windows process ending")
    rng = random.Random(seed())
    tally = Tally("trials", "runs killed", "undos killed", "names not restored", "files given a wrong name",
                  "files lost", "strays")
    # The moments range over a whole run and a whole undo, as timed here.
    timing = os.path.join(folder, "timing")
    os.mkdir(timing)
    populate(timing, KILL_FOLDER)
    env = own_state(folder, "timing-state")
    started = time.monotonic()
    run(exe, timing, "--companions", env=env)
    run_time = time.monotonic() - started
    started = time.monotonic()
    undo(exe, timing, env=env)
    undo_time = time.monotonic() - started
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        here = os.path.join(folder, str(tally.counts["trials"]))
        os.mkdir(here)
        populate(here, KILL_FOLDER)
        env = own_state(folder, f"state-{tally.counts['trials']}")
        before = snapshot_all(here)
        tally.add("runs killed", killed([exe, "--companions"], here, env, rng.uniform(0, run_time * 1.2)))
        if rng.random() < 0.5:
            without_the_lock_a_kill_left(here)
            tally.add("undos killed", killed([exe, "--undo"], here, env, rng.uniform(0, undo_time * 1.2)))
        undo_to_the_end(exe, here, env, f"trial {tally.counts['trials']}", tally)
        figures(before, snapshot_all(here), tally, f"trial {tally.counts['trials']}")
        tally.add("trials")
        shutil.rmtree(here)
    tally.report(f"runs of {len(KILL_FOLDER) - 1} entries killed at random within {run_time:.3f} s, "
                 f"then undos within {undo_time:.3f} s")
    expect(tally.counts["runs killed"] > 0, True, "runs were killed")
    expect({k: tally.counts[k] for k in ("names not restored", "files given a wrong name", "files lost", "strays")},
           {"names not restored": 0, "files given a wrong name": 0, "files lost": 0, "strays": 0}, "the figures")


def system_calls(exe, folder, arguments, env, work):
    """The system calls of a run, in order, from strace."""
    log = os.path.join(work, "calls.log")
    subprocess.run(["strace", "-qq", "-o", log, exe, *arguments], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60)
    calls = []
    with open(log) as f:
        for line in f:
            match = re.match(r"([a-z0-9_]+)\(", line)
            if match:
                calls.append(match.group(1))
    return calls


def killed_before_call(exe, folder, arguments, env, calls, index):
    """Runs romlist under strace, killed as it is about to make its call
    index (counted as strace counts each call's own invocations)."""
    name = calls[index]
    nth = calls[:index + 1].count(name)
    result = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", f"trace={name}", "-e",
                             f"inject={name}:signal=KILL:when={nth}", exe, *arguments], cwd=folder, env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return result.returncode


def kills_before_each_call(exe, folder, root, stride):
    """Kills a run, then an undo, before each of their system calls (every
    strideth), in folders under root; returns the tally, every file's
    contents compared after the undos."""
    require_program("strace", "strace")
    tally = Tally("trials", "runs killed", "undos killed", "names not restored", "files given a wrong name",
                  "files lost", "strays")
    work = os.path.join(folder, "work")
    os.mkdir(work)
    probe = os.path.join(root, "probe")
    os.mkdir(probe)
    populate(probe, SMALL_FOLDER)
    env = dict(own_state(folder, "probe-state"), **{k: v for k, v in NO_LEAK_CHECK_ENVIRONMENT.items()
                                                     if k == "ASAN_OPTIONS"})
    run_calls = system_calls(exe, probe, ["--companions"], env, work)
    undo_calls = system_calls(exe, probe, ["--undo"], env, work)
    if len(run_calls) < 20 or len(undo_calls) < 20:
        raise AssertionError(f"strace saw too few calls: {run_calls} {undo_calls}")
    for kill_in, calls in (("run", run_calls), ("undo", undo_calls)):
        for index in range(0, len(calls), stride):
            here = os.path.join(root, f"{kill_in}-{index}")
            os.mkdir(here)
            populate(here, SMALL_FOLDER)
            env_here = dict(env, XDG_STATE_HOME=os.path.join(folder, f"{kill_in}-{index}.state"))
            before = snapshot_all(here)
            what = f"killed before {kill_in} call {index} ({calls[index]})"
            if kill_in == "run":
                status = killed_before_call(exe, here, ["--companions"], env_here, calls, index)
                tally.add("runs killed", status == -signal.SIGKILL)
            else:
                expect(run(exe, here, "--companions", env=env_here).returncode, 0, f"{what}: the run")
                status = killed_before_call(exe, here, ["--undo"], env_here, calls, index)
                tally.add("undos killed", status == -signal.SIGKILL)
            undo_to_the_end(exe, here, env_here, what, tally, claims=root != folder)
            figures(before, snapshot_all(here), tally, what)
            tally.add("trials")
            shutil.rmtree(here)
            shutil.rmtree(env_here["XDG_STATE_HOME"], ignore_errors=True)
    tally.report(f"killed before each of {len(run_calls)} calls of a run and {len(undo_calls)} of an undo"
                 + (f", every {stride}th" if stride > 1 else ""))
    expect(tally.counts["runs killed"] + tally.counts["undos killed"] > tally.counts["trials"] // 2, True,
           "most kills took")
    expect({k: tally.counts[k] for k in ("names not restored", "files given a wrong name", "files lost", "strays")},
           {"names not restored": 0, "files given a wrong name": 0, "files lost": 0, "strays": 0}, "the figures")


@case
def undo_after_kill_before_each_system_call(exe, folder):
    posix_only("strace")
    # Under the sanitizers each run is slow: every third call is taken there.
    kills_before_each_call(exe, folder, folder, 3 if os.environ.get("ROMLIST_SANITIZED") == "1" else 1)


@case
@with_private_mounts
def undo_after_kill_before_each_system_call_on_exfat(exe, folder):
    """The same on a card: FUSE exFAT, which has no no-replace rename (the
    run claims each short name first) and whose entries are known by their
    contents. Every tenth call (--stride 1 takes each)."""
    posix_only("strace and FUSE")
    with exfat_mount(folder) as root:
        kills_before_each_call(exe, folder, root, int(option("--stride", 10)))


if __name__ == "__main__":
    sys.exit(main())
