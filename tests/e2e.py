#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end runs of the built romlist executable in temporary folders:
the list, the messages and the exit statuses, and the command line.

Usage: e2e.py --list | e2e.py ROMLIST CASE
"""
import os
import pty
import re
import shutil
import subprocess
import sys

from harness import (CANT_OPEN, LONG_FOLDER, NO_LEAK_CHECK_ENVIRONMENT, NOTE, ON_WINDOWS, VERSION, WARNING, case, expect,
                     expect_run, expected_list, list_line, main, names, native_path, populate, posix_only, read,
                     require_program, run, shortened, snapshot, sort_key, escaped, kept_warnings, dry_run_warnings, CARD_COMPANIONS, CARD_ROMS,
                     QUIET_ENVIRONMENT, Skip, make_card, read_terminal, snapshot_all, exfat_mount, stem_key, summary, undo,
                     with_private_mounts)


@case
def lists_a_folder(exe, folder):
    entries = {
        "My Game (E).fig": b"", "quest.smc": b"", "gamesmc": b"", "GAME2.SMC": b"",
        "b.smc": b"", "A.fig": b"", "_x.sfc": b"", "ab.fig": b"", "xsmc": b"",
        "Old.sfc": None, "link.Sfc": ("link", "nowhere"),
        "notes.txt": b"", "game.smc.bak": b"", "smc.txt": b"",
    }
    link_line = b"LINK.SFC:Link\n"
    if ON_WINDOWS:  # Wine shows a link to a file as the file, and a dangling one not at all
        del entries["link.Sfc"]
        link_line = b""
    populate(folder, entries)
    result = run(exe, folder)
    expect_run(result, 0, NOTE, b"")
    expect(read(os.path.join(folder, "Roms.lst")),
           b"_X.SFC:_x\nA.FIG:A\nAB.FIG:Ab\nB.SMC:B\nGAME2.SMC:GAME2\n"
           b"GAMESMC:Gam\n" + link_line + b"MY GAME (E).FIG:My Game (E)\n"
           b"OLD.SFC:Old\nQUEST.SMC:Quest\nXSMC:Xsmc\n", "Roms.lst")


@case
def keeps_utf8_names_whole(exe, folder):
    base = os.fsencode(folder)
    created = [
        "Caf\u00e9 au lait (F).sfc", "\u65e5\u672c\u306e\u30b2\u30fc\u30e0.smc", "\u00e9clair.fig",
        # Cuts that would fall inside a character: the e-acute at 26-27, the
        # euro sign at 25-27, the game controller at 24-27; the tail's.
        "x" * 26 + "\u00e9 and a tail long enough.smc", "y" * 25 + "\u20ac and a tail long enough.fig",
        "\U0001f3ae" * 6 + " Controller Quest (U).sfc", "A long name that ends in an accent \u00e9" + "smc",
        "\u65e5\u672c\u8a9e\u306e\u9577\u3044\u540d\u524d\u306e\u30b2\u30fc\u30e0 (J).sfc",
    ]
    for name in created:
        open(os.path.join(base, name.encode()), "wb").close()
    expect_run(run(exe, folder), 0, NOTE, b"")
    after = set(os.listdir(base))
    for name in (n.encode() for n in created):
        kept = shortened(name) if len(name) > 31 else name
        expect(kept in after, True, f"{name.decode()!r} as {kept.decode()!r}")
    expect(len(after), len(created) + 1, "entries")
    expect(read(os.path.join(folder, "Roms.lst")), expected_list(folder), "Roms.lst, byte for byte")


@case
def shortens_long_names_before_listing(exe, folder):
    populate(folder, {
        "An Extremely Long Game Title - Part Two (U).smc": b"47",
        "Exactly thirty-one characters.smc"[:27] + ".smc": b"31",
        "A Long Folder Name For A Rom Image.sfc": None,
        "A long text file that is no rom at all.txt": b"",
    })
    result = run(exe, folder)
    expect_run(result, 0, NOTE, b"")
    expect(names(folder), [b"A Long Folder Name For A Ro.sfc",
                           b"A long text file that is no rom at all.txt",
                           b"An Extremely Long Game Titl.smc",
                           b"Exactly thirty-one characte.smc", b"Roms.lst"], "folder")
    expect(read(os.path.join(folder, "Roms.lst")),
           b"A LONG FOLDER NAME FOR A RO.SFC:A Long Folder Name For A Ro\n"
           b"AN EXTREMELY LONG GAME TITL.SMC:An Extremely Long Game Titl\n"
           b"EXACTLY THIRTY-ONE CHARACTE.SMC:Exactly thirty-one characte\n", "Roms.lst")


@case
def renames_never_replace_anything(exe, folder):
    entries = {
        "Same Twenty-Seven Character Prefix (U).smc": b"U",
        "Same Twenty-Seven Character Prefix (E).smc": b"E",
        "Same Twenty-Seven Character Prefix (J).smc": b"J",
        "Taken By A File Of That Nam.fig": b"short file",
        "Taken By A File Of That Name Already.fig": b"long file",
        "Taken By A Folder With Cont.sfc": None,
        "Taken By A Folder With Cont.sfc/inside.txt": b"inside",
        "Taken By A Folder With Contents Too.sfc": b"long beside folder",
        "Taken By An Empty Folder Of.smc": None,
        "Taken By An Empty Folder Of That Name.smc": b"long beside empty folder",
    }
    populate(folder, entries)
    before = snapshot(folder)
    result = run(exe, folder)
    # Each long name kept is named, with the short name that is taken.
    expect_run(result, 0, NOTE, kept_warnings(folder))
    expect(result.stderr.count(b" is taken\n"), 5, "the long names kept, each named")
    after = snapshot(folder)
    del after[b"Roms.lst"]
    contents = lambda state: sorted(v for v in state.values())
    expect(contents(after), contents(before), "what the folder holds, names aside")
    for name in [b"Taken By A File Of That Nam.fig", b"Taken By A Folder With Cont.sfc/inside.txt"]:
        expect(after[name], before[name], name.decode())
    expect(len([n for n in after if n.startswith(b"Same Twenty")]), 3, "colliding names kept")
    listed = read(os.path.join(folder, "Roms.lst")).count(b"\n")
    expect(listed, 9, "lines in Roms.lst")


@case
def warns_on_a_folder_without_roms(exe, folder):
    populate(folder, {"notes.txt": b"", "Roms.lst": b"an old list\n", "sub": None})
    before = snapshot(folder)
    expect_run(run(exe, folder), 0, b"", WARNING)
    expect(snapshot(folder), before, "folder")
    empty = os.path.join(folder, "sub")
    expect_run(run(exe, empty), 0, b"", WARNING)
    expect(names(empty), [], "empty folder")
    # Folders below that hold ROMs, at any depth, get the warning its hint;
    # a ROM in a dot-folder, which --recursive does not enter, none.
    hint = b"romlist: the folders below this one hold ROMs: romlist --recursive gives each of them its own list\n"
    card = os.path.join(folder, "card")
    os.makedirs(os.path.join(card, "Hacks", "A-F"))
    populate(card, {"notes.txt": b"", ".Trash-1000": None, ".Trash-1000/old.smc": b""})
    for rom, told in ((None, WARNING), ("Hacks/A-F/x.sfc", WARNING + hint), ("Hacks/top.smc", WARNING + hint)):
        if rom:
            populate(card, {rom: b""})
        before = snapshot(card)
        expect_run(run(exe, card), 0, b"", told)
        expect(snapshot(card), before, f"the card with {rom}")
        if rom:
            os.remove(os.path.join(card, rom))


@case
def replaces_an_old_list_and_repeats_its_bytes(exe, folder):
    populate(folder, {"b.smc": b"", "a.fig": b"", "Roms.lst": b"x" * 5000})
    expect_run(run(exe, folder), 0, NOTE, b"")
    first = read(os.path.join(folder, "Roms.lst"))
    expect(first, b"A.FIG:A\nB.SMC:B\n", "Roms.lst")
    expect_run(run(exe, folder), 0, NOTE, b"")
    expect(read(os.path.join(folder, "Roms.lst")), first, "Roms.lst of a second run")


@case
def cannot_open_a_list_that_is_a_folder(exe, folder):
    populate(folder, {"a.smc": b"", "Roms.lst": None, "Roms.lst/keep": b"kept"})
    # To a file, as a log or a cron mail has it: the fixed text on its own
    # line, then the file, where, and the system's reason.
    result = run(exe, folder)
    expect_run(result, 1, b"", CANT_OPEN)
    if not ON_WINDOWS:
        expect(result.stderr, f"Can't open file\nromlist: could not create 'Roms.lst' in '{folder}': Is a directory\n"
               .encode(), "standard error in a file")
    expect(read(os.path.join(folder, "Roms.lst", "keep")), b"kept", "file inside the folder Roms.lst")


@case
def skips_only_names_that_break_a_line(exe, folder):
    posix_only("Windows allows no control character in a name")
    breaking = [b"line\nfeed.smc", b"carriage\rreturn.fig", b"A very long name with a line\nfeed that is long.smc"]
    listed = [b"bell\x07.sfc", b"delete\x7f.smc", b"a\tb.smc"]
    long_tab = b"A very long name with\ta tab that is long.smc"
    for name in breaking + listed + [long_tab]:
        open(os.path.join(os.fsencode(folder), name), "wb").close()
    populate(folder, {"good.smc": b""})
    # A plain run names each of a few, by name; a verbose run tells each as
    # it comes.
    result = run(exe, folder)
    expect((result.returncode, result.stdout), (0, NOTE), "the plain run")
    expect(result.stderr, b"".join(b"romlist: skipping '" + escaped(n) + b"': the name holds a line break\n"
                                   for n in sorted(breaking, key=lambda n: sort_key(b"'" + escaped(n) + b"'"))),
           "the plain run's warnings, by name")
    # Its advice works: the dry run it names tells each.
    told = run(exe, folder, "--dry-run", "--verbose").stderr.splitlines()
    expect(sorted(told), sorted(b"romlist: would skip '" + escaped(n) + b"': the name holds a line break"
                                for n in breaking), "what the advice shows")
    # The long name with a tab is short by now.
    result = run(exe, folder, "--verbose")
    expect(result.returncode, 0, "exit status")
    expect(result.stdout, b"Renamed 0 ROMs, kept 0 long names, renamed 0 companions, left 0 companions behind, "
           b"skipped 3 names and listed 5 ROMs.\n" + NOTE, "standard output")
    warnings = sorted(result.stderr.splitlines())
    expect(warnings, sorted([
        b"romlist: skipping 'line\\nfeed.smc': the name holds a line break",
        b"romlist: skipping 'carriage\\rreturn.fig': the name holds a line break",
        b"romlist: skipping 'A very long name with a line\\nfeed that is long.smc': the name holds a line break"]),
        "warnings")
    short_tab = shortened(long_tab)
    expect(read(os.path.join(folder, "Roms.lst")), b"".join(list_line(n) for n in sorted(
        listed + [short_tab, b"good.smc"], key=sort_key)), "Roms.lst")
    expect(names(folder), sorted(breaking + listed + [short_tab, b"Roms.lst", b"good.smc"]), "folder")


@case
def lists_a_folder_of_ten_thousand_roms(exe, folder):
    count = 10050
    for i in range(count):
        open(os.path.join(folder, f"rom {i:05d}.smc"), "wb").close()
    expect_run(run(exe, folder), 0, NOTE, b"")
    lines = read(os.path.join(folder, "Roms.lst")).split(b"\n")
    expect(lines[-1], b"", "end of Roms.lst")
    expect(lines[:-1], [f"ROM {i:05d}.SMC:Rom {i:05d}".encode() for i in range(count)], "lines")


@case
def dry_run_shows_renames_and_list_and_changes_nothing(exe, folder):
    populate(folder, LONG_FOLDER)
    before = snapshot(folder)
    for option in ("-n", "--dry-run"):
        result = run(exe, folder, option)
        expect(result.returncode, 0, "exit status")
        # Each long name it would keep, after its renames, as a warning too.
        expect(sorted(result.stderr.splitlines()), dry_run_warnings(result.stdout), "standard error")
        expect(len(result.stderr.splitlines()), 2, "the two long names it would keep")
        expect(snapshot(folder), before, "folder after " + option)
        lines = result.stdout.decode().split("\n")
        renames = sorted(line for line in lines if line.startswith("rename "))
        star_u = "Starfield Courier Deluxe Edition (U) [!].smc"
        star_e = "Starfield Courier Deluxe Edition (E) [!].smc"
        expect(len(renames), 4, "rename lines")
        expect(renames[0], "rename 'Cloud Orchard - The Long Winter Saga (J).sfc' -> "
               "'Cloud Orchard - The Long Wi.sfc'", "rename line")
        starfield = [r for r in renames if "Starfield" in r]
        fails = ": would fail, the new name exists"
        won = [r for r in starfield if not r.endswith(fails)]
        expect(len(won), 1, "colliding renames that would succeed")
        winner = star_u if star_u in won[0] else star_e
        loser = star_e if winner == star_u else star_u
        expect(sorted(starfield), sorted([
            f"rename '{winner}' -> 'Starfield Courier Deluxe Ed.smc'",
            f"rename '{loser}' -> 'Starfield Courier Deluxe Ed.smc'{fails}"]), "colliding renames")
        expect(renames[3], "rename 'Taken By A File Of That Name Already.fig' -> "
               f"'Taken By A File Of That Nam.fig'{fails}", "rename onto an existing file")
        listing = "\n".join(lines[lines.index("Roms.lst would hold:") + 1:-2] + [""])
        expect(lines[-2:], ["Would rename 2 ROMs, keep 2 long names, rename 0 companions, leave 0 companions "
                            "behind, skip 0 names and list 6 ROMs.", ""], "the counts the dry run ends with")
        expect(listing, "CLOUD ORCHARD - THE LONG WI.SFC:Cloud Orchard - The Long Wi\n"
               "QUEST.SMC:Quest\n"
               "STARFIELD COURIER DELUXE ED.SMC:Starfield Courier Deluxe Ed\n"
               f"{loser.upper()}:{loser[:-4]}\n"
               "TAKEN BY A FILE OF THAT NAM.FIG:Taken By A File Of That Nam\n"
               "TAKEN BY A FILE OF THAT NAME ALREADY.FIG:Taken By A File Of That Name Already\n",
               "the list a dry run shows")
    # What the dry run showed is what a real run then does, naming the long
    # names it keeps.
    real = run(exe, folder)
    expect_run(real, 0, NOTE, kept_warnings(folder))
    expect(read(os.path.join(folder, "Roms.lst")).decode(), listing, "the list a real run writes")


@case
def help_and_version_touch_nothing(exe, folder):
    populate(folder, LONG_FOLDER)
    before = snapshot(folder)
    for option in ("-h", "--help", "--he"):
        result = run(exe, folder, option)
        expect(result.returncode, 0, option + " exit status")
        expect(result.stdout.startswith(b"Usage: romlist [OPTION]... [FOLDER]...\n"), True, option + " usage line")
        state = b"%LOCALAPPDATA%\\romlist" if ON_WINDOWS else b"$XDG_STATE_HOME/romlist (by default ~/.local/state/romlist)"
        # On a line of its own, so that the lines break between phrases.
        expect(b"in the state folder\n  " + state + b"\n--undo reads them." in result.stdout.replace(b"\r\n", b"\n"),
               True, option + " names the state folder")
        expect(max(len(line) for line in result.stdout.splitlines()) <= 79, True, option + " fits 79 columns")
        # Every option's description starts in one column, on its line or,
        # for a long option, on the next.
        lines = result.stdout.decode().replace("\r\n", "\n").split("\n")
        option_lines = [n for n, line in enumerate(lines) if re.match(r"  (-\w, |    )--", line)]
        expect(len(option_lines), 8, f"{option}: the options' lines")
        columns = set()
        for n in option_lines:
            words = re.match(r"(  (?:-\w, |    )--[a-z-]+ *)(\S)?", lines[n])
            columns.add(len(words.group(1)) if words.group(2) else len(lines[n + 1]) - len(lines[n + 1].lstrip()))
        expect(columns, {21}, f"{option}: the column the descriptions start in")
        for listed in (b"--dry-run", b"--verbose", b"--companions", b"--help", b"--version", b"FOLDER",
                       b"Exit status"):
            expect(listed in result.stdout, True, option + " lists " + listed.decode())
        expect(result.stderr, b"", option + " standard error")
    for option in ("-V", "--version"):
        expect_run(run(exe, folder, option), 0, b"romlist " + VERSION.encode() + b"\n"
                   b"Copyright (C) 2026 the romlist developers\n"
                   b"License: Apache License 2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n"
                   b"romlist is free software: change it and pass it on under that licence.\n"
                   b"There is NO WARRANTY, to the extent permitted by law.\n", b"")
    expect(snapshot(folder), before, "folder")


@case
def usage_errors_touch_nothing(exe, folder):
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    populate(roms, LONG_FOLDER)
    before = snapshot(folder)
    hint = b"Try 'romlist --help' for more information.\n"
    cases = [
        (["--frobnicate"], 2, b"romlist: unrecognized option '--frobnicate'\n" + hint),
        (["-x"], 2, b"romlist: invalid option -- 'x'\n" + hint),
        (["-nq"], 2, b"romlist: invalid option -- 'q'\n" + hint),
        (["--dry-run=yes"], 2, b"romlist: option '--dry-run' doesn't allow an argument\n" + hint),
        (["--ver"], 2, b"romlist: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n" + hint),
        (["-u", ".", ".."], 2, b"romlist: --undo takes one folder at a time\n" + hint),
        (["missing", "-q"], 2, b"romlist: invalid option -- 'q'\n" + hint),
        # A folder that cannot be entered is no usage error.
        (["notes.txt"], 1, b"romlist: cannot work in 'notes.txt': Not a directory\n"),
        (["missing"], 1, b"romlist: cannot work in 'missing': No such file or directory\n"),
    ]
    for arguments, status, message in cases:
        result = run(exe, roms, *arguments)
        if ON_WINDOWS and b": cannot work in " in message:
            # The reason is the system's own text, in the system's language:
            # one sentence, without its full stop.
            stem = message[:message.rindex(b": ") + 2]
            reason = result.stderr[len(stem):-1]
            expect(result.stderr.startswith(stem) and result.stderr.endswith(b"\n"), True,
                   f"the error for {arguments}: {result.stderr!r}")
            expect(bool(reason) and not reason.endswith(b".") and b"\n" not in reason, True,
                   f"the reason for {arguments}: {reason!r}")
            message = stem + reason + b"\n"
        expect_run(result, status, b"", message)
        expect(snapshot(folder), before, f"folder after {arguments}")


@case
def works_in_its_folder_operand(exe, folder):
    roms = os.path.join(folder, "-n")
    os.mkdir(roms)
    populate(roms, {"Some Game With A Long Long Name (U).smc": b"", "b.fig": b""})
    expected = b"B.FIG:B\nSOME GAME WITH A LONG LONG .SMC:Some Game With A Long Long \n"
    expect_run(run(exe, folder, "--", "-n"), 0, NOTE, b"")
    expect(read(os.path.join(roms, "Roms.lst")), expected, "Roms.lst in the operand folder")
    expect(os.path.exists(os.path.join(folder, "Roms.lst")), False, "a list in the starting folder")
    os.remove(os.path.join(roms, "Roms.lst"))
    expect_run(run(exe, "/", native_path(os.path.abspath(roms))), 0, NOTE, b"")
    expect(read(os.path.join(roms, "Roms.lst")), expected, "Roms.lst from an absolute operand")


# A shortened ROM with its save, patch and cheats, another whose short stem
# is taken for one companion, and files that only look like companions; a
# ROM whose short name differs from another's only in case, with its save;
# two ROMs of one short name, each with a save; and the shortest long ROM
# name with the shortest companion.
ROM_NAME = "A Game Whose Name Is Long Enough To Shorten.smc"
COMPANION_FOLDER = {
    "Starfield Courier Deluxe Edition (U) [!].smc": b"rom",
    "Starfield Courier Deluxe Edition (U) [!].srm": b"save",
    "Starfield Courier Deluxe Edition (U) [!].ips": b"patch",
    "Starfield Courier Deluxe Edition (U) [!].cht.txt": b"cheats",
    "Starfield Courier Deluxe Edition (U) [!]": b"no ending",
    "Starfield Courier Deluxe Edition (U) [!]x.srm": b"other stem",
    "Cloud Orchard - The Long Winter Saga (J).sfc": b"cloud",
    "Cloud Orchard - The Long Winter Saga (J).srm": b"cloud save",
    "Cloud Orchard - The Long Winter Saga (J).ips": b"cloud patch",
    "Cloud Orchard - The Long Wi.ips": b"taken",
    "Moon Harbor Racing Championship (E).sfc": b"moon",
    "Moon Harbor Racing Championship (E).srm": b"moon save",
    "Moon Harbor Racing Champion.SFC": b"moon twin",
    "Pixel Knight Adventures Deluxe (E).smc": b"pixel E",
    "Pixel Knight Adventures Deluxe (E).srm": b"pixel E save",
    "Pixel Knight Adventures Deluxe (U).smc": b"pixel U",
    "Pixel Knight Adventures Deluxe (U).srm": b"pixel U save",
    "Tiny Gardener Deluxe Edition.smc": b"tiny",
    "Tiny Gardener Deluxe Edition.s": b"tiny, the shortest companion",
}
STAR, STAR_SHORT = "Starfield Courier Deluxe Edition (U) [!]", "Starfield Courier Deluxe Ed"
CLOUD, CLOUD_SHORT = "Cloud Orchard - The Long Winter Saga (J)", "Cloud Orchard - The Long Wi"
MOON, MOON_SHORT = "Moon Harbor Racing Championship (E)", "Moon Harbor Racing Champion"
PIXEL, PIXEL_SHORT = "Pixel Knight Adventures Deluxe ({})", "Pixel Knight Adventures Del"


@case
def companions_follow_their_rom_or_are_named(exe, folder):
    """Plain, -c, --no-companions and -n runs of one folder: what each
    renames, warns and tells. A companion follows its ROM by default; one
    whose ROM keeps its long name keeps its own, unsaid."""
    for arguments in ([], ["-c", "--verbose"], ["--companions"], ["--no-companions", "--verbose"], ["-n"]):
        here = os.path.join(folder, str(len(os.listdir(folder))))
        os.mkdir(here)
        populate(here, COMPANION_FOLDER)
        result = run(exe, here, *arguments)
        expect(result.returncode, 0, f"{arguments}: exit status")
        follow, dry = "--no-companions" not in arguments, "-n" in arguments
        after = snapshot(here)
        after.pop(b"Roms.lst", None)
        # Of the two Pixel Knight ROMs, the one the walk finds first takes
        # the short name; the other keeps its long name.
        gone = [r for r in "EU" if f"{PIXEL.format(r)}.smc".encode() not in after]
        if dry:  # the one whose rename would be made
            gone = [r for r in "EU"
                    if f"rename '{PIXEL.format(r)}.smc' -> '{PIXEL_SHORT}.smc'" in result.stdout.decode().splitlines()]
        pixel = gone[0] if len(gone) == 1 else None
        expect(pixel is not None, True, f"{arguments}: one Pixel Knight ROM shortened")
        loser = PIXEL.format("U" if pixel == "E" else "E")
        roms = {f"{STAR}.smc": f"{STAR_SHORT}.smc", f"{CLOUD}.sfc": f"{CLOUD_SHORT}.sfc",
                f"{PIXEL.format(pixel)}.smc": f"{PIXEL_SHORT}.smc",
                "Tiny Gardener Deluxe Edition.smc": "Tiny Gardener Deluxe Editio.smc"}
        moved = {f"{STAR}.srm": f"{STAR_SHORT}.srm", f"{STAR}.ips": f"{STAR_SHORT}.ips",
                 f"{STAR}.cht.txt": f"{STAR_SHORT}.cht.txt", f"{CLOUD}.srm": f"{CLOUD_SHORT}.srm",
                 f"{PIXEL.format(pixel)}.srm": f"{PIXEL_SHORT}.srm",
                 "Tiny Gardener Deluxe Edition.s": "Tiny Gardener Deluxe Editio.s"}
        renamed = {} if dry else {**roms, **(moved if follow else {})}
        expected = {renamed.get(name, name).encode(): ("file", data) for name, data in COMPANION_FOLDER.items()}
        expect(after, expected, f"{arguments}: the folder")
        # A run names each long name it keeps (a dry run, among its renames):
        # a short name the same as another's but for case is taken.
        warned = [f"romlist: '{CLOUD}.ips' keeps its name: '{CLOUD_SHORT}.ips' is taken"] if follow and not dry else []
        keeps = "would keep" if dry else "keeps"
        warned += [f"romlist: '{MOON}.sfc' {keeps} its name: '{MOON_SHORT}.sfc' is taken",
                   f"romlist: '{loser}.smc' {keeps} its name: '{PIXEL_SHORT}.smc' is taken"]
        expect(sorted(result.stderr.decode().splitlines()), sorted(warned), f"{arguments}: warnings")
        lines = result.stdout.decode().splitlines()
        told = sorted(line for line in lines if line.startswith(("renamed", "kept", "rename ")))
        kept = [f"'{MOON}.sfc': '{MOON_SHORT}.sfc'", f"'{loser}.smc': '{PIXEL_SHORT}.smc'"]
        if dry:
            fails = ": would fail, the new name exists"
            expect(told, sorted([f"rename '{a}' -> '{b}'" for a, b in {**roms, **moved}.items()]
                                + [f"rename {k.replace(': ', ' -> ')}{fails}" for k in kept]
                                + [f"rename '{CLOUD}.ips' -> '{CLOUD_SHORT}.ips'{fails}"]), "the dry run's lines")
        elif "--verbose" in arguments:
            expect(told, sorted(f"renamed '{a}' -> '{b}'" for a, b in renamed.items()), f"{arguments}: verbose lines")
        else:
            expect(told, [], f"{arguments}: lines told without --verbose")
        companions = (6, 1) if follow else (0, 0)
        if dry:
            expect(lines[-1], f"Would rename 4 ROMs, keep 2 long names, rename {companions[0]} companions, leave "
                   f"{companions[1]} companion behind, skip 0 names and list 7 ROMs.", "the dry run's counts")
        elif "--verbose" in arguments:
            expect(next(line for line in lines if line.startswith("Renamed ")),
                   f"Renamed 4 ROMs, kept 2 long names, renamed {companions[0]} companions, left {companions[1]} "
                   f"companion{'' if companions[1] == 1 else 's'} behind, skipped 0 names and listed 7 ROMs.",
                   f"{arguments}: the counts")


@case
def a_companion_stays_when_its_roms_rename_fails(exe, folder):
    """The ROM's rename refused (strace makes it fail with EACCES): its save
    and patch keep their names beside it, and the other ROM's follow it."""
    posix_only("strace's fault injection")
    require_program("strace", "strace")
    populate(folder, COMPANION_FOLDER)
    result = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-P", f"{CLOUD}.sfc", "-e", "trace=renameat2",
                             "-e", "inject=renameat2:error=EACCES", exe, "--verbose"], cwd=folder,
                            stdin=subprocess.DEVNULL, capture_output=True, env=NO_LEAK_CHECK_ENVIRONMENT, timeout=60)
    # A refusal is a failure of the run, told with the system's reason.
    expect(result.returncode, 1, "exit status")
    lines = result.stdout.decode().splitlines()
    expect(f"romlist: cannot rename '{CLOUD}.sfc' -> '{CLOUD_SHORT}.sfc': Permission denied"
           in result.stderr.decode().splitlines(), True, "the refusal told")
    expect([line for line in lines if line.startswith("Renamed ")],
           ["Renamed 3 ROMs, kept 3 long names, renamed 5 companions, left 0 companions behind, skipped 0 names and "
            "listed 7 ROMs."], "the counts: the companions that stay with their ROM are not left behind")
    after = os.listdir(folder)
    expect([n in after for n in (f"{CLOUD}.sfc", f"{CLOUD}.srm", f"{CLOUD}.ips", f"{STAR_SHORT}.srm")],
           [True] * 4, "the ROM and its companions keep their names; the other's follow it")


# Regional dumps of one game and a game whose short name another already
# has in another ending, each with its save, as a player copies them to a
# card together: ROMs of one size, their times long past.
REGIONAL_CARD = {
    "Legend of the Mystic Sword,.sfc": "legend",
    "Legend of the Mystic Sword, The (Japan).smc": "legend japan",
    "Starfield Courier Deluxe Edition (USA).sfc": "starfield usa",
    "Starfield Courier Deluxe Edition (Europe).smc": "starfield europe",
    "Moon Harbor Racing Championship (USA).sfc": "moon",
}


def one_save_per_game(exe, here):
    """A run on REGIONAL_CARD: each save stays with its own game, no two
    games share a stem, the games kept long are named with why; the undo
    gives every name back."""
    past = 1_050_000_000
    for name, game in REGIONAL_CARD.items():
        populate(here, {name: game.encode().ljust(1 << 16, b"\0"), name[:-4] + ".srm": b"save of " + game.encode()})
        for path in (name, name[:-4] + ".srm"):
            os.utime(os.path.join(here, path), (past, past))
    before = snapshot(here)
    result = run(exe, here)
    expect((result.returncode, result.stdout), (0, NOTE), "the run")
    after = {n: read(os.path.join(here, n)) for n in os.listdir(here) if n != "Roms.lst"}
    roms = {n: data for n, data in after.items() if not n.endswith(".srm")}
    for save, data in after.items():
        if not save.endswith(".srm"):
            continue
        games = [rom for rom in roms if stem_key(rom.encode()) == stem_key(save.encode())]
        expect(len(games) == 1 and data == b"save of " + roms[games[0]].rstrip(b"\0"), True,
               f"'{save}' is the save of its game alone: {games}")
    expect(len({stem_key(rom.encode()) for rom in roms}), len(roms), "a stem for each game")
    expect(sorted(os.path.splitext(n)[0] for n in roms if len(n) > 31),
           sorted(["Legend of the Mystic Sword, The (Japan)", "Starfield Courier Deluxe Edition (Europe)"
                   if "Starfield Courier Deluxe Ed.sfc" in roms else "Starfield Courier Deluxe Edition (USA)"]),
           "the long names kept: one of each pair")
    warnings = result.stderr.decode().splitlines()
    expect(len(warnings) == 2 and all("would have the stem of" in w and "whose save it would share" in w
                                      for w in warnings), True, f"each kept one named with why: {warnings}")
    expect_run(undo(exe, here), 0, summary(here, 4, "Roms.lst removed"), b"")
    expect(snapshot(here), before, "the card after the undo")


@case
def one_save_per_game_in_a_folder(exe, folder):
    one_save_per_game(exe, folder)


@case
@with_private_mounts
def one_save_per_game_on_an_exfat_card(exe, folder):
    with exfat_mount(folder) as card:
        one_save_per_game(exe, card)


@case
def an_empty_folder_name_names_no_folder(exe, folder):
    """As for mv and ls, "" is no folder: refused, the current folder
    untouched, in every mode."""
    populate(folder, {ROM_NAME: b"rom"})
    before = snapshot(folder)
    for options in ([], ["-u"], ["-n"], ["-r"]):
        result = run(exe, folder, *options, "")
        stem = b"romlist: cannot work in '': "
        if ON_WINDOWS:
            # The system's own text, in the system's language: one sentence,
            # without its full stop.
            reason = result.stderr[len(stem):-1]
            expect((result.returncode, result.stdout, result.stderr.startswith(stem), bool(reason),
                    reason.endswith(b".") or b"\n" in reason), (1, b"", True, True, False),
                   f"{options}: refused {result.stderr!r}")
        else:
            expect_run(result, 1, b"", stem + b"No such file or directory\n")
        expect(snapshot(folder), before, f"{options}: the current folder")


@case
def verbose_tells_renames_and_names_kept(exe, folder):
    populate(folder, LONG_FOLDER)
    result = run(exe, folder, "-v")
    expect(result.returncode, 0, "exit status")
    lines = result.stdout.decode().splitlines()
    told = [line for line in lines if line.startswith(("renamed", "kept"))]
    expect(lines[len(told):], ["Renamed 2 ROMs, kept 2 long names, renamed 0 companions, left 0 companions behind, "
                               "skipped 0 names and listed 6 ROMs.", *NOTE.decode().splitlines()],
           "the counts, then the note, after the renames")
    star = [line for line in told if "Starfield" in line]
    expect(len(star), 1, "the Starfield name renamed")
    expect(sorted(line for line in told if "Starfield" not in line), [
        "renamed 'Cloud Orchard - The Long Winter Saga (J).sfc' -> 'Cloud Orchard - The Long Wi.sfc'"],
        "the other lines")
    # Each long name kept, as a warning when it comes.
    expect(sorted(result.stderr.splitlines()), sorted(kept_warnings(folder).splitlines()), "the long names kept")
    expect(len(result.stderr.splitlines()), 2, "both long names kept told")


@case
def titles_and_warnings_of_odd_names(exe, folder):
    posix_only("Windows names hold no ':', and Wine cannot use them")
    base = os.fsencode(folder)
    # name -> its line in the list
    table = {
        b"Caf\xc3\xa9smc": b"CAF\xc3\xa9SMC:Caf\n",            # the cut would split the e-acute
        b"Caf\xe9smc": b"CAF\xe9SMC:Caf\n",                     # Latin-1: four bytes exactly
        b"Caf\xc3\xa9.smc": b"CAF\xc3\xa9.SMC:Caf\xc3\xa9\n",
        b"\xe2\x82\xacsmc": b"\xe2\x82\xacSMC:\n",               # its only character would be split
        b"Two:Parts.fig": b"TWO:PARTS.FIG:Two:Parts\n",
    }
    for name in table:
        open(os.path.join(base, name), "wb").close()
    result = run(exe, folder)
    expect_run(result, 0, NOTE, b"romlist: listing 'Two:Parts.fig': the name holds a colon, "
               b"which also ends the name in its line\n")
    expect(read(os.path.join(folder, "Roms.lst")),
           b"".join(table[n] for n in sorted(table, key=lambda n: (n.lower(), n))), "Roms.lst")
    # A long name is told as the list holds it, shortened.
    long = os.path.join(folder, "long")
    os.mkdir(long)
    open(os.path.join(long, "Long Quest: The Kingdom Of The Lost Colon.sfc"), "wb").close()
    result = run(exe, long, "--verbose")
    expect((result.returncode, result.stderr), (0, b"romlist: listing 'Long Quest: The Kingdom Of .sfc': the name "
                                                   b"holds a colon, which also ends the name in its line\n"),
           "a long name with a colon")


def in_a_terminal(exe, folder, *arguments):
    """Runs romlist in folder with standard output and error on a
    pseudo-terminal, as a player in a terminal sees it: its status and what
    it showed, line ends as written."""
    leader, follower = pty.openpty()
    child = subprocess.Popen([exe, *arguments], cwd=folder, stdin=subprocess.DEVNULL, stdout=follower,
                             stderr=follower, env=QUIET_ENVIRONMENT)
    os.close(follower)
    shown = read_terminal(leader)
    return child.wait(timeout=120), shown.replace(b"\r\n", b"\n")


@case
def a_card_runs_dry_plainly_recursively_and_is_undone(exe, folder):
    """A player's card: a dry run with -r changes nothing and names each
    folder that holds a ROM; a plain run in a terminal catalogues the top
    folder alone and counts what it changed; -r then each folder below that
    holds a ROM, the trash and a linked folder left alone; --undo -r gives
    every name back."""
    posix_only("the card's link and trash are a POSIX desktop's")
    card, outside = os.path.join(folder, "card"), os.path.join(folder, "elsewhere")
    below = make_card(card, outside)
    before, outside_before = snapshot_all(card), snapshot_all(outside)

    result = run(exe, folder, "-n", "-r", "card")
    expect(result.returncode, 0, "the dry run's status")
    headings = [line for line in result.stdout.decode().splitlines() if line.endswith(":") and "/" in line]
    expect(headings, [f"card/{name}:" for name in below], "the folders below that a dry run names")
    expect(result.stdout.decode().splitlines()[0], "card:", "the top folder first")
    expect(snapshot_all(card), before, "the card after the dry run")

    status, shown = in_a_terminal(exe, card)
    after = snapshot_all(card)
    top_long = [n for n in CARD_ROMS[""] if len(n.encode()) > 31]
    renamed = [n for n in top_long if n.encode() not in after]
    companions = [n for n in CARD_COMPANIONS[""] if n.encode() not in after]
    kept = [n for n in top_long if n.encode() in after]
    expect((status, len(renamed) > 0), (0, True), f"the plain run: {shown!r}")
    counts = (f"romlist: renamed {len(renamed)} ROMs and {len(companions)} "
              f"companion{'' if len(companions) == 1 else 's'}")
    if kept:
        counts += f"; {len(kept)} long name{'' if len(kept) == 1 else 's'} kept"
    expect(shown.split(b"\n")[0].decode().split("; ")[0:1 + bool(kept)], counts.split("; "),
           f"the counts line against what changed: {shown!r}")
    expect(NOTE in shown, True, "the note after the counts")
    expect({k: v for k, v in after.items() if b"/" in k}, {k: v for k, v in before.items() if b"/" in k},
           "the folders below, untouched without -r")

    result = run(exe, folder, "-r", "card")
    note = NOTE + f"\nIn each of these {1 + len(below)} folders:\n  card\n".encode() + \
        b"".join(f"  card/{name}\n".encode() for name in below)
    expect((result.returncode, result.stdout), (0, note), f"the recursive run: {result.stderr!r}")
    for name in below:
        listed = read(os.path.join(card, name, "Roms.lst"))
        expect(listed.count(b"\n"), len(CARD_ROMS[name]), f"the list of card/{name}")
        expect(all(len(line.split(b":")[0]) <= 31 for line in listed.splitlines()), True, f"card/{name}: short names")
    for name in ("Notes", ".Trash-1000", ".Trash-1000/files"):
        expect(os.path.exists(os.path.join(card, name, "Roms.lst")), False, f"a list in {name}")
    expect({k: v for k, v in snapshot_all(card).items() if k.startswith(b".Trash-1000")},
           {k: v for k, v in before.items() if k.startswith(b".Trash-1000")}, "the trash")
    expect(snapshot_all(outside), outside_before, "the folder behind the link")

    result = run(exe, folder, "--undo", "-r", "card")
    expect(snapshot_all(card), before, f"the card after --undo -r: {result.stderr!r}")
    expect(result.returncode, 0, f"the undo's status: {result.stderr!r}")


def getopt_long_program(folder):
    """Builds a C program that reads its command line with glibc's
    getopt_long and romlist's option table (read from command_line.cpp),
    and tells what it made of it as romlist acts on it: the usage error (its
    message, getopt's own, and status 2), or help or version, or the
    options and the operands. Skips without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        raise Skip("no C compiler to build the getopt_long reference (Debian package gcc)")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "app", "command_line.cpp")
    with open(source) as f:
        table = re.findall(r'\{"([a-z-]+)", \'(\\0|.)\', &(\w+), (true|false)\}', f.read())
    expect(len(table) >= 8, True, f"romlist's option table, as read: {table}")
    # A long option with no letter gets a value of its own, past the letters.
    values = [f"'{letter}'" if letter != "\\0" else str(200 + index) for index, (_, letter, _, _) in enumerate(table)]
    options = "".join(f'{{"{name}", no_argument, 0, {value}}},' for (name, *_), value in zip(table, values))
    letters = "".join(letter for _, letter, _, _ in table if letter != "\\0")
    # Each option sets its flag to its value, the last given winning: the
    # reference prints each flag that a command line set, as it was left.
    flags = sorted({flag for _, _, flag, _ in table})
    sets = "".join(f"if (c == {value}) final[{flags.index(flag)}] = {int(given == 'true')};"
                   for (_, _, flag, given), value in zip(table, values))
    prints = "".join(f'if (final[{n}] >= 0) printf("flag {flag} %d\\n", final[{n}]);' for n, flag in enumerate(flags))
    program = os.path.join(folder, "getopt-reference")
    with open(program + ".c", "w") as f:
        f.write(f"""#include <getopt.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {{
    static const struct option options[] = {{{options}{{0, 0, 0, 0}}}};
    char seen[64] = "";
    int final[{len(flags)}], c;
    memset(final, -1, sizeof final);
    while ((c = getopt_long(argc, argv, "{letters}", options, 0)) != -1) {{
        if (c == '?') return 2;
        if (c == 'h') {{ puts("help"); return 0; }}
        if (c == 'V') {{ puts("version"); return 0; }}
        if (!strchr(seen, c)) strncat(seen, (char[]){{(char)c, 0}}, 1);
        {sets}
    }}
    printf("options %s\\n", seen);
    {prints}
    for (; optind < argc; ++optind) printf("operand %s\\n", argv[optind]);
    return 0;
}}
""")
    subprocess.run([compiler, "-o", program, program + ".c"], check=True, capture_output=True)
    return program


@case
def command_lines_are_read_as_getopt_long_reads_them(exe, folder):
    """A table of command lines, each read by glibc's getopt_long with
    romlist's options and by romlist: the same usage error word for word,
    or help or version acting where they stand, or the same folders
    catalogued; with and without POSIXLY_CORRECT."""
    posix_only("glibc's getopt_long is the reference")
    reference = getopt_long_program(folder)
    work = os.path.join(folder, "work")
    os.mkdir(work)
    lines = [
        ["--help", "--foo"], ["-V", "-h"], ["-hV"], ["-Vh"], ["--foo", "--help"], ["-nx", "--help"], ["--=x"], ["--="],
        ["--ver"], ["--ver=1"], ["--verb"], ["--re"], ["--dry-run=yes"], ["-"], ["-x"], ["-nvq"], ["--", "-n"],
        ["a", "-n", "b"], ["a", "--", "-n"], ["u", "--undo"], ["a", "-h"], ["a", "b", "--version"],
        ["--undo=", "a"], ["-n", "--", "--", "a"], ["a", "b", "-"], ["--help=", "--x"], ["--no", "a"],
        ["--no-companions=x"], ["a", "--no-c", "-c"],
        # The last of -c and --no-companions wins.
        ["-c", "--no-companions"], ["--no-companions", "-c"], ["a", "-c", "--no-comp"], ["--comp", "--no-c", "a", "-vc"],
        ["--no-companions", "-rv"], ["-cv", "a", "--no-companions", "b"],
    ]
    long, short = "A Game Whose Name Is Long Enough (USA)", "A Game Whose Name Is Long E"
    for posixly in (False, True):
        env = dict(QUIET_ENVIRONMENT)
        if posixly:
            env["POSIXLY_CORRECT"] = "1"
        for line in lines:
            where = os.path.join(work, f"{int(posixly)}-{lines.index(line)}")
            os.mkdir(where)
            # Every word a folder, with a ROM, for a reading that takes it
            # for an operand.
            # A long name and its save, which follows it unless told not to.
            for name in set(line) | {"a"}:
                os.mkdir(os.path.join(where, name))
                populate(os.path.join(where, name), {"game.smc": b"", long + ".sfc": b"", long + ".srm": b""})
            populate(where, {"game.smc": b"", long + ".sfc": b"", long + ".srm": b""})
            told = subprocess.run(["romlist", *line], executable=reference, cwd=where, capture_output=True, env=env)
            got = subprocess.run([exe, *line], cwd=where, capture_output=True, env=env, stdin=subprocess.DEVNULL)
            what = f"{'POSIXLY_CORRECT ' if posixly else ''}romlist {' '.join(line)}"
            if told.returncode == 2:
                expect((got.returncode, got.stdout, got.stderr),
                       (2, b"", told.stderr + b"Try 'romlist --help' for more information.\n"), what)
                continue
            said = told.stdout.decode("latin-1").splitlines()
            if said[0] in ("help", "version"):
                start = b"Usage: romlist " if said[0] == "help" else b"romlist "
                expect((got.returncode, got.stdout.startswith(start), got.stderr), (0, True, b""), what)
                continue
            flags = said[0].removeprefix("options ")
            final = dict(s.removeprefix("flag ").split(" ") for s in said[1:] if s.startswith("flag "))
            operands = [s.removeprefix("operand ") for s in said[1:] if s.startswith("operand ")] or ["."]
            if "u" in flags or "n" in flags:
                # Changes nothing: the folders are those it names.
                continue
            listed = sorted(name for name in operands if os.path.exists(os.path.join(where, name, "Roms.lst")))
            expect((got.returncode, listed), (0, sorted(set(operands))), f"{what}: the folders catalogued")
            follows = final.get("WithCompanions", "1") == "1"
            saves = sorted(os.path.exists(os.path.join(where, name, short + ".srm")) for name in set(operands))
            expect(saves, [follows] * len(set(operands)), f"{what}: the saves followed their ROMs")


if __name__ == "__main__":
    sys.exit(main())
