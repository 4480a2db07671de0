#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The desktop side of romlist: the boxes as dialogs of the desktop's own
dialog program, the desktop entry, and the icon.

Usage: desktop.py --list | desktop.py ROMLIST CASE
"""
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time

from harness import NOTE, QUIET_ENVIRONMENT, Skip, case, expect, expect_run, main, populate, read, run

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


def stand_ins(folder, programs):
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for program in programs:
        path = os.path.join(bin_dir, program)
        with open(path, "w") as f:
            f.write(STAND_IN)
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
    kde_note = ["kdialog", "--title", "Finished :: 4417R6", "--msgbox", NOTE_TEXT]
    kde_warning = ["kdialog", "--title", "Error Starting Program", "--sorry", WARNING_TEXT]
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
    # A terminal on standard output, then on standard error.
    env = environment(with_both, record, "GNOME")
    for terminal_on in ("stdout", "stderr"):
        leader, follower = pty.openpty()
        streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, terminal_on: follower}
        child = subprocess.Popen([exe], cwd=roms, env=env, stdin=subprocess.DEVNULL, **streams)
        os.close(follower)
        captured = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closes with the child
                break
            if not chunk:
                break
            captured += chunk
        out, err = child.communicate(timeout=60)
        os.close(leader)
        expect(child.returncode, 0, f"exit status with a terminal on {terminal_on}")
        shown = captured if terminal_on == "stdout" else out
        expect(shown.replace(b"\r\n", b"\n"), NOTE, f"the note as text with a terminal on {terminal_on}")
        expect(recorded(record), None, f"a dialog program ran with a terminal on {terminal_on}")


@case
def a_real_zenity_dialog_under_xvfb(exe, folder):
    for tool in ("Xvfb", "zenity", "xdotool", "import"):
        if not shutil.which(tool):
            raise Skip(f"{tool} is not installed (.ci/run installs xvfb, zenity, xdotool and imagemagick)")
    # Xvfb picks a free display and tells its number once it is ready.
    server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    env = {k: v for k, v in QUIET_ENVIRONMENT.items() if k != "XDG_CURRENT_DESKTOP"}
    try:
        number = server.stdout.readline().strip()
        if not number:
            raise Skip("Xvfb did not start")
        display = ":" + number.decode()
        env["DISPLAY"] = display
        populate(folder, {"quest.smc": b"", "My Game (E).fig": b""})
        romlist = subprocess.Popen([exe], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "Finished :: 4417R6"], env=env,
                               capture_output=True, text=True, timeout=60)
        expect(found.returncode, 0, "a window titled 'Finished :: 4417R6' appeared")
        window = found.stdout.split()[0]
        time.sleep(1)  # let it draw before the screenshot
        artifacts = os.environ.get("ROMLIST_TEST_ARTIFACTS") or tempfile.gettempdir()
        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(artifacts, "zenity-note.png")
        subprocess.run(["import", "-display", display, "-window", "root", shot], env=env, check=True, timeout=60)
        print(f"screenshot of the dialog: {shot}")
        expect(romlist.poll(), None, "romlist waits while the dialog is open")
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, timeout=30)
        subprocess.run(["xdotool", "key", "--window", window, "Return"], env=env, check=True, timeout=30)
        out, err = romlist.communicate(timeout=60)
        expect(romlist.returncode, 0, "romlist's exit status once the dialog is dismissed")
        expect(out, b"", "standard output")
        expect(read(os.path.join(folder, "Roms.lst")), b"MY GAME (E).FIG:My Game (E)\nQUEST.SMC:Quest\n", "Roms.lst")
    finally:
        server.terminate()
        server.wait()


@case
def the_desktop_entry_validates(exe, folder):
    if not shutil.which("desktop-file-validate"):
        raise Skip("desktop-file-validate (desktop-file-utils) is not installed")
    entry = os.path.join(SOURCE, "res", "romlist.desktop")
    result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    expect((result.returncode, result.stdout + result.stderr), (0, ""), "desktop-file-validate")
    with open(entry) as f:
        lines = f.read().splitlines()
    expect("MimeType=inode/directory;" in lines, True, "offered on folders")
    expect([line for line in lines if line.startswith("Exec=")], ["Exec=romlist %f"], "Exec passes the folder")


@case
def the_icons_are_drawn_from_one_source(exe, folder):
    subprocess.run([sys.executable, os.path.join(SOURCE, "res", "make_icon.py"), "--output", folder], check=True)
    for name in ("romlist.ico", "romlist.png"):
        expect(read(os.path.join(folder, name)), read(os.path.join(SOURCE, "res", name)),
               f"res/{name} as make_icon.py draws it")


if __name__ == "__main__":
    sys.exit(main())
