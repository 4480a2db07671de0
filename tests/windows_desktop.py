#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What the Windows user meets beyond the run itself: the installer (per
user, its Explorer verbs, a clean uninstall), romlist.com in a real console
(it waits, prints every name as dir shows it, returns its status), and
folders given as cmd gives them: several at once, a quoted drive root.
Run under Wine through the build's wine-run (ROMLIST_EMULATOR).

Usage: windows_desktop.py --list | windows_desktop.py ROMLIST_EXE CASE
"""
import os
import pty
import re
import subprocess
import sys
import time

from harness import (EMULATOR, NOTE, QUIET_ENVIRONMENT, Skip, artifact, case, expect, main, native_path, populate, read,
                     read_terminal, windows_text, xvfb)

CAFE = "Caf\u00e9 Racer.smc"


def windows_build():
    if not EMULATOR:
        raise Skip("these cases are for the Windows build (ROMLIST_EMULATOR is not set)")


def wine(*arguments, cwd=None, env=None):
    return subprocess.run([*EMULATOR, *arguments], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120, env=env or QUIET_ENVIRONMENT)


def in_console(arguments, cwd):
    """Runs a Windows program with a terminal for its console, as a person
    at a prompt would: Wine then gives it a console on that terminal.
    Returns its status and the bytes the terminal got."""
    leader, follower = pty.openpty()
    env = {**QUIET_ENVIRONMENT, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
    child = subprocess.Popen([*EMULATOR, *arguments], cwd=cwd, env=env, stdin=follower, stdout=follower,
                             stderr=follower)
    os.close(follower)
    shown = read_terminal(leader)
    status = child.wait(timeout=120)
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
    expect((status, b"%LOCALAPPDATA%\\romlist, one file per" in shown), (0, True), "the help")


@case
def several_folders_and_quoted_drive_roots(exe, folder):
    """cmd hands "R:\\" "S:\\" to a program as the one argument R:" S:"."""
    windows_build()
    prefix = os.environ.get("ROMLIST_WINEPREFIX", "")
    dosdevices = os.path.join(prefix, "dosdevices")
    if not os.path.isdir(dosdevices):
        raise Skip(f"no Wine prefix with drives at {prefix!r}")
    com = native_path(os.path.join(os.path.dirname(exe), "romlist.com"))
    drives = {}
    for name in ("first", "second"):
        here = os.path.join(folder, name)
        os.mkdir(here)
        populate(here, {f"{name}.smc": b""})
    # Two free drive letters of the prefix, for two folders.
    free = [letter for letter in "rstuvw" if not os.path.lexists(os.path.join(dosdevices, letter + ":"))][:2]
    if len(free) < 2:
        raise Skip("no two free drive letters in the Wine prefix")
    try:
        for letter, name in zip(free, ("first", "second")):
            os.symlink(os.path.join(folder, name), os.path.join(dosdevices, letter + ":"))
            drives[letter.upper()] = name
        first, second = drives
        script = batch(folder, "roots.bat", [f'{com} "{first}:\\" "{second}:\\"'])
        result = wine("cmd", "/c", script, cwd=folder)
        expect(result.returncode, 0, f"two quoted drive roots: {result.stderr!r}")
        expect(windows_text(result.stdout, "standard output"),
               NOTE + f"\nIn each of these folders:\n  {first}:\\\n  {second}:\\\n".encode(), "the one note")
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


def registry_default(key):
    result = wine("reg", "query", key, "/ve")
    if result.returncode != 0:
        return None
    for line in result.stdout.decode(errors="replace").splitlines():
        if "REG_SZ" in line:
            return line.split("REG_SZ", 1)[1].strip()
    return ""


VERBS = {
    "romlist.build": ("Build ROM list", "--companions"),
    "romlist.undo": ("Undo the last ROM list changes", "--undo"),
}
VERB_PLACES = ("Directory", "Directory\\Background")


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
    local = wine("cmd", "/c", "echo", "%LOCALAPPDATA%").stdout.decode().strip()
    unix_local = wine("winepath", "-u", local).stdout.decode().strip()
    installed = os.path.join(unix_local, "Programs", "romlist")
    try:
        result = wine("msiexec", "/i", native_path(msi), "/qn")
        expect(result.returncode, 0, f"msiexec /i: {result.stderr!r}")
        expect(sorted(os.listdir(installed)), ["LICENSE.txt", "README.txt", "romlist.com", "romlist.exe"],
               "the files installed")
        for name in ("LICENSE.txt", "README.txt"):
            text = read(os.path.join(installed, name))
            expect(b"\n" in text.replace(b"\r\n", b""), False, f"{name} has Windows line ends only")
        expect(b"%LOCALAPPDATA%\\romlist" in read(os.path.join(installed, "README.txt")), True,
               "the README names the journal's folder")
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
        result = wine("msiexec", "/x", native_path(msi), "/qn")
        expect(result.returncode, 0, f"msiexec /x: {result.stderr!r}")
        expect(os.path.exists(installed), False, "the install folder after the uninstall")
        for place in VERB_PLACES:
            for verb in VERBS:
                expect(registry_default(f"HKCU\\Software\\Classes\\{place}\\shell\\{verb}"), None,
                       f"the {place} verb {verb} after the uninstall")
        expect(registry_default("HKCU\\Software\\romlist"), None, "romlist's own key after the uninstall")
    finally:
        wine("msiexec", "/x", native_path(msi), "/qn")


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
            # A short ROM of the stem each would take, so that its save
            # stays, with a warning.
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
        expect((romlist.returncode, err), (1, b"Can't open file"), "the failed run")
        wait_for_no_explorer(prefix, display)


if __name__ == "__main__":
    sys.exit(main())
