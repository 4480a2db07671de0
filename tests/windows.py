#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What only romlist.exe has: the read-only list Windows refuses, its boxes
as real MessageBoxA boxes under Xvfb, its resources (icon, version,
manifest), the DLLs it needs, and its zip. Run under Wine through the
build's wine-run (ROMLIST_EMULATOR).

Usage: windows.py --list | windows.py ROMLIST_EXE CASE
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zipfile

from harness import (CANT_OPEN, EMULATOR, LONG_FOLDER, kept_warnings, list_line, sort_key, NOTE, QUIET_ENVIRONMENT, STATE, VERSION, Skip, artifact, case, expect,
                     expect_run, main, names, native_path, populate, read, run, snapshot, xvfb)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def windows_build():
    if not EMULATOR:
        raise Skip("these cases are for the Windows build (ROMLIST_EMULATOR is not set)")


@case
def refuses_a_read_only_list(exe, folder):
    windows_build()
    populate(folder, LONG_FOLDER)
    # Wine shows a file without write permission as FILE_ATTRIBUTE_READONLY.
    os.chmod(os.path.join(folder, "Roms.lst"), 0o444)
    expect_run(run(exe, folder), 1, b"", kept_warnings(folder) + CANT_OPEN)
    expect(read(os.path.join(folder, "Roms.lst")), LONG_FOLDER["Roms.lst"], "the read-only Roms.lst")
    # The renames before the list stay made.
    expect(b"Cloud Orchard - The Long Wi.sfc" in names(folder), True, "a long name shortened")
    expect(b"Taken By A File Of That Name Already.fig" in names(folder), True, "a name whose short form is taken")
    os.chmod(os.path.join(folder, "Roms.lst"), 0o644)


@case
def refuses_a_code_page_other_than_utf8(exe, folder):
    """A copy of romlist.com whose manifest lacks activeCodePage runs in the
    system's code page (Wine's, as Windows before 10 version 1903 would):
    it refuses, saying why, with status 1, and touches nothing, where the
    program as built lists the same names whole."""
    windows_build()
    manifest = (b'<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8'
                b'</activeCodePage>')
    program = read(os.path.join(os.environ["ROMLIST_BUILD"], "romlist.com"))
    expect(program.count(manifest), 1, "the manifest's activeCodePage in romlist.com")
    # A comment of the same length in its place keeps the resource's size.
    copy = os.path.join(folder, "romlist.com")
    with open(copy, "wb") as f:
        f.write(program.replace(manifest, b"<!--" + b" " * (len(manifest) - 7) + b"-->"))
    card = os.path.join(folder, "card")
    os.mkdir(card)
    populate(card, {"Espa\u00f1a F\u00fatbol (E).sfc": b"", "\u30bc\u30eb\u30c0.smc": b""})
    before = snapshot(card)
    result = run(copy, card)
    expect((result.returncode, result.stdout), (1, b""), f"the copy without UTF-8: {result.stderr!r}")
    told = re.fullmatch(rb"romlist: this Windows runs romlist in code page (\d+), not UTF-8, so names would come out "
                        rb"garbled; romlist needs Windows 10 version 1903 or later, and has changed nothing\n",
                        result.stderr)
    expect((told is not None, told and told.group(1) != b"65001"), (True, True), f"its message: {result.stderr!r}")
    expect(snapshot(card), before, "the card after the refusal")
    expect_run(run(os.path.join(os.environ["ROMLIST_BUILD"], "romlist.com"), card), 0, NOTE, b"")
    expect(read(os.path.join(card, "Roms.lst")), b"".join(list_line(n) for n in sorted(before, key=sort_key)),
           "the list the program as built writes")


@case
def each_test_journals_in_a_state_folder_of_its_own(exe, folder):
    """Under Wine too, a run's journal goes to the state folder of the test
    that made it (harness.STATE, as %LOCALAPPDATA%), so that tests running
    at once never see each other's runs."""
    windows_build()
    populate(folder, {"A Game Whose Name Is Long Enough To Shorten.smc": b"rom"})
    expect_run(run(exe, folder), 0, NOTE, b"")
    journals = os.listdir(os.path.join(STATE, "romlist"))
    expect(len(journals), 1, f"the journals in this test's state folder: {journals}")
    expect(run(exe, folder, "--undo").returncode, 0, "the undo, from that journal")
    expect(names(folder), [b"A Game Whose Name Is Long Enough To Shorten.smc"], "the folder after the undo")


@case
def a_rom_held_open_keeps_its_name_and_the_run_fails(exe, folder):
    """A ROM another program holds open with no sharing, as an emulator may:
    the system refuses its rename. The run names it with the system's
    reason, lists it as it stands, renames the others, and ends with
    status 1."""
    windows_build()
    held, other = "A Game Held Open By Another Program (U).smc", "Another Game Whose Name Is Long (E).sfc"
    populate(folder, {held: b"held", other: b"other"})
    build = os.path.dirname(exe)
    # romlist.exe through the launcher that gives it this test's state
    # folder, as wine-run starts it.
    result = subprocess.run([*EMULATOR, os.path.join(build, "tests", "held_open.exe"),
                             native_path(os.path.join(folder, held)), native_path(os.path.join(build, "tests",
                                                                                               "with_state.exe")),
                             native_path(exe)], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                            env=dict(QUIET_ENVIRONMENT, ROMLIST_STATE_FOLDER=native_path(STATE)))
    out, err = result.stdout.replace(b"\r\n", b"\n"), result.stderr.replace(b"\r\n", b"\n")
    stem = f"romlist: cannot rename '{held}' -> '{held[:27]}.smc': ".encode()
    reason = err[len(stem):-1]
    expect((result.returncode, out, err.startswith(stem), err.endswith(b"\n"), bool(reason) and b"\n" not in reason),
           (1, NOTE, True, True, True), f"the run beside the open ROM: {err!r}")
    print(f"the system's reason: {reason.decode(errors='replace')}")
    expect(sorted(names(folder)), sorted([held.encode(), other[:27].encode() + b".sfc", b"Roms.lst"]),
           "the open ROM kept, the other renamed")
    expect(read(os.path.join(folder, "Roms.lst")), b"".join(list_line(n) for n in sorted(
        [held.encode(), other[:27].encode() + b".sfc"], key=sort_key)), "the list of the names as they stand")


@case
def wine_programs_start_without_address_randomization(exe, folder):
    """Every Wine program the tests start, and each it starts in turn, runs
    with the kernel's address-space randomization off: with it, about one
    start in 4,000 fails before the program runs, as the heap covers the
    page Wine must map (doc/HACKING.md, "Wine is not Windows"). Seen on
    cmd and on the program it starts, a lock holder that waits."""
    windows_build()
    holder = os.path.join(os.path.dirname(exe), "tests", "lock_holder.exe")
    command = ["cmd", "/c", native_path(holder), native_path(folder), "5000", "exclusive"]
    started = subprocess.Popen([*EMULATOR, *command], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=QUIET_ENVIRONMENT)
    try:
        expect(started.stdout.read(6), b"locked", "the lock holder's word")
        personalities = {}
        for pid, command, _ in wine_processes(os.environ["ROMLIST_WINEPREFIX"]):
            program = os.path.basename(command.split(b"\0")[0].replace(b"\\", b"/")).lower()
            try:
                with open(f"/proc/{pid}/personality") as f:
                    personalities[program] = int(f.read(), 16)
            except OSError:
                continue
        no_randomization = 0x0040000  # ADDR_NO_RANDOMIZE
        for program in (b"cmd.exe", b"lock_holder.exe"):
            expect(personalities.get(program, 0) & no_randomization, no_randomization,
                   f"{program.decode()}'s personality, of {personalities}")
    finally:
        started.communicate(timeout=60)


# ---- The boxes, for real, under Xvfb ---------------------------------------

def wine_explorers(prefix, display=None):
    """Wine's desktop processes (explorer.exe) of the prefix: one starts with
    the first program that makes a window, takes that program's display, and
    stays a few seconds after the last. Only a desktop started with the
    display shows a box on it."""
    return [pid for pid, command, environment in wine_processes(prefix)
            if b"explorer.exe" in command and (display is None or f"DISPLAY={display}".encode() in environment)]


def wine_processes(prefix):
    """The processes of the Wine prefix, as (pid, command line, environment):
    the command line as /proc holds it, its arguments ending in NUL bytes;
    the environment as a list of its entries."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read()
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if f"WINEPREFIX={prefix}".encode() in environment:
            found.append((int(pid), command, environment))
    return found


def wait_for_no_explorer(prefix, display=None, seconds=30):
    deadline = time.monotonic() + seconds
    while wine_explorers(prefix, display):
        if time.monotonic() > deadline:
            raise AssertionError(f"Wine's desktop of {prefix} is still up after {seconds} s")
        time.sleep(0.2)


def show_and_dismiss(exe, folder, arguments, caption, status, display, env, shot):
    """Starts romlist.exe, waits for its box titled caption, keeps a
    screenshot, checks that romlist waits, presses Return in the box, and
    checks the exit status."""
    romlist = subprocess.Popen([*EMULATOR, exe, *arguments], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        found = subprocess.run(["xdotool", "search", "--sync", "--name", f"^{caption}$"], env=env,
                               capture_output=True, text=True, timeout=60)
        expect(found.returncode, 0, f"a window titled {caption!r} appeared")
        window = found.stdout.split()[0]
        time.sleep(1)  # let it draw before the screenshot
        subprocess.run(["import", "-display", display, "-window", "root", shot], env=env, check=True, timeout=60)
        print(f"screenshot of the box {caption!r}: {shot}")
        expect(romlist.poll(), None, f"romlist waits while the box {caption!r} is open")
        subprocess.run(["xdotool", "key", "--window", window, "Return"], env=env, check=True, timeout=30)
        out, err = romlist.communicate(timeout=60)
    finally:
        if romlist.poll() is None:
            romlist.kill()
            romlist.wait()
    expect(romlist.returncode, status, f"romlist's exit status once the box {caption!r} is dismissed")
    return out, err


@case
def shows_its_boxes_under_xvfb(exe, folder):
    windows_build()
    display = None
    prefix = os.environ["ROMLIST_WINEPREFIX"]
    # A desktop started without a display by an earlier test would take
    # these boxes too: let it end first (no other test runs beside this one).
    wait_for_no_explorer(prefix)
    try:
        with xvfb(("xdotool", "import")) as display:
            env = dict(QUIET_ENVIRONMENT, DISPLAY=display)
            empty = os.path.join(folder, "empty")
            roms = os.path.join(folder, "roms")
            os.mkdir(empty)
            os.mkdir(roms)
            populate(roms, {"quest.smc": b"", "My Game (E).fig": b""})

            # Text goes to the boxes, not to standard output, when they show.
            out, err = show_and_dismiss(exe, empty, [], "Error Starting Program", 0, display, env,
                                        artifact("windows-warning.png"))
            expect((out, err), (b"", b""), "output beside the warning box")
            expect(names(empty), [], "the empty folder")
            out, err = show_and_dismiss(exe, roms, [], "Finished :: 4417R6", 0, display, env,
                                        artifact("windows-note.png"))
            expect((out, err), (b"", b""), "output beside the finishing note")
            expect(read(os.path.join(roms, "Roms.lst")), b"MY GAME (E).FIG:My Game (E)\nQUEST.SMC:Quest\n", "Roms.lst")
            # Started without a console, as from Explorer, a usage error is an
            # error box too, and still goes to standard error.
            before = snapshot(roms)
            out, err = show_and_dismiss(exe, roms, ["-u", ".", ".."], "romlist", 2, display, env,
                                        artifact("windows-usage-error.png"))
            expect(err, b"romlist: --undo takes one folder at a time\r\nTry 'romlist --help' for more information.\r\n",
                   "standard error")
            expect(snapshot(roms), before, "the folder after a usage error")
            # The next test's programs must not find this display's desktop.
            wait_for_no_explorer(prefix, display)
    finally:
        if display:
            wait_for_no_explorer(prefix, display)


@case
def a_second_run_does_not_wait_behind_the_note(exe, folder):
    """While a first run's finishing note stays open, the folder is free:
    no lock folder is left in it, and a second run (a dry run, which shows
    no box of its own) takes the folder's mutex and ends at once."""
    windows_build()
    display = None
    prefix = os.environ["ROMLIST_WINEPREFIX"]
    wait_for_no_explorer(prefix)
    try:
        with xvfb(("xdotool",)) as display:
            env = dict(QUIET_ENVIRONMENT, DISPLAY=display)
            roms = os.path.join(folder, "roms")
            os.mkdir(roms)
            populate(roms, {"quest.smc": b"", "Long Rom Name That Waits For Its Short Form.smc": b""})
            first = subprocess.Popen([*EMULATOR, exe], cwd=roms, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                found = subprocess.run(["xdotool", "search", "--sync", "--name", "^Finished :: 4417R6$"], env=env,
                                       capture_output=True, text=True, timeout=60)
                expect(found.returncode, 0, "the first run's note appeared")
                expect(os.path.lexists(os.path.join(roms, ".romlist-lock")), False, "a lock folder behind the note")
                started = time.monotonic()
                try:
                    second = subprocess.run([*EMULATOR, exe, "--dry-run"], cwd=roms, env=env, stdin=subprocess.DEVNULL,
                                            capture_output=True, timeout=30)
                except subprocess.TimeoutExpired:
                    raise AssertionError("the second run still waited for the first one's note after 30 s")
                waited = time.monotonic() - started
                print(f"the second run took {waited:.2f} s under Wine while the first run's note stayed open")
                expect((second.returncode, first.poll()), (0, None),
                       "the second run's status, the first run still open")
                expect(second.stdout.replace(b"\r\n", b"\n").split(b"\n")[0], b"Roms.lst would hold:",
                       "the second run's output")
                subprocess.run(["xdotool", "key", "--window", found.stdout.split()[0], "Return"], env=env, check=True,
                               timeout=30)
                first.communicate(timeout=60)
            finally:
                if first.poll() is None:
                    first.kill()
                    first.wait()
            expect(first.returncode, 0, "the first run's status once its note is dismissed")
            wait_for_no_explorer(prefix, display)
    finally:
        if display:
            wait_for_no_explorer(prefix, display)


# ---- What romlist.exe is made of -------------------------------------------

def objdump(exe):
    tool = os.environ.get("ROMLIST_OBJDUMP") or shutil.which("x86_64-w64-mingw32-objdump")
    if not tool:
        raise Skip("no objdump for PE files (binutils-mingw-w64-x86-64)")
    return subprocess.run([tool, "-p", exe], capture_output=True, text=True, check=True).stdout


@case
def needs_no_dll_beyond_windows_own(exe, folder):
    windows_build()
    headers = objdump(exe)
    dlls = sorted({line.split("DLL Name:")[1].strip().lower() for line in headers.splitlines() if "DLL Name:" in line})
    system = {"kernel32.dll", "user32.dll", "msvcrt.dll", "ucrtbase.dll", "advapi32.dll", "shell32.dll", "gdi32.dll"}
    expect([dll for dll in dlls if dll not in system and not dll.startswith("api-ms-win-")], [],
           f"DLLs that are not Windows' own (of {dlls})")
    expect({"kernel32.dll", "user32.dll"} <= set(dlls), True, f"KERNEL32 and USER32 among {dlls}")
    expect("(Windows GUI)" in headers, True, "a GUI program, opening no console window of its own")


def resources(exe):
    """The resources of a PE file, as {(type, name): data}; a name is a
    number or a string, and the first language of each is taken."""
    with open(exe, "rb") as f:
        image = f.read()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    expect(image[pe:pe + 4], b"PE\0\0", "PE signature")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    expect(struct.unpack_from("<H", image, optional)[0], 0x20B, "a 64-bit (PE32+) image")
    rsrc_rva, rsrc_size = struct.unpack_from("<II", image, optional + 112 + 2 * 8)
    table = optional + optional_size

    def offset_of(rva):
        for i in range(sections):
            virtual_size, address, raw_size, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise AssertionError(f"RVA {rva:#x} is in no section")

    base = offset_of(rsrc_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * i)
            if name & 0x80000000:
                length = struct.unpack_from("<H", image, base + (name & 0x7FFFFFFF))[0]
                start = base + (name & 0x7FFFFFFF) + 2
                name = image[start:start + 2 * length].decode("utf-16-le")
            yield name, target

    found = {}
    for kind, names_at in entries(0):
        for name, languages_at in entries(names_at & 0x7FFFFFFF):
            _, leaf = next(entries(languages_at & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", image, base + leaf)
            start = offset_of(rva)
            found[(kind, name)] = image[start:start + size]
    return found


RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def version_string(info, key):
    """The value of key in a VERSIONINFO's StringFileInfo."""
    marker = (key + "\0").encode("utf-16-le")
    at = info.find(marker)
    expect(at >= 0, True, f"{key} in the version information")
    at += len(marker)
    at += -at % 4  # values start on a 32-bit boundary
    end = at
    while info[end:end + 2] != b"\0\0":
        end += 2
    return info[at:end].decode("utf-16-le")


@case
def carries_its_icon_version_and_manifest(exe, folder):
    windows_build()
    found = resources(exe)
    # The icon group 1100 is res/romlist.ico, image for image.
    ico = read(os.path.join(SOURCE, "res", "romlist.ico"))
    _, kind, count = struct.unpack_from("<HHH", ico, 0)
    group = found.get((RT_GROUP_ICON, 1100))
    expect(group is not None, True, f"icon group 1100 among {sorted(found, key=str)}")
    expect(struct.unpack_from("<HHH", group, 0), (0, kind, count), "the icon group's header")
    for i in range(count):
        width, height, colours, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        entry = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        expect(entry[:7], (width, height, colours, 0, planes, bits, size), f"icon {i} of the group")
        expect(found.get((RT_ICON, entry[7])), ico[offset:offset + size], f"the image of icon {i}")
    expect((width, height, colours), (32, 32, 16), "a 32x32 icon of 16 colours")
    # The version information is the project's version.
    info = found.get((RT_VERSION, 1))
    expect(info is not None, True, "version information")
    fixed = info.find(struct.pack("<I", 0xFEEF04BD))
    file_ms, file_ls = struct.unpack_from("<II", info, fixed + 8)
    numbers = [int(n) for n in VERSION.split(".")]
    expect([file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF], numbers + [0], "FILEVERSION")
    for key in ("FileVersion", "ProductVersion"):
        expect(version_string(info, key), VERSION, key)
    expect(version_string(info, "OriginalFilename"), "romlist.exe", "OriginalFilename")
    # The manifest is res/romlist.manifest, byte for byte.
    manifest = found.get((RT_MANIFEST, 1))
    expect(manifest, read(os.path.join(SOURCE, "res", "romlist.manifest")), "the manifest")
    for needed in (b">UTF-8</activeCodePage>", b">PerMonitorV2</dpiAwareness>", b">true/pm</dpiAware>",
                   b'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"'):
        expect(needed in manifest, True, f"the manifest asks for {needed.decode()}")


@case
def its_zip_holds_the_program_and_its_readme(exe, folder):
    windows_build()
    build = os.environ["ROMLIST_BUILD"]
    made = subprocess.run(["cpack", "-G", "ZIP", "-B", folder], cwd=build, capture_output=True, text=True)
    expect(made.returncode, 0, f"cpack -G ZIP:\n{made.stdout}{made.stderr}")
    zips = [name for name in os.listdir(folder) if name.endswith(".zip")]
    expect(zips, [f"romlist-{VERSION}-win64.zip"], "the zip cpack made")
    with zipfile.ZipFile(os.path.join(folder, zips[0])) as archive:
        inside = sorted(archive.namelist())
        top = f"romlist-{VERSION}-win64/"
        expected = [top + "LICENSE.txt", top + "README.txt", top + "romlist.com", top + "romlist.exe"]
        expect(inside, expected, "the zip's files")
        # The Windows user's README and the licence, with Windows line ends.
        for name in ("README.txt", "LICENSE.txt"):
            text = archive.read(top + name)
            expect(b"\n" in text.replace(b"\r\n", b""), False, f"{name}: a line end without its carriage return")
        expect(archive.read(top + "LICENSE.txt").replace(b"\r\n", b"\n"), read(os.path.join(SOURCE, "LICENSE")),
               "LICENSE.txt in the zip")
        # The zip's README tells of what the zip has: no installer, no verbs.
        lines = archive.read(top + "README.txt").decode().split("\r\n")
        expect((lines[0], lines[1]), (f"romlist {VERSION} for Windows", "=" * len(lines[0])), "the README's title")
        for word in ("installer", "Right-click", "Uninstall", "[msi]", "[zip]"):
            expect(word in "\n".join(lines), False, f"{word!r} in the zip's README")
        expect("Drop one or more folders" in "\n".join(lines), True, "how to use the zip's romlist.exe")
        expect(archive.read(top + "romlist.com")[:2], b"MZ", "romlist.com in the zip is a Windows program")
        program = archive.read(top + "romlist.exe")
    expect(program[:2], b"MZ", "romlist.exe in the zip is a Windows program")
    with open(os.path.join(folder, "romlist.exe"), "wb") as f:
        f.write(program)
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    populate(roms, {"quest.smc": b""})
    expect_run(run(os.path.join(folder, "romlist.exe"), roms), 0, NOTE, b"")
    expect(read(os.path.join(roms, "Roms.lst")), b"QUEST.SMC:Quest\n", "Roms.lst of the zip's romlist.exe")


if __name__ == "__main__":
    sys.exit(main())
