#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The desktop side of romlist: the boxes as dialogs of the desktop's own
dialog program, the desktop entry, the file managers' folder actions, and
the icons.

Usage: desktop.py --list | desktop.py ROMLIST CASE
"""
import importlib.util
import os
import pty
import shlex
import shutil
import struct
import subprocess
import sys
import time
import zlib
from xml.etree import ElementTree

from harness import (CANT_OPEN, NOTE, QUIET_ENVIRONMENT, Skip, artifact, case, expect, expect_run, install_build, main, populate,
                     read, read_terminal, run, snapshot, xvfb)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
NOTE_TEXT = "Roms.lst successfully built.\n\n  Another semi-useful tool\n  from your friend Tamblix"
WARNING_TEXT = "No roms are present in this directory."

# A stand-in dialog program: records its arguments, NUL-separated, waits a
# little (so that a run that does not wait for it shows), then marks that it
# was dismissed.
STAND_IN = """#!/bin/sh
PATH=/bin:/usr/bin
printf '%s\\0' "$(basename "$0")" "$@" > "$RECORD"
sleep 0.3
printf dismissed > "$RECORD.dismissed"
exit "${STAND_IN_STATUS:-0}"
"""


def stand_ins(folder, programs, script=STAND_IN):
    """A folder of stand-in dialog programs, each running script."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for program in programs:
        path = os.path.join(bin_dir, program)
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
    return bin_dir


def environment(bin_dir, record, desktop, display=":77"):
    env = {k: v for k, v in QUIET_ENVIRONMENT.items() if k != "XDG_CURRENT_DESKTOP"}
    # Only the stand-ins: no real dialog program the machine may have.
    env.update(PATH=bin_dir, RECORD=record)
    if display:
        env["DISPLAY"] = display
    if desktop:
        env["XDG_CURRENT_DESKTOP"] = desktop
    return env


def recorded(record):
    if not os.path.exists(record):
        return None
    with open(record) as f:
        return f.read().split("\0")[:-1]


@case
def chooses_the_desktops_dialog_program(exe, folder):
    roms = os.path.join(folder, "roms")
    empty = os.path.join(folder, "empty")
    os.mkdir(roms)
    os.mkdir(empty)
    populate(roms, {"quest.smc": b""})
    # kdialog's text is padded with figure spaces (U+2007) after its longest
    # line, so that its box is wide enough for the caption.
    kde_note = ["kdialog", "--title", "Finished :: 4417R6", "--msgbox",
                NOTE_TEXT.replace("built.", "built." + "\u2007" * 9, 1)]
    kde_warning = ["kdialog", "--title", "Error Starting Program", "--sorry", WARNING_TEXT + "\u2007" * 4]
    zenity_note = ["zenity", "--info", "--title=Finished :: 4417R6", "--no-markup", "--text=" + NOTE_TEXT]
    zenity_warning = ["zenity", "--warning", "--title=Error Starting Program", "--no-markup", "--text=" + WARNING_TEXT]
    table = [
        # installed programs, XDG_CURRENT_DESKTOP, DISPLAY or WAYLAND_DISPLAY, note, warning
        (["kdialog", "zenity"], "KDE", "DISPLAY", kde_note, kde_warning),
        (["kdialog", "zenity"], "ubuntu:KDE", "WAYLAND_DISPLAY", kde_note, kde_warning),
        (["zenity"], "KDE", "DISPLAY", zenity_note, zenity_warning),
        (["kdialog", "zenity"], "GNOME", "DISPLAY", zenity_note, zenity_warning),
        (["kdialog", "zenity"], None, "WAYLAND_DISPLAY", zenity_note, zenity_warning),
    ]
    for number, (programs, desktop, variable, note, warning) in enumerate(table):
        here = os.path.join(folder, f"case{number}")
        bin_dir = stand_ins(here, programs)
        record = os.path.join(here, "record")
        env = environment(bin_dir, record, desktop, display=None)
        env[variable] = ":77" if variable == "DISPLAY" else "wayland-77"
        what = f"{programs} under {desktop} with {variable}"
        for target, expected, status_line in ((roms, note, "note"), (empty, warning, "warning")):
            result = run(exe, target, env=env)
            expect_run(result, 0, b"", b"")
            expect(recorded(record), expected, f"the {status_line} dialog with {what}")
            expect(os.path.exists(record + ".dismissed"), True, f"romlist waited for the {status_line} dialog")
            os.remove(record)
            os.remove(record + ".dismissed")
        expect(read(os.path.join(roms, "Roms.lst")), b"QUEST.SMC:Quest\n", "Roms.lst")


@case
def stays_text_without_a_dialog_program_a_session_or_with_a_terminal(exe, folder):
    """And falls back to text when the dialog program fails."""
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    populate(roms, {"quest.smc": b""})
    record = os.path.join(folder, "record")
    with_both = stand_ins(os.path.join(folder, "both"), ["kdialog", "zenity"])
    without = stand_ins(os.path.join(folder, "none"), [])
    # No dialog program installed, and no graphical session.
    for env in (environment(without, record, "KDE"), environment(with_both, record, "KDE", display=None)):
        expect_run(run(exe, roms, env=env), 0, NOTE, b"")
        expect(recorded(record), None, "a dialog program ran")
    # A dialog program that fails, as one that cannot reach the display does.
    env = environment(with_both, record, "GNOME")
    env["STAND_IN_STATUS"] = "1"
    expect_run(run(exe, roms, env=env), 0, NOTE, b"")
    expect(recorded(record) is not None, True, "the dialog program was tried")
    os.remove(record)
    # A terminal on standard output, on standard error, or on standard input
    # alone, as in `romlist >log 2>&1`: a person is there to read text.
    env = environment(with_both, record, "GNOME")
    for terminal_on in ("stdout", "stderr", "stdin"):
        leader, follower = pty.openpty()
        streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE,
                   terminal_on: follower}
        child = subprocess.Popen([exe], cwd=roms, env=env, **streams)
        os.close(follower)
        captured = read_terminal(leader)
        out, err = child.communicate(timeout=60)
        expect(child.returncode, 0, f"exit status with a terminal on {terminal_on}")
        shown = captured if terminal_on == "stdout" else out
        expect(shown.replace(b"\r\n", b"\n"), NOTE, f"the note as text with a terminal on {terminal_on}")
        expect(recorded(record), None, f"a dialog program ran with a terminal on {terminal_on}")


# Stand-ins that record each box they are given, one line of arguments as a
# Python literal of bytes, in RECORD.PROGRAM. zenity refuses an argument
# that is not UTF-8, as the real one does (its option parser exits 255);
# FAIL_PROGRAM makes one exit with that status, as when it cannot reach the
# display.
CHECKING_STAND_IN = """#!/usr/bin/python3
import os, sys
name = os.path.basename(sys.argv[0])
arguments = [os.fsencode(a) for a in sys.argv[1:]]
with open(os.environ["RECORD"] + "." + name, "a") as record:
    record.write(repr(arguments) + "\\n")
if name == "zenity":
    try:
        for argument in arguments:
            argument.decode("utf-8")
    except UnicodeDecodeError:
        sys.exit(255)
sys.exit(int(os.environ.get("FAIL_" + name.replace("-", "_"), "0")))
"""


def boxes_given(record, program):
    """The argument lists program was run with, in order; each is valid
    UTF-8, or the test fails."""
    import ast
    path = f"{record}.{program}"
    if not os.path.exists(path):
        return []
    with open(path) as f:
        given = [ast.literal_eval(line) for line in f]
    for arguments in given:
        for argument in arguments:
            try:
                argument.decode("utf-8")
            except UnicodeDecodeError:
                raise AssertionError(f"{program} was given {argument!r}, which is not UTF-8")
    return given


@case
def a_box_for_any_name_and_never_a_silent_failure(exe, folder):
    """Latin-1 names reach the dialog program escaped, as valid UTF-8; where
    a dialog program fails, the other is tried, then a notification, and
    the text still goes to standard error or standard output."""
    colon = b"Caf\xe9: Racer.smc"  # a warning that names a Latin-1 ROM
    roms = os.path.join(folder.encode(), b"roms")
    os.mkdir(roms)
    for name in (colon, b"quest.smc"):
        open(os.path.join(roms, name), "wb").close()
    latin = os.path.join(folder.encode(), b"Caf\xe9 ROMs")  # Can't open file in a Latin-1 folder
    os.mkdir(latin)
    open(os.path.join(latin, b"quest.smc"), "wb").close()
    os.mkdir(os.path.join(latin, b"Roms.lst"))
    shown_colon = b"Caf\\xe9: Racer.smc"  # as the box shows it
    shown_latin = b"Caf\\xe9 ROMs"
    note = NOTE_TEXT.encode()
    table = [
        # desktop, stand-ins installed, those made to fail, what each of
        # zenity, kdialog and notify-send is given (each a list of a test per
        # box), status, standard output, standard error
        ("GNOME", ["zenity", "kdialog", "notify-send"], [], roms,
         [lambda a: a[0] == b"--warning" and shown_colon in a[-1], lambda a: a[-1] == b"--text=" + note], [], [],
         0, b"", b""),
        ("GNOME", ["zenity", "kdialog", "notify-send"], [], latin,
         [lambda a: a[0] == b"--error" and a[-1].startswith(b"--text=Can't open file\n\n") and shown_latin in a[-1]],
         [], [], 1, b"", CANT_OPEN),
        # zenity cannot show it: kdialog does, each backslash doubled.
        ("GNOME", ["zenity", "kdialog", "notify-send"], ["zenity"], latin,
         [lambda a: a[0] == b"--error"],
         [lambda a: a[-2] == b"--error" and b"Caf\\\\xe9 ROMs" in a[-1]], [], 1, b"", CANT_OPEN),
        # Under KDE kdialog first, then zenity.
        ("KDE", ["zenity", "kdialog", "notify-send"], ["kdialog"], roms,
         [lambda a: a[0] == b"--warning" and shown_colon in a[-1], lambda a: a[-1] == b"--text=" + note],
         [lambda a: a[-2] == b"--sorry", lambda a: a[-2] == b"--msgbox"], [], 0, b"", b""),
        # Neither shows a box: a notification, and the text where it was.
        ("GNOME", ["zenity", "kdialog", "notify-send"], ["zenity", "kdialog"], latin,
         [lambda a: a[0] == b"--error"], [lambda a: a[-2] == b"--error"],
         [lambda a: a[:2] == [b"--app-name=romlist", b"--urgency=critical"] and a[-3:-1] == [b"--", b"romlist"]
          and a[-1].startswith(b"Can't open file\n\nromlist could not create 'Roms.lst' in '")
          and shown_latin in a[-1]], 1, b"", CANT_OPEN),
        ("GNOME", ["zenity", "kdialog", "notify-send"], ["zenity", "kdialog"], roms,
         [lambda a: a[0] == b"--warning", lambda a: a[0] == b"--info"],
         [lambda a: a[-2] == b"--sorry", lambda a: a[-2] == b"--msgbox"],
         [lambda a: a[1] == b"--urgency=critical" and shown_colon in a[-1],
          lambda a: a[1] == b"--urgency=normal" and a[-2:] == [b"Finished :: 4417R6", note]],
         0, NOTE, b"romlist: listing 'Caf\xe9: Racer.smc': the name holds a colon, which also ends the name in its "
                  b"line\n"),
        # A notification that cannot be sent either: the text is all there is.
        ("GNOME", ["zenity", "kdialog", "notify-send"], ["zenity", "kdialog", "notify-send"], latin,
         [lambda a: True], [lambda a: True], [lambda a: True], 1, b"", CANT_OPEN),
    ]
    for number, (desktop, installed, failing, target, *expected, status, stdout, stderr) in enumerate(table):
        here = os.path.join(folder, f"case{number}")
        bin_dir = stand_ins(here, installed, CHECKING_STAND_IN)
        record = os.path.join(here, "record")
        env = environment(bin_dir, record, desktop)
        env.update({"FAIL_" + program.replace("-", "_"): "1" for program in failing})
        what = f"case {number}: {desktop}, {failing} failing, in {target!r}"
        result = run(exe, target, env=env)
        expect((result.returncode, result.stdout, result.stderr), (status, stdout, stderr), what)
        for program, tests in zip(("zenity", "kdialog", "notify-send"), expected):
            given = boxes_given(record, program)
            expect(len(given), len(tests), f"{what}: how many times {program} ran: {given}")
            for arguments, test in zip(given, tests):
                expect(test(arguments), True, f"{what}: what {program} was given: {arguments}")
        if os.path.exists(os.path.join(roms, b"Roms.lst")):
            os.remove(os.path.join(roms, b"Roms.lst"))


@case
def failures_show_in_an_error_dialog_with_the_icon(exe, folder):
    # romlist as installed: its icon lies under its own prefix.
    prefix = os.path.join(folder, "prefix")
    os.makedirs(os.path.join(prefix, "bin"))
    installed = os.path.join(prefix, "bin", "romlist")
    shutil.copy(exe, installed)
    icon = os.path.join(prefix, "share", "icons", "hicolor", "48x48", "apps", "romlist.png")
    os.makedirs(os.path.dirname(icon))
    shutil.copy(os.path.join(SOURCE, "res", "icons", "hicolor", "48x48", "apps", "romlist.png"), icon)
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    populate(roms, {"quest.smc": b"", "Roms.lst": None})
    record = os.path.join(folder, "record")
    bin_dir = stand_ins(os.path.join(folder, "stand-ins"), ["kdialog", "zenity"])
    missing = os.path.join(folder, "missing")
    cases = [
        # desktop, arguments, standard error, the dialog
        ("GNOME", [], f"Can't open file\nromlist: could not create 'Roms.lst' in '{roms}': Is a directory\n".encode(),
         ["zenity", "--error", "--title=romlist", f"--window-icon={icon}", "--no-markup",
          f"--text=Can't open file\n\nromlist could not create 'Roms.lst' in '{roms}': Is a directory"]),
        ("KDE", [missing], f"romlist: cannot work in '{missing}': No such file or directory\n".encode(),
         ["kdialog", "--title", "romlist", "--icon", icon, "--error",
          f"romlist: cannot work in '{missing}': No such file or directory"]),
    ]
    for desktop, arguments, stderr, dialog in cases:
        result = run(installed, roms, *arguments, env=environment(bin_dir, record, desktop))
        expect_run(result, 1, b"", stderr)
        expect(recorded(record), dialog, f"the error dialog under {desktop}")
        os.remove(record)
    # The note carries the icon too.
    os.rmdir(os.path.join(roms, "Roms.lst"))
    expect_run(run(installed, roms, env=environment(bin_dir, record, "GNOME")), 0, b"", b"")
    expect(recorded(record), ["zenity", "--info", "--title=Finished :: 4417R6", f"--window-icon={icon}",
                              "--no-markup", "--text=" + NOTE_TEXT], "the note's dialog")


@case
def a_real_zenity_dialog_under_xvfb(exe, folder):
    with xvfb(("zenity", "xdotool", "import")) as display:
        env = {k: v for k, v in QUIET_ENVIRONMENT.items() if k != "XDG_CURRENT_DESKTOP"}
        env["DISPLAY"] = display
        populate(folder, {"quest.smc": b"", "My Game (E).fig": b""})
        romlist = subprocess.Popen([exe], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "Finished :: 4417R6"], env=env,
                               capture_output=True, text=True, timeout=60)
        expect(found.returncode, 0, "a window titled 'Finished :: 4417R6' appeared")
        window = found.stdout.split()[0]
        time.sleep(1)  # let it draw before the screenshot
        shot = artifact("zenity-note.png")
        subprocess.run(["import", "-display", display, "-window", "root", shot], env=env, check=True, timeout=60)
        print(f"screenshot of the dialog: {shot}")
        expect(romlist.poll(), None, "romlist waits while the dialog is open")
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, timeout=30)
        subprocess.run(["xdotool", "key", "--window", window, "Return"], env=env, check=True, timeout=30)
        out, err = romlist.communicate(timeout=60)
        expect(romlist.returncode, 0, "romlist's exit status once the dialog is dismissed")
        expect(out, b"", "standard output")
        expect(read(os.path.join(folder, "Roms.lst")), b"MY GAME (E).FIG:My Game (E)\nQUEST.SMC:Quest\n", "Roms.lst")


def shown_windows(program, title, env, seconds=60):
    """The windows of program (by their class) whose title matches title,
    once there is one. Looked for again and again rather than with
    xdotool's --sync, which fails when a window it looks at (the last box)
    is destroyed meanwhile."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = [subprocess.run(["xdotool", "search", "--onlyvisible", option, pattern], env=env,
                                capture_output=True, text=True, timeout=30).stdout.split()
                 for option, pattern in (("--class", f"^{program}$"), ("--name", title))]
        windows = [window for window in found[1] if window in found[0]]
        if windows:
            return windows
        time.sleep(0.2)
    return []


@case
def real_zenity_and_kdialog_show_any_name_under_xvfb(exe, folder):
    """The warnings' box naming an ASCII, a UTF-8 and a Latin-1 ROM, the
    note, and `Can't open file` in a Latin-1-named folder, as the real
    zenity and kdialog show them; screenshots kept. Each box must appear:
    one the program refused would leave romlist to say it on standard
    error."""
    with xvfb(("zenity", "kdialog", "xdotool", "import")) as display:
        names = [b"Quest: Hero.smc", "Caf\u00e9: Racer.smc".encode(), b"Caf\xe9: Racer.smc"]
        for desktop, program in (("GNOME", "zenity"), ("KDE", "kdialog")):
            env = {k: v for k, v in QUIET_ENVIRONMENT.items() if k != "XDG_CURRENT_DESKTOP"}
            # Qt says so on standard error when it has no runtime folder.
            runtime = os.path.join(folder, f"runtime-{program}")
            os.mkdir(runtime, 0o700)
            env.update(DISPLAY=display, XDG_CURRENT_DESKTOP=desktop, XDG_RUNTIME_DIR=runtime)
            roms = os.path.join(folder.encode(), program.encode() + b" roms")
            latin = os.path.join(folder.encode(), program.encode() + b" Caf\xe9 ROMs")
            for here in (roms, latin):
                os.mkdir(here)
            for name in names:
                open(os.path.join(roms, name), "wb").close()
            open(os.path.join(latin, b"quest.smc"), "wb").close()
            os.mkdir(os.path.join(latin, b"Roms.lst"))
            for target, boxes, status in ((roms, [("romlist", "warnings"), ("Finished :: 4417R6", "note")], 0),
                                          (latin, [("romlist", "error")], 1)):
                romlist = subprocess.Popen([exe], cwd=target, env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    for caption, what in boxes:
                        # A box of the one program is not taken for the other's.
                        windows = shown_windows(program, f"^{caption}$", env)
                        expect(bool(windows), True, f"{program}: a window titled {caption!r} appeared")
                        time.sleep(1.5)  # let it draw before the screenshot
                        shot = artifact(f"{program}-{what}-any-name.png")
                        subprocess.run(["import", "-display", display, "-window", "root", shot], env=env,
                                       check=True, timeout=60)
                        print(f"screenshot of {program}'s {what} box: {shot}")
                        expect(romlist.poll(), None, f"romlist waits while {program}'s {what} box is open")
                        # kdialog's title names some windows of its own that
                        # take no keys: each is told, and romlist's end shows
                        # that the box was dismissed.
                        for window in windows:
                            subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env,
                                           capture_output=True, timeout=30)
                            subprocess.run(["xdotool", "key", "--window", window, "Return"], env=env,
                                           capture_output=True, timeout=30)
                    out, err = romlist.communicate(timeout=60)
                finally:
                    if romlist.poll() is None:
                        romlist.kill()
                        romlist.wait()
                expect((romlist.returncode, out, err), (status, b"", CANT_OPEN if status else b""),
                       f"{program}: romlist once its boxes are dismissed")


def key_file(path):
    """A desktop entry or Nemo action, read as the desktop entry format
    defines it: {group: {key: value}}. Fails on anything else: a line
    outside a group, a line that is no key, a group or key given twice."""
    groups, group = {}, None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().splitlines(), 1):
            where = f"{path}:{number}: {line!r}"
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                group = line[1:-1]
                expect(group in groups, False, f"a second group [{group}] at {where}")
                groups[group] = {}
                continue
            expect(group is not None and "=" in line, True, f"a key in a group at {where}")
            key, value = (part.strip() for part in line.split("=", 1))
            expect(key in groups[group], False, f"a second {key} at {where}")
            groups[group][key] = value
    return groups


def desktop_exec(command, path):
    """argv of a desktop entry's Exec for one file, as freedesktop.org's
    desktop entry format defines it: split as quoted words, then %f or %F,
    a word of its own, becomes the file's path, one argument whatever it
    holds."""
    words = shlex.split(command)
    expect([w for w in words if "%" in w and w not in ("%f", "%F")], [], f"field codes of {command!r}")
    return [path if w in ("%f", "%F") else w for w in words]


def nemo_exec(command, path):
    """argv of a Nemo action's Exec for one folder, selected (%F) or the
    one shown (%P): Nemo puts the path, shell-escaped, in place of the
    token and splits the line as a shell would."""
    return shlex.split(command.replace("%F", shlex.quote(path)).replace("%P", shlex.quote(path)))


# A dialog program that stands in for zenity: appends its arguments, NUL
# separated, to $RECORD, each call ended by a record separator; a question is answered with
# $ANSWER (0, yes; 1, no).
ASKING_STAND_IN = """#!/bin/sh
PATH=/bin:/usr/bin
{ printf '%s\\0' "$@"; printf '\\036'; } >> "$RECORD"
case "$1" in --question) exit "${ANSWER:-1}" ;; esac
exit 0
"""

BUILD, BUILD_BELOW, UNDO = ("Build ROM list", "Build ROM lists in this folder and every folder below",
                            "Undo the last ROM list changes")


def calls(record):
    """The stand-in's calls so far, each as its arguments; then forgotten."""
    if not os.path.exists(record):
        return []
    with open(record) as f:
        said = [line.split("\0")[:-1] for line in f.read().split("\x1e")[:-1]]
    os.remove(record)
    return said


def nautilus_actions(path):
    """The GNOME Files extension at path, loaded with stand-ins for the gi
    modules that nautilus-python gives it: its items for a selected folder
    and for a folder's background, as {label: argv}, in menu order, and
    those for two folders selected and for a remote one."""
    import types

    class MenuItem:
        def __init__(self, name, label, icon):
            self.name, self.label, self.icon = name, label, icon

        def connect(self, signal, callback, *data):
            expect(signal, "activate", f"the signal {self.label!r} answers")
            self.activate = lambda: callback(self, *data)

    class Location:
        def __init__(self, path):
            self.path = path

        def get_path(self):
            return self.path

    class Item:
        def __init__(self, path, scheme="file", folder=True):
            self.path, self.scheme, self.folder = path, scheme, folder

        def get_uri_scheme(self):
            return self.scheme

        def is_directory(self):
            return self.folder

        def get_location(self):
            return Location(self.path)

    spawned = []
    repository = types.ModuleType("gi.repository")
    repository.GObject = types.SimpleNamespace(GObject=type("GObject", (), {}))
    repository.Nautilus = types.SimpleNamespace(MenuProvider=type("MenuProvider", (), {}), MenuItem=MenuItem)
    repository.GLib = types.SimpleNamespace(SpawnFlags=types.SimpleNamespace(SEARCH_PATH=1),
                                            spawn_async=lambda argv, flags: spawned.append((argv, flags)))
    gi = types.ModuleType("gi")
    gi.repository = repository
    saved = {name: sys.modules.get(name) for name in ("gi", "gi.repository")}
    sys.modules.update({"gi": gi, "gi.repository": repository})
    try:
        found = importlib.util.spec_from_file_location("romlist_nautilus", path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
    finally:
        for name, old in saved.items():
            if old is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = old
    provider = module.RomlistActions()

    def commands(items):
        found = {}
        for item in items:
            item.activate()
            argv, flags = spawned.pop()
            expect(flags, 1, f"{item.label!r} is looked for on PATH")
            found[item.label] = argv
        return found
    return (lambda folder: commands(provider.get_file_items([Item(folder)])),
            lambda folder: commands(provider.get_background_items(Item(folder))),
            lambda a, b: commands(provider.get_file_items(None, [Item(a), Item(b)])),
            [provider.get_file_items([Item("/x", scheme="sftp")]), provider.get_file_items([Item("/x.smc", folder=False)]),
             provider.get_background_items(None, Item("/x", scheme="smb"))])


@case
def the_folder_actions_run_romlist_where_installed(exe, folder):
    """Dolphin's service menu, Nemo's actions (on selected folders and on
    the background of the folder shown), the GNOME Files extension and the
    desktop entry, as `cmake --install` lays them down: each menu in its
    order, Build first, each command run on a folder whose name needs
    quoting, as its file manager would run it, from elsewhere and without a
    terminal: the build, the build of every folder below, and the undo,
    which asks first through a stand-in dialog program, saying how many
    names it gives back, and acts only on yes."""
    build = os.environ.get("ROMLIST_BUILD_DIR")
    if not build:
        raise Skip("ROMLIST_BUILD_DIR is not set: ctest sets it to the build tree to install")
    prefix = os.path.join(folder, "prefix")
    install_build(build, prefix)
    share = os.path.join(prefix, "share")

    menu_path = os.path.join(share, "kio", "servicemenus", "romlist.desktop")
    menu = key_file(menu_path)
    entry = menu["Desktop Entry"]
    expect((entry["Type"], entry["X-KDE-ServiceTypes"], entry["MimeType"]),
           ("Service", "KonqPopupMenu/Plugin", "inode/directory;"), "the service menu's type and MIME type")
    expect(os.access(menu_path, os.X_OK), True, "the service menu is executable (KIO 5.85 wants it)")
    dolphin = [menu[f"Desktop Action {action}"] for action in entry["Actions"].split(";") if action]
    dolphin = [(action.get("Name"), action["Exec"]) for action in dolphin]
    expect([action.get("Icon") for action in menu.values() if "Exec" in action], ["romlist"] * 3,
           "the service menu's icons")

    nemo_folder = os.path.join(share, "nemo", "actions")
    nemo = {"notnone": [], "s": [], "none": []}
    for name in sorted(os.listdir(nemo_folder)):  # Nemo lists its actions by their files' names
        action = key_file(os.path.join(nemo_folder, name))["Nemo Action"]
        expect((action.get("Icon-Name"), bool(action.get("Comment"))), ("romlist", True), f"{name}: icon, comment")
        extensions = "any;" if action["Selection"] == "none" else "dir;"
        expect(action.get("Extensions"), extensions, f"{name}: the entries it shows on")
        nemo[action["Selection"]].append((action["Name"], action["Exec"]))
    # On a selection: the builds on one folder or more, the undo on one.
    on_selection = sorted(nemo["notnone"] + nemo["s"], key=lambda a: [BUILD, BUILD_BELOW, UNDO].index(a[0]))
    expect([a[0] for a in nemo["notnone"] + nemo["s"]], [BUILD, BUILD_BELOW, UNDO], "Nemo's menu on folders")
    expect((nemo["s"][0][0], "%P" in "".join(e for _, e in on_selection)), (UNDO, False),
           "Nemo's undo takes one selected folder")
    on_background = nemo["none"]
    expect(all("%P" in e and "%F" not in e for _, e in on_background), True, "the background's actions use %P")

    by_selection, by_background, by_two, remote = nautilus_actions(
        os.path.join(share, "nautilus-python", "extensions", "romlist.py"))
    expect(remote, [[], [], []], "GNOME Files' items for remote folders and for a file")
    two = by_two("/a", "/b")
    expect(list(two), [BUILD, BUILD_BELOW], "GNOME Files' items for two folders")
    expect(two[BUILD][-2:], ["/a", "/b"], "the build of two folders")

    application = key_file(os.path.join(share, "applications", "romlist.desktop"))["Desktop Entry"]

    bin_dir = os.path.join(folder, "stand-ins")
    os.mkdir(bin_dir)
    with open(os.path.join(bin_dir, "zenity"), "w") as f:
        f.write(ASKING_STAND_IN)
    os.chmod(os.path.join(bin_dir, "zenity"), 0o755)
    record = os.path.join(folder, "record")
    env = dict(QUIET_ENVIRONMENT, PATH=os.pathsep.join([os.path.join(prefix, "bin"), bin_dir, "/usr/bin:/bin"]),
               DISPLAY=":77", RECORD=record, XDG_CURRENT_DESKTOP="X-Cinnamon")

    def launch(argv, answer="1"):
        result = subprocess.run(argv, cwd=folder, env=dict(env, ANSWER=answer), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        return result.returncode, calls(record)

    long, short = "Cloud Orchard - The Long Winter Saga (J)", "Cloud Orchard - The Long Wi"
    entries = {long + ".sfc": b"", long + ".srm": b"save", "quest.smc": b""}
    table = [
        # what, its menu as (name, command), how the file manager expands a command
        ("Dolphin's service menu", dolphin, desktop_exec),
        ("Nemo's actions on a folder", on_selection, nemo_exec),
        ("Nemo's actions on a folder's background", on_background, nemo_exec),
        ("GNOME Files on a folder", by_selection, None),
        ("GNOME Files on a folder's background", by_background, None),
    ]
    for number, (what, actions, expand) in enumerate(table):
        roms = os.path.join(folder, f"Game $HOME's \"ROMs\" {number} (E)")
        os.mkdir(roms)
        populate(roms, entries)
        os.makedirs(os.path.join(roms, "Hacks"))
        populate(os.path.join(roms, "Hacks"), {long + " [h].smc": b""})
        if expand is None:
            actions = list(actions(roms).items())
        expect([name for name, _ in actions], [BUILD, BUILD_BELOW, UNDO], f"{what}: the menu's order")
        build, below, undo = (expand(command, roms) if expand else command for _, command in actions)
        expect(build, ["romlist", "--companions"] + ([] if expand else ["--"]) + [roms], f"{what}: the build")
        expect(below[:-1], build[:-1][:2] + ["--recursive"] + build[2:-1], f"{what}: the build below")
        expect(undo, [os.path.join(prefix, "libexec", "romlist", "ask-undo"), roms], f"{what}: the undo")
        note = ["--info", "--title=Finished :: 4417R6"]
        status, said = launch(build)
        expect((status, [call[:2] for call in said]), (0, [note]), f"{what}: the build and its note")
        expect(read(os.path.join(roms, "Roms.lst")),
               b"CLOUD ORCHARD - THE LONG WI.SFC:Cloud Orchard - The Long Wi\nQUEST.SMC:Quest\n",
               f"Roms.lst written by {what}")
        expect([os.path.exists(os.path.join(roms, short + ending)) for ending in (".sfc", ".srm")], [True, True],
               f"{what}: the ROM shortened, and its save with it")
        expect(os.path.exists(os.path.join(roms, "Hacks", "Roms.lst")), False, f"{what}: the build went below")
        # The undo asks, saying how many names; "no" leaves everything.
        question = ["--question", "--title=romlist", "--no-markup", "--ok-label=Undo", "--cancel-label=Cancel",
                    f"--text=romlist would give back 2 names in\n{roms}\n\nUndo the last ROM list changes there?"]
        before = snapshot(roms)
        status, said = launch(undo, answer="1")
        expect((status, said, snapshot(roms)), (0, [question], before), f"{what}: the undo, answered no")
        status, said = launch(undo, answer="0")
        expect((status, said[0], [call[0] for call in said[1:]]), (0, question, ["--info"]),
               f"{what}: the undo, answered yes, and its summary")
        expect(sorted(os.listdir(roms)), sorted(list(entries) + ["Hacks"]), f"{what}: the folder after the undo")
        # Nothing to undo: the dry undo's own box says why, and nothing is asked.
        status, said = launch(undo, answer="0")
        expect((status, [(call[0], "nothing to undo in" in call[-1]) for call in said]), (1, [("--info", True)]),
               f"{what}: an undo with nothing to undo")
        status, said = launch(below)
        expect((status, [call[:2] for call in said]), (0, [note]), f"{what}: the build below and its note")
        expect(read(os.path.join(roms, "Hacks", "Roms.lst")),
               b"CLOUD ORCHARD - THE LONG WI.SMC:Cloud Orchard - The Long Wi\n", f"{what}: the list below")

    # The desktop entry opens a folder with romlist, companions following.
    roms = os.path.join(folder, "Game $HOME's \"ROMs\" (entry)")
    os.mkdir(roms)
    populate(roms, entries)
    argv = desktop_exec(application["Exec"], roms)
    expect(argv, ["romlist", roms], "the desktop entry's command")
    expect(launch(argv)[0], 0, "the desktop entry's run")
    expect(os.path.exists(os.path.join(roms, short + ".srm")), True, "the desktop entry's run: the save followed")


@case
def the_empty_folders_warning_names_the_recursive_action_when_folders_below_hold_roms(exe, folder):
    """In the warning's box, after its text, which stays as it is; none for
    a ROM in a dot-folder or no ROM below."""
    card = os.path.join(folder, "card")
    os.makedirs(os.path.join(card, "A-F"))
    populate(card, {".Trash-1000": None, ".Trash-1000/old.smc": b""})
    record = os.path.join(folder, "record")
    env = environment(stand_ins(os.path.join(folder, "s"), ["zenity"]), record, "GNOME")
    warning = ["zenity", "--warning", "--title=Error Starting Program", "--no-markup", "--text=" + WARNING_TEXT]
    hint = ("\n\nThe folders below this one hold ROMs: choose \"Build ROM lists in this folder and every folder "
            "below\" to give each of them its own list.")
    for rom, expected in ((None, warning), ("A-F/x.smc", warning[:-1] + [warning[-1] + hint])):
        if rom:
            populate(card, {rom: b""})
        expect_run(run(exe, card, env=env), 0, b"", b"")
        expect(recorded(record), expected, f"the warning's box with {rom or 'no ROM'} below")


def load_make_icon():
    spec = importlib.util.spec_from_file_location("make_icon", os.path.join(SOURCE, "res", "make_icon.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def png_image(data, what):
    """Decodes an 8-bit RGB or RGBA PNG, not interlaced, into rows of
    (r, g, b) tuples, checking every chunk's CRC on the way."""
    expect(data[:8], b"\x89PNG\r\n\x1a\n", f"{what}'s signature")
    position, header, compressed = 8, None, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        crc = struct.unpack(">I", data[position + 8 + length:position + 12 + length])[0]
        expect(crc, zlib.crc32(kind + body), f"{what}'s {kind.decode()} CRC")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        position += 12 + length
        if kind == b"IEND":
            break
    expect(position, len(data), f"{what} ends with IEND")
    width, height, depth, colour, _, _, interlace = header
    expect((depth, colour in (2, 6), interlace), (8, True, 0), f"{what} is 8-bit RGB(A), not interlaced")
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(compressed)
    stride = width * channels
    expect(len(raw), height * (stride + 1), f"{what}'s image data length")
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                near = min((abs(estimate - left), 0, left), (abs(estimate - up), 1, up),
                           (abs(estimate - corner), 2, corner))[2]
                line[i] = (line[i] + near) & 0xFF
            else:
                expect(kind, 0, f"{what}'s filter type on row {y}")
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return rows


def svg_raster(data, what):
    """The 32x32 picture an SVG of rectangles paints, as rows of '#'
    (white) and '.' (red), each rectangle on whole pixels."""
    root = ElementTree.fromstring(data)
    colours = {"#ffffff": "#", "#ff0000": "."}
    grid = [["?"] * 32 for _ in range(32)]

    def paint(element, fill):
        fill = element.get("fill", fill)
        if element.tag.endswith("rect"):
            x, y, w, h = (int(element.get(k, "0")) for k in ("x", "y", "width", "height"))
            expect(fill in colours, True, f"{what}'s colour {fill}")
            for row in range(y, y + h):
                for column in range(x, x + w):
                    grid[row][column] = colours[fill]
        for child in element:
            paint(child, fill)
    expect(root.get("viewBox"), "0 0 32 32", f"{what}'s view box")
    paint(root, None)
    return ["".join(row) for row in grid]


def expect_image(actual, expected, what):
    """Images as rows of pixels; a difference is told by its first pixel
    rather than by the whole picture."""
    expect((len(actual), len(actual[0])), (len(expected), len(expected[0])), f"{what}: height and width")
    differences = [(x, y) for y, (got, want) in enumerate(zip(actual, expected))
                   for x in range(len(want)) if got[x] != want[x]]
    if differences:
        x, y = differences[0]
        raise AssertionError(f"{what}: {len(differences)} pixels differ, the first at ({x}, {y}):"
                             f" expected {expected[y][x]}, actual {actual[y][x]}")


@case
def the_icons_are_drawn_from_one_source(exe, folder):
    """The committed icons are what res/make_icon.py draws from its one
    picture: the .ico byte for byte (it holds no compressed data), the PNGs
    pixel for pixel (their bytes depend on the zlib that compressed them),
    and the SVG as the rectangles it paints. Each is also held to the
    picture itself, so that a wrong drawing cannot pass by being committed."""
    make_icon = load_make_icon()
    res = os.path.join(SOURCE, "res")
    picture = make_icon.PICTURE
    red, white = make_icon.PALETTE[make_icon.RED], make_icon.PALETTE[make_icon.WHITE]

    subprocess.run([sys.executable, os.path.join(res, "make_icon.py"), "--output", folder], check=True)
    written = sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, ns in os.walk(folder) for n in ns)
    committed = sorted(["romlist.ico"] + [os.path.relpath(os.path.join(d, n), res)
                                          for d, _, ns in os.walk(os.path.join(res, "icons")) for n in ns])
    expect(written, committed, "the files make_icon.py writes and those committed in res/")

    ico = read(os.path.join(res, "romlist.ico"))
    expect(ico, make_icon.ico(make_icon.pixels()), "res/romlist.ico as make_icon.py draws it")
    expect(struct.unpack("<HHHBBBBHH", ico[:14]), (0, 1, 1, 32, 32, 16, 0, 1, 4),
           "one 32x32 16-colour image in res/romlist.ico")
    with open(os.path.join(res, "romlist.rc")) as f:
        expect("1100 ICON \"romlist.ico\"" in f.read(), True, "icon group 1100 in res/romlist.rc")

    for size in make_icon.SIZES:
        what = f"res/{make_icon.png_path(size)}"
        image = png_image(read(os.path.join(res, make_icon.png_path(size))), what)
        expect_image(image, make_icon.drawn(size), f"{what} as make_icon.py draws it")
        expect_image(png_image(read(os.path.join(folder, make_icon.png_path(size))), "its redrawing"), image,
                     f"{what} drawn again")
        if size == 16:
            # A picture of its own, crisp: nothing but the two colours.
            expected = [[white if c == "#" else red for c in row] for row in make_icon.PICTURE_16]
            expect_image(image, expected, f"{what}, its own picture")
        elif size % 32 == 0:
            scale = size // 32
            expected = [[white if picture[y // scale][x // scale] == "#" else red for x in range(size)]
                        for y in range(size)]
            expect_image(image, expected, f"{what}, the picture enlarged {scale} times")
        else:
            # A blend of the two colours, the ground at the corners.
            expect(all(r == 255 and g == b for row in image for r, g, b in row), True, f"{what} blends red and white")
            expect({image[0][0], image[-1][-1]}, {red}, f"{what}'s corners")

    svg = read(os.path.join(res, make_icon.SVG_PATH))
    expect(svg, make_icon.svg(make_icon.pixels()), f"res/{make_icon.SVG_PATH} as make_icon.py draws it")
    expect(svg_raster(svg, make_icon.SVG_PATH), picture, f"the picture res/{make_icon.SVG_PATH} paints")
    expect(b"SPDX-License-Identifier: Apache-2.0" in svg, True, "the SVG's licence line")


if __name__ == "__main__":
    sys.exit(main())
