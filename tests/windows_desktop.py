#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What the Windows user meets beyond the run itself: the installer (per
user, its Explorer verbs, a clean uninstall), romlist.com in a real console
(it waits, prints every name as dir shows it, returns its status), and
folders given as cmd gives them: several at once, a quoted drive root.
Run under Wine through the build's wine-run (ROMLIST_EMULATOR).

Usage: windows_desktop.py --list | windows_desktop.py ROMLIST_EXE CASE
"""
import fcntl
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import termios
import time

from harness import (CANT_OPEN, EMULATOR, NOTE, QUIET_ENVIRONMENT, VERSION, Skip, TerminalStillOpen, artifact, case, expect, main,
                     native_path, populate, read, read_terminal, windows_text, xvfb)

CAFE = "Caf\u00e9 Racer.smc"


def windows_build():
    if not EMULATOR:
        raise Skip("these cases are for the Windows build (ROMLIST_EMULATOR is not set)")


def wine(*arguments, cwd=None, env=None):
    return subprocess.run([*EMULATOR, *arguments], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120, env=env or QUIET_ENVIRONMENT)


def in_console(arguments, cwd, display=None, bound=120):
    """Runs a Windows program with a terminal for its console, as a person
    at a prompt would: Wine then gives it a console on that terminal. With
    display, an X display is there for any box. Fails when the terminal is
    not closed and the program ended within bound seconds. Returns its
    status and the bytes the terminal got."""
    leader, follower = pty.openpty()
    # Wide enough that Wine's console wraps no line of a run.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 400, 0, 0))
    env = {**QUIET_ENVIRONMENT, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
    if display:
        env["DISPLAY"] = display
    child = subprocess.Popen([*EMULATOR, *arguments], cwd=cwd, env=env, stdin=follower, stdout=follower,
                             stderr=follower)
    os.close(follower)
    # A program that does not end keeps the terminal open: the reading ends
    # with the bound.
    deadline = time.monotonic() + bound
    try:
        shown = read_terminal(leader, bound)
    except TerminalStillOpen as still:
        child.kill()
        raise AssertionError(f"{arguments} did not end within {bound} s; the terminal showed "
                             f"{still.shown[-400:]!r}")
    status = child.wait(timeout=max(1, deadline - time.monotonic()))
    # Wine's console draws with a few escape sequences (a blank it may draw
    # as a move of the cursor forward), and its lines end in CR CR LF; what
    # is left is the text.
    text = re.sub(rb"\x1b\[(\d*)C", lambda move: b" " * int(move.group(1) or 1), shown)
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", text).replace(b"\r", b"")
    return status, text


def batch(folder, name, lines):
    """A batch file: cmd reads its lines exactly as typed at the prompt."""
    path = os.path.join(folder, name)
    with open(path, "w", newline="\r\n") as f:
        f.write("@echo off\n" + "\n".join(lines) + "\n")
    return native_path(path)


@case
def romlist_com_waits_prints_names_as_dir_does_and_returns_its_status(exe, folder):
    windows_build()
    com = native_path(os.path.join(os.path.dirname(exe), "romlist.com"))
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    populate(roms, {CAFE: b"", "quest.smc": b""})
    status, dir_shows = in_console(["cmd", "/c", "dir", "/b"], roms)
    expect((status, dir_shows), (0, f"{CAFE}\nquest.smc\n".encode()), "what dir shows")
    status, shown = in_console(["cmd", "/c", com, "--dry-run"], roms)
    expect(status, 0, "the dry run's status")
    expect(shown.split(b"\n")[:3], [b"Roms.lst would hold:", "CAF\u00e9 RACER.SMC:Caf\u00e9 Racer".encode(),
                                    b"QUEST.SMC:Quest"], "the names as dir shows them")
    # Its status, through cmd.
    status, shown = in_console(["cmd", "/c", com, "missing"], roms)
    expect(status, 1, "the status of a failed run")
    expect(shown.startswith(b"romlist: cannot work in 'missing': "), True, f"the failure told: {shown!r}")
    # A stream redirected to a pipe keeps its UTF-8 bytes, which cmd passes
    # on as they are.
    result = wine("cmd", "/c", com, "--dry-run", cwd=roms)
    expect(result.returncode, 0, "the status with output to a pipe")
    expect(windows_text(result.stdout, "standard output").split(b"\n")[1],
           "CAF\u00e9 RACER.SMC:Caf\u00e9 Racer".encode(), "UTF-8 bytes down a pipe")
    # The help, in a console, names the state folder as Windows keeps it.
    status, shown = in_console(["cmd", "/c", com, "--help"], roms)
    expect((status, b"state folder\n  %LOCALAPPDATA%\\romlist\n--undo reads" in shown.replace(b"\r\n", b"\n")),
           (0, True), "the help")


def long_roms(folder, count, companions=False):
    """count ROMs whose names are long enough to be shortened, each with its
    save when companions."""
    for number in range(count):
        stem = f"{number:04d} A Game Whose Name Is Long Enough"
        populate(folder, {stem + ".smc": b""})
        if companions:
            populate(folder, {stem + ".srm": b"save"})


def free_drives(count):
    """The Wine prefix's drives folder and count (perhaps none) drive letters free in it,
    for a test's folders to stand as drive roots; Skip where there are
    not."""
    dosdevices = os.path.join(os.environ.get("ROMLIST_WINEPREFIX", ""), "dosdevices")
    if not os.path.isdir(dosdevices):
        raise Skip(f"no Wine prefix with drives at {os.path.dirname(dosdevices)!r}")
    free = [letter for letter in "rstuvw" if not os.path.lexists(os.path.join(dosdevices, letter + ":"))][:count]
    if len(free) < count:
        raise Skip("no two free drive letters in the Wine prefix" if count == 2 else
                   "no free drive letter in the Wine prefix")
    return dosdevices, free


def no_desktop_on(display):
    """No Wine desktop took display: no box was made on it."""
    from windows import wine_explorers
    expect(wine_explorers(os.environ["ROMLIST_WINEPREFIX"], display), [], f"a Wine desktop on {display}")


@case
def romlist_com_ends_with_its_status_and_speaks_text_with_or_without_a_display(exe, folder):
    """At a prompt every kind of run ends, within a bound, with its status,
    and tells its counts, its note, its summary or its failure as text on
    the console, as romlist does in a terminal on Linux; with a display
    too, where it makes no box."""
    windows_build()
    com = native_path(os.path.join(os.path.dirname(exe), "romlist.com"))
    renamed = b"romlist: renamed 3 ROMs and 0 companions\n" + NOTE
    runs = [([], 0, lambda shown: shown == renamed),
            (["-v"], 0, lambda shown: shown == b"Renamed 0 ROMs, kept 0 long names, renamed 0 companions, left 0 "
                                            b"companions behind, skipped 0 names and listed 3 ROMs.\n" + NOTE),
            (["-c"], 0, lambda shown: shown == NOTE),
            (["-n"], 0, lambda shown: shown.startswith(b"Roms.lst would hold:\n0000 A GAME WHOSE NAME IS L.SMC:")),
            (["--undo"], 0, lambda shown: re.fullmatch(rb"romlist: undone in '[^\n]*': 3 names given back, "
                                                       rb"Roms.lst removed\n", shown) is not None),
            ([], 0, lambda shown: shown == renamed),
            (["missing"], 1, lambda shown: shown.startswith(b"romlist: cannot work in 'missing': ")),
            ]

    def each_run(display):
        roms = os.path.join(folder, f"roms-{display}")
        os.mkdir(roms)
        long_roms(roms, 3)
        empty = os.path.join(folder, f"empty-{display}")
        os.mkdir(empty)
        for arguments, status, told in runs:
            started = time.monotonic()
            got, shown = in_console(["cmd", "/c", com, *arguments], roms, display=display, bound=60)
            print(f"{arguments} with display {display}: {time.monotonic() - started:.2f} s")
            expect(got, status, f"the status of {arguments}: {shown!r}")
            expect(told(shown), True, f"what {arguments} told on the console: {shown!r}")
        # The empty folder's warning, as text.
        got, shown = in_console(["cmd", "/c", com], empty, display=display, bound=60)
        expect((got, shown), (0, b"Error Starting Program\nNo roms are present in this directory.\n"),
               "the empty folder's warning")
        # A failure to write the list, with the file, the reason and, for a
        # read-only list, the command that makes it writable.
        populate(empty, {"quest.smc": b"", "Roms.lst": b"old\n"})
        os.chmod(os.path.join(empty, "Roms.lst"), 0o444)
        got, shown = in_console(["cmd", "/c", com], empty, display=display, bound=60)
        os.chmod(os.path.join(empty, "Roms.lst"), 0o644)
        told = re.fullmatch(rb"Can't open file\nromlist could not create 'Roms.lst' in '[^\n]*': [^\n]+\.\n"
                            rb"Roms.lst is read-only; to let romlist write it, run in a command prompt in the "
                            rb"folder:\nattrib -r Roms.lst\n", shown)
        expect((got, told is not None), (1, True), f"a read-only list: {shown!r}")

    each_run(None)
    # A desktop that another program started without a display would take
    # any box: let it end first (no other test runs beside this one).
    from windows import wait_for_no_explorer
    prefix = os.environ["ROMLIST_WINEPREFIX"]
    wait_for_no_explorer(prefix)
    with xvfb(()) as display:
        each_run(display)
        # A batch over three folders needs no click: three notes, as text.
        script_lines = []
        for name in ("one", "two", "three"):
            os.mkdir(os.path.join(folder, name))
            long_roms(os.path.join(folder, name), 2)
            script_lines.append(f'{com} "{native_path(os.path.join(folder, name))}"')
        got, shown = in_console(["cmd", "/c", batch(folder, "three.bat", script_lines)], folder, display=display,
                                bound=90)
        expect((got, shown), (0, (b"romlist: renamed 2 ROMs and 0 companions\n" + NOTE) * 3),
               "a batch over three folders")
        for name in ("one", "two", "three"):
            expect(os.path.exists(os.path.join(folder, name, "Roms.lst")), True, f"the list in {name}")
        no_desktop_on(display)


@case
def console_output_is_in_order_whole_lines_and_fast(exe, folder):
    """A dry run with warnings shows on the console exactly what the same
    run redirected to one file holds, in the same order; and 7,000 lines
    take the console at most twice the time they take a file."""
    windows_build()
    com = native_path(os.path.join(os.path.dirname(exe), "romlist.com"))
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    long_roms(roms, 40, companions=True)
    # Beside each, a short ROM of the stem it would take: it keeps its long
    # name, and says so.
    for number in range(40):
        populate(roms, {f"{number:04d} A Game Whose Name Is L.sfc": b""})
    for arguments in (["-n"], ["-n", "-v"]):
        status, shown = in_console(["cmd", "/c", com, *arguments], roms, bound=60)
        out = native_path(os.path.join(folder, "out.txt"))
        redirected = wine("cmd", "/c", " ".join([com, *arguments, ">", out, "2>&1"]), cwd=roms)
        expect((status, redirected.returncode), (0, 0), f"the statuses of {arguments}")
        in_file = read(os.path.join(folder, "out.txt")).replace(b"\r\n", b"\n")
        expect(b"romlist: " in in_file and b"Roms.lst would hold:\n" in in_file, True,
               f"warnings and the list in the file: {in_file!r}")
        expect(shown, in_file, f"the console against the file for {arguments}")
        # Both in the order said: the summary of the warnings after the
        # list and the counts, or each warning before the rename it is about.
        lines = in_file.splitlines()
        if arguments == ["-n"]:
            expect((lines[-12].startswith(b"Would rename "),
                    all(b"' would keep its name: '" in line for line in lines[-11:-1]),
                    lines[-1]), (True, True, b"romlist: long names kept: 30 more, 40 in all; romlist --dry-run "
                                 b"--verbose in the folder names each"), f"the last lines of {arguments}: {lines[-12:]}")
        else:
            expect(lines.index(b"Roms.lst would hold:") > max(i for i, line in enumerate(lines)
                                                             if line.startswith(b"romlist: ")), True,
                   f"the warnings before the list in {arguments}")
    many = os.path.join(folder, "many")
    os.mkdir(many)
    for number in range(7000):
        open(os.path.join(many, f"Game {number:04d}.smc"), "wb").close()

    def timed(arguments):
        started = time.monotonic()
        status, shown = in_console(["cmd", "/c", *arguments], many, bound=120)
        return time.monotonic() - started, status, shown

    # Each timed three times, its fastest taken: a busy machine only adds
    # time to a run, never takes it away.
    console, status, shown = min(timed([com, "-n"]) for _ in range(3))
    expect((status, shown.count(b"\n")), (0, 7002), "7,000 lines on the console")
    # The same run redirected to a file, from the same console: Wine's
    # console takes seconds to start and end, for either.
    to_file, status, _ = min(timed([com, "-n", ">", native_path(os.path.join(folder, "many.txt"))]) for _ in range(3))
    expect(status, 0, "the run to a file")
    expect(read(os.path.join(folder, "many.txt")).replace(b"\r\n", b"\n"), shown, "the file against the console")
    # type of the same file, for the console's own speed.
    type_time, status, typed = timed(["type", native_path(os.path.join(folder, "many.txt"))])
    expect((status, typed), (0, shown), "type of the same text")
    print(f"7,002 lines: {console:.2f} s to the console, {to_file:.2f} s to a file, {type_time:.2f} s for type of the "
          "file to the console (the fastest of three)")
    expect(console <= 2 * to_file, True, f"the console's {console:.2f} s within twice the file's {to_file:.2f} s")


@case
def text_the_console_refuses_is_a_failure(exe, folder):
    """A console that refuses romlist's text loses it, as a full disk would:
    the run still does its work, and its status is 1, not success."""
    windows_build()
    com = native_path(os.path.join(os.path.dirname(exe), "romlist.com"))
    refusing = native_path(os.path.join(os.path.dirname(exe), "tests", "read_only_console.exe"))
    # A summary, a list shown, the version, and a long run's 3,000 lines.
    for arguments, count in (([], 3), (["-n"], 3), (["--version"], 0), (["-n"], 3000)):
        roms = os.path.join(folder, f"roms {' '.join(arguments)} {count}")
        os.mkdir(roms)
        long_roms(roms, count)
        status, shown = in_console(["cmd", "/c", refusing, com, *arguments], roms, bound=120)
        expect((status, shown), (1, b""), f"{arguments} over {count} ROMs on a console that refuses its text")
        names = sorted(os.listdir(roms))
        if arguments:
            expect(len(names), count, f"{arguments}: the folder untouched")
        else:
            expect(("Roms.lst" in names, [n for n in names if len(n) > 31 and n.endswith(".smc")]), (True, []),
                   f"the run's work all the same: {names}")


@case
def several_folders_and_quoted_drive_roots(exe, folder):
    """cmd hands "R:\\" "S:\\" to a program as the one argument R:" S:"."""
    windows_build()
    com = native_path(os.path.join(os.path.dirname(exe), "romlist.com"))
    drives = {}
    for name in ("first", "second"):
        here = os.path.join(folder, name)
        os.mkdir(here)
        populate(here, {f"{name}.smc": b""})
    # Two free drive letters of the prefix, for two folders.
    dosdevices, free = free_drives(2)
    try:
        for letter, name in zip(free, ("first", "second")):
            os.symlink(os.path.join(folder, name), os.path.join(dosdevices, letter + ":"))
            drives[letter.upper()] = name
        first, second = drives
        script = batch(folder, "roots.bat", [f'{com} "{first}:\\" "{second}:\\"'])
        result = wine("cmd", "/c", script, cwd=folder)
        expect(result.returncode, 0, f"two quoted drive roots: {result.stderr!r}")
        expect(windows_text(result.stdout, "standard output"),
               NOTE + f"\nIn each of these 2 folders:\n  {first}:\\\n  {second}:\\\n".encode(), "the one note")
        expect(read(os.path.join(folder, "first", "Roms.lst")), b"FIRST.SMC:First\n", "the first drive's list")
        expect(read(os.path.join(folder, "second", "Roms.lst")), b"SECOND.SMC:Second\n", "the second drive's list")
        # One quoted root alone, and two folders typed as paths.
        os.remove(os.path.join(folder, "first", "Roms.lst"))
        script = batch(folder, "root.bat", [f'{com} "{first}:\\"'])
        result = wine("cmd", "/c", script, cwd=folder)
        expect((result.returncode, windows_text(result.stdout, "standard output")), (0, NOTE), "one quoted root")
        expect(read(os.path.join(folder, "first", "Roms.lst")), b"FIRST.SMC:First\n", "its list")
        result = wine(exe, "first", native_path(os.path.join(folder, "second")), cwd=folder)
        expect(result.returncode, 0, "two folders typed")
        expect(windows_text(result.stdout, "standard output").endswith(b"  first\n  " +
                                                                        native_path(os.path.join(folder, "second"))
                                                                        .encode() + b"\n"), True,
               f"the note names both: {result.stdout!r}")
    finally:
        for letter in free:
            if os.path.islink(os.path.join(dosdevices, letter + ":")):
                os.remove(os.path.join(dosdevices, letter + ":"))


@case
def the_console_gets_the_counts_and_paths_with_backslashes(exe, folder):
    """romlist.com at a prompt tells a plain run's counts line, which it
    decides by its console before the relay takes standard output, and not
    down a pipe; and a recursive run names the folders it found below a
    drive root or the current folder with backslashes, as cmd does."""
    windows_build()
    free_drives(0)  # a prefix with drives, which the recursive runs below need
    com = native_path(os.path.join(os.path.dirname(exe), "romlist.com"))
    long_name = "Cloud Orchard - The Long Winter Saga (J).sfc"
    short_name = "Cloud Orchard - The Long Wi.sfc"
    runs = [
        # the folder, the counts line on the console
        ({long_name: b""}, b"romlist: renamed 1 ROM and 0 companions"),
        ({long_name: b"", short_name: b""}, b"romlist: renamed 0 ROMs and 0 companions; 1 long name kept"),
    ]
    for number, (entries, counts) in enumerate(runs):
        roms, piped = (os.path.join(folder, f"counts{number}-{how}") for how in ("console", "pipe"))
        for here in (roms, piped):
            os.mkdir(here)
            populate(here, entries)
        status, shown = in_console(["cmd", "/c", com], roms, bound=60)
        expect((status, counts in shown.split(b"\n"), shown.endswith(NOTE)), (0, True, True),
               f"the counts line and the note on the console: {shown!r}")
        # Down a pipe nobody reads it as it comes: no counts line.
        result = wine("cmd", "/c", com, cwd=piped)
        expect((result.returncode, windows_text(result.stdout, "standard output")), (0, NOTE), "the run down a pipe")
    # -r from a drive root, and from the current folder.
    card = os.path.join(folder, "card")
    os.makedirs(os.path.join(card, "Hacks"))
    populate(card, {"quest.smc": b"", os.path.join("Hacks", "hack.smc"): b""})
    dosdevices, free = free_drives(1)
    drive = free[0].upper()
    try:
        os.symlink(card, os.path.join(dosdevices, free[0] + ":"))
        script = batch(folder, "card.bat", [f'{com} -r -v "{drive}:\\"', f"cd /d {drive}:\\", f"{com} -r -v"])
        status, shown = in_console(["cmd", "/c", script], folder, bound=90)
    finally:
        os.remove(os.path.join(dosdevices, free[0] + ":"))
    expect(status, 0, f"the recursive runs: {shown!r}")
    lines = shown.split(b"\n")
    named = [line for line in lines if line.endswith(b":") and not line.startswith((b"romlist", b"In "))]
    expect(named, [f"{drive}:\\:".encode(), f"{drive}:\\Hacks:".encode(), b".:", b".\\Hacks:"],
           f"the folders each verbose run names: {shown!r}")
    for folders in ([f"{drive}:\\", f"{drive}:\\Hacks"], [".", ".\\Hacks"]):
        note = NOTE + b"\nIn each of these 2 folders:\n" + b"".join(f"  {f}\n".encode() for f in folders)
        expect(note in shown, True, f"the note names {folders}: {shown!r}")


def registry_default(key):
    """The default value of key, or None when reg finds no such key; any
    other failure of reg is the test's to tell, not a key that is gone."""
    result = wine("reg", "query", key, "/ve")
    said = result.stdout + result.stderr
    if result.returncode != 0:
        if b"Unable to find the specified registry key" in said:
            return None
        raise AssertionError(f"reg query {key} /ve failed with status {result.returncode}: {said!r}")
    for line in result.stdout.decode(errors="replace").splitlines():
        if "REG_SZ" in line:
            return line.split("REG_SZ", 1)[1].strip()
    return ""


def installed_products():
    """The versions of romlist that Windows Installer lists as installed, as
    its uninstall entries (what Settings and msiexec /x go by) name them."""
    found = []
    for root in ("HKLM", "HKCU"):
        result = wine("reg", "query", f"{root}\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s")
        entry = {}
        for line in result.stdout.decode(errors="replace").splitlines() + [""]:
            if not line.startswith(" "):
                if entry.get("DisplayName") == "romlist":
                    found.append(entry.get("DisplayVersion"))
                entry = {}
            elif "REG_SZ" in line:
                name, value = line.split("REG_SZ", 1)
                entry[name.strip()] = value.strip()
    return sorted(found)


def newer_installer(msi, folder):
    """The build's installer at version 99.0.0, made from the same source
    by the same wixl command, in folder."""
    build = os.path.dirname(msi)
    wixl = shutil.which("wixl")
    if not wixl:
        raise Skip("wixl is missing")
    with open(os.path.join(build, "romlist.wxs"), encoding="utf-8") as f:
        source = f.read()
    source, count = re.subn(r'\bVersion="[0-9.]+"', 'Version="99.0.0"', source, count=1)
    expect(count, 1, "the product's version in romlist.wxs")
    wxs = os.path.join(folder, "romlist-99.wxs")
    with open(wxs, "w", encoding="utf-8") as f:
        f.write(source)
    newer = os.path.join(folder, "romlist-99.0.0-win64.msi")
    subprocess.run([wixl, "--arch", "x64", "--output", newer, wxs], cwd=os.path.join(build, "msi-files"),
                   check=True, capture_output=True, timeout=120)
    return newer


VERBS = {
    "romlist.build": ("Build ROM list", "--companions"),
    "romlist.buildbelow": ("Build ROM lists in this folder and every folder below", "--recursive"),
    "romlist.undo": ("Undo the last ROM list changes", "--undo"),
}
VERB_PLACES = ("Directory", "Directory\\Background", "Drive")


@case
def the_installer_is_per_user_adds_explorer_verbs_and_uninstalls_clean(exe, folder):
    windows_build()
    build = os.environ["ROMLIST_BUILD"]
    msi = [name for name in os.listdir(build) if name.endswith(".msi")]
    if not msi:
        raise Skip("no installer was built (wixl is missing)")
    expect(len(msi), 1, f"one installer in the build: {msi}")
    msi = os.path.join(build, msi[0])
    # No administrator rights: the summary's word count says so, and no
    # ALLUSERS property asks for a machine-wide install.
    info = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True)
    if info.returncode == 0:
        words = int(re.search(r"Source: (\d+)", info.stdout).group(1))
        expect(words & 8, 8, "elevated rights not required (word count bit 3)")
        properties = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True).stdout
        expect("ALLUSERS" in properties, False, f"an ALLUSERS property: {properties}")
        # Windows' basic UI however it is started: LIMITUI caps the level,
        # ARPNOMODIFY must come with it, and no dialog of its own is there
        # for a full UI to show.
        rows = dict(line.split("\t", 1) for line in properties.splitlines()[3:])
        expect((rows.get("LIMITUI"), rows.get("ARPNOMODIFY")), ("1", "1"), f"LIMITUI and ARPNOMODIFY: {properties}")
        # A Start-menu entry for the README, and a Send To entry that runs
        # romlist.exe on what is sent, as Explorer starts it.
        exported = subprocess.run(["msiinfo", "export", msi, "Shortcut"], capture_output=True, text=True).stdout
        rows = [line.split("\t") for line in exported.splitlines()[3:]]
        shortcuts = {row[0]: (row[1], row[2], row[4], row[5]) for row in rows}
        expect(shortcuts, {"StartMenu": ("ProgramMenuFolder", "romlist.lnk", "[INSTALLDIR]README.txt", ""),
                           "SendTo": ("SendToFolder", "Build ROM list.lnk", "[INSTALLDIR]romlist.exe", "--companions")},
               f"the installer's Shortcut table:\n{exported}")
        tables = subprocess.run(["msiinfo", "tables", msi], capture_output=True, text=True).stdout.split()
        expect([table for table in ("Dialog", "Control", "ControlEvent") if table in tables], [],
               "the installer's dialog tables")
    newer = None
    local = wine("cmd", "/c", "echo", "%LOCALAPPDATA%").stdout.decode().strip()
    unix_local = wine("winepath", "-u", local).stdout.decode().strip()
    installed = os.path.join(unix_local, "Programs", "romlist")
    try:
        # As a double-click starts it: at the full UI level, which ends
        # by itself, as there is nothing to click.
        result = wine("msiexec", "/i", native_path(msi))
        expect(result.returncode, 0, f"msiexec /i: {result.stderr!r}")
        expect(sorted(os.listdir(installed)), ["LICENSE.txt", "README.txt", "romlist.com", "romlist.exe"],
               "the files installed")
        for name in ("LICENSE.txt", "README.txt"):
            text = read(os.path.join(installed, name))
            expect(b"\n" in text.replace(b"\r\n", b""), False, f"{name} has Windows line ends only")
        readme = read(os.path.join(installed, "README.txt")).decode().split("\r\n")
        expect("%LOCALAPPDATA%\\romlist" in "\n".join(readme), True, "the README names the journal's folder")
        expect((readme[1], "Right-click a folder" in "\n".join(readme), "[msi]" in "\n".join(readme)),
               ("=" * len(readme[0]), True, False), "the installer's README: its title's rule and the verbs")
        program = f"{local}\\Programs\\romlist\\romlist.exe"
        for place in VERB_PLACES:
            for verb, (title, option) in VERBS.items():
                key = f"HKCU\\Software\\Classes\\{place}\\shell\\{verb}"
                expect(registry_default(key), title, f"{key}: its title")
                expect(registry_default(key + "\\command"), f'"{program}" {option} "%V"', f"{key}: its command")
        # The verbs' commands on a folder, as Explorer runs them.
        roms = os.path.join(folder, "roms")
        os.mkdir(roms)
        long = "A Game Whose Name Is Long Enough 00"
        populate(roms, {long + ".smc": b"rom", long + ".srm": b"save"})
        for verb in ("romlist.build", "romlist.undo"):
            command = registry_default(f"HKCU\\Software\\Classes\\Directory\\shell\\{verb}\\command")
            quoted = re.fullmatch(r'"([^"]+)" (\S+) "%V"', command)
            result = wine(quoted.group(1), quoted.group(2), native_path(roms), cwd=folder)
            expect(result.returncode, 0, f"{verb}'s command: {result.stderr!r}")
            if verb == "romlist.build":
                expect(sorted(os.listdir(roms)), [long[:27] + ".smc", long[:27] + ".srm",
                                                  "Roms.lst"], "the folder after the build verb")
        expect(sorted(os.listdir(roms)), [long + ".smc", long + ".srm"], "the folder after the undo verb")
        # The shortcuts where Windows shows them, and a folder sent to romlist
        # as Send To runs it: the shortcut's target and arguments, then the
        # folder.
        roaming = wine("winepath", "-u", wine("cmd", "/c", "echo", "%APPDATA%").stdout.decode().strip()).stdout
        menus = os.path.join(roaming.decode().strip(), "Microsoft", "Windows")
        links = [os.path.join(menus, "Start Menu", "Programs", "romlist.lnk"),
                 os.path.join(menus, "SendTo", "Build ROM list.lnk")]
        expect([os.path.exists(link) for link in links], [True, True], f"the shortcuts installed: {links}")
        sent = os.path.join(folder, "sent")
        os.mkdir(sent)
        populate(sent, {long + ".smc": b"rom", long + ".srm": b"save"})
        result = wine(program, "--companions", native_path(sent), cwd=folder)
        expect((result.returncode, sorted(os.listdir(sent))), (0, [long[:27] + ".smc", long[:27] + ".srm", "Roms.lst"]),
               f"a folder sent to romlist: {result.stderr!r}")
        expect(installed_products(), [VERSION], "the products installed")
        # A newer version installed over it replaces it.
        newer = newer_installer(msi, folder)
        result = wine("msiexec", "/i", native_path(newer), "/qn")
        expect(result.returncode, 0, f"msiexec /i of the newer version: {result.stderr!r}")
        expect(installed_products(), ["99.0.0"], "the products after the newer version's install")
        expect(sorted(os.listdir(installed)), ["LICENSE.txt", "README.txt", "romlist.com", "romlist.exe"],
               "the files after the upgrade")
        for place in VERB_PLACES:
            for verb, (title, option) in VERBS.items():
                key = f"HKCU\\Software\\Classes\\{place}\\shell\\{verb}"
                expect(registry_default(key + "\\command"), f'"{program}" {option} "%V"', f"{key} after the upgrade")
        msi = newer
        result = wine("msiexec", "/x", native_path(msi), "/qn")
        expect(result.returncode, 0, f"msiexec /x: {result.stderr!r}")
        expect(os.path.exists(installed), False, "the install folder after the uninstall")
        for place in VERB_PLACES:
            for verb in VERBS:
                expect(registry_default(f"HKCU\\Software\\Classes\\{place}\\shell\\{verb}"), None,
                       f"the {place} verb {verb} after the uninstall")
        expect(registry_default("HKCU\\Software\\romlist"), None, "romlist's own key after the uninstall")
        expect([os.path.exists(link) for link in links], [False, False], "the shortcuts after the uninstall")
        expect(installed_products(), [], "the products after the uninstall")
    finally:
        wine("msiexec", "/x", native_path(msi), "/qn")
        if newer:
            wine("msiexec", "/x", native_path(newer), "/qn")


@case
def shows_the_warning_box_then_the_note_and_an_error_box_with_its_reason(exe, folder):
    """Real MessageBoxA boxes under Xvfb, screenshots kept: the warnings'
    box first, then the note; and the error box of a folder named Roms.lst,
    with the file and the reason."""
    windows_build()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from windows import wait_for_no_explorer
    prefix = os.environ["ROMLIST_WINEPREFIX"]
    wait_for_no_explorer(prefix)
    with xvfb(("xdotool", "import")) as display:
        env = dict(QUIET_ENVIRONMENT, DISPLAY=display)
        roms = os.path.join(folder, "roms")
        os.mkdir(roms)
        for number in range(12):
            stem = f"{number:02d} A Game Whose Name Is Long Enough"
            # A short ROM of the stem each would take, so that it keeps its
            # long name, with a warning.
            populate(roms, {stem + ".smc": b"", stem + ".srm": b"save", stem[:27] + ".sfc": b""})

        def box(caption, shot):
            found = subprocess.run(["xdotool", "search", "--sync", "--name", f"^{caption}$"], env=env,
                                   capture_output=True, text=True, timeout=60)
            expect(found.returncode, 0, f"a window titled {caption!r} appeared")
            window = found.stdout.split()[0]
            time.sleep(1)  # let it draw before the screenshot
            subprocess.run(["import", "-display", display, "-window", "root", artifact(shot)], env=env, check=True,
                           timeout=60)
            print(f"screenshot of the box {caption!r}: {artifact(shot)}")
            expect(romlist.poll(), None, f"romlist waits while the box {caption!r} is open")
            subprocess.run(["xdotool", "key", "--window", window, "Return"], env=env, timeout=30)

        romlist = subprocess.Popen([*EMULATOR, exe], cwd=roms, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            box("romlist", "windows-warning-box.png")
            box("Finished :: 4417R6", "windows-note-after-warnings.png")
            out, err = romlist.communicate(timeout=60)
        finally:
            if romlist.poll() is None:
                romlist.kill()
        expect((romlist.returncode, out, err), (0, b"", b""), "romlist once both boxes are dismissed")
        # Then, with nothing to warn of (the long names now shorten), a
        # folder named Roms.lst.
        for number in range(12):
            os.remove(os.path.join(roms, f"{number:02d} A Game Whose Name Is Long Enough"[:27] + ".sfc"))
        os.remove(os.path.join(roms, "Roms.lst"))
        os.mkdir(os.path.join(roms, "Roms.lst"))
        romlist = subprocess.Popen([*EMULATOR, exe], cwd=roms, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            box("romlist", "windows-error-box.png")
            out, err = romlist.communicate(timeout=60)
        finally:
            if romlist.poll() is None:
                romlist.kill()
        expect((romlist.returncode, windows_text(err, "standard error")), (1, CANT_OPEN), "the failed run")
        # A read-only list: its box names the command that makes it writable.
        os.rmdir(os.path.join(roms, "Roms.lst"))
        populate(roms, {"Roms.lst": b"old\n"})
        os.chmod(os.path.join(roms, "Roms.lst"), 0o444)
        romlist = subprocess.Popen([*EMULATOR, exe], cwd=roms, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            box("romlist", "windows-read-only-list-box.png")
            out, err = romlist.communicate(timeout=60)
        finally:
            if romlist.poll() is None:
                romlist.kill()
            os.chmod(os.path.join(roms, "Roms.lst"), 0o644)
        expect((romlist.returncode, windows_text(err, "standard error")), (1, CANT_OPEN),
               "the run on a read-only list")
        wait_for_no_explorer(prefix, display)


if __name__ == "__main__":
    sys.exit(main())
