#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The journal and --undo, on real folders: each case checks every entry's
contents after the undo against what the folder held before the run.

Usage: undo.py --list | undo.py ROMLIST CASE
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import time

from harness import (LONG_FOLDER, NOTE, QUIET_ENVIRONMENT, case, expect, expect_run, main, native_path, populate,
                     posix_only, read, run,
                     snapshot)

# A folder with collisions, a taken short name, companions and an old list.
FOLDER = {
    **LONG_FOLDER,
    "Cloud Orchard - The Long Winter Saga (J).srm": b"cloud save",
    "Cloud Orchard - The Long Winter Saga (J).ips": b"cloud patch",
    "A Long Sub-Folder Of A Rom Image (U).sfc": None,
    "A Long Sub-Folder Of A Rom Image (U).sfc/inside": b"inside",
}


def state_folder():
    return os.path.join(QUIET_ENVIRONMENT["XDG_STATE_HOME"], "romlist")


def undo(exe, folder, *options, env=None):
    return run(exe, folder, "--undo", *options, env=env)


def summary(folder, names, list_file):
    """The line a successful undo ends with."""
    return (f"romlist: undone in '{native_path(os.path.realpath(folder))}': {names} "
            f"{'name' if names == 1 else 'names'} given back, {list_file}\n").encode()


NO_RUN_HERE = "no journalled run renamed anything that is still here"


def no_run():
    return f"no run is journalled in '{native_path(state_folder())}'"
OTHER_FOLDER = "the runs journalled at this path renamed entries of another folder, which are not here"


def nothing_to_undo(folder, why):
    return f"romlist: nothing to undo in '{native_path(os.path.realpath(folder))}': {why}\n".encode()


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
    expect(result.stderr, b"", "standard error")
    told_back = sorted(line.replace("rename '", "renamed '") for line in told if line.startswith("rename '"))
    expect(sorted(result.stdout.decode().splitlines()),
           sorted(told_back + [summary(folder, 5, "Roms.lst restored").decode().rstrip("\n")]),
           "what a verbose undo tells")
    expect(snapshot(folder), before, "the folder after the undo")
    expect_run(undo(exe, folder), 1, b"", nothing_to_undo(folder, no_run()))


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
def keeps_a_short_name_whose_long_name_exists_again(exe, folder):
    long_name = "Starfield Courier Deluxe Edition (U) [!].smc"
    populate(folder, {long_name: b"the rom", "other.smc": b""})
    expect(run(exe, folder).returncode, 0, "run")
    populate(folder, {long_name: b"made again"})
    listed = read(os.path.join(folder, "Roms.lst"))
    result = undo(exe, folder)
    expect_run(result, 0, summary(folder, 0, "Roms.lst removed"), b"romlist: 'Starfield Courier Deluxe Ed.smc' "
               b"keeps its name: 'Starfield Courier Deluxe Edition (U) [!].smc' exists again\n")
    expect(read(os.path.join(folder, long_name)), b"made again", "the long name made again")
    expect(read(os.path.join(folder, "Starfield Courier Deluxe Ed.smc")), b"the rom", "the short name kept")
    # There was no list before the run: the one it wrote goes.
    expect(os.path.exists(os.path.join(folder, "Roms.lst")), False, "the run's list removed")
    expect(bool(listed), True, "the run wrote a list")


@case
def leaves_a_list_written_since_alone(exe, folder):
    populate(folder, {"Roms.lst": b"old\n", "A Long Enough Rom Name To Be Shortened.smc": b"x"})
    expect(run(exe, folder).returncode, 0, "run")
    populate(folder, {"Roms.lst": b"edited by hand\n"})
    result = undo(exe, folder)
    expect_run(result, 0, summary(folder, 1, "Roms.lst left as it is"),
               b"romlist: 'Roms.lst' has changed since that run, so it is left as it is\n")
    expect(read(os.path.join(folder, "Roms.lst")), b"edited by hand\n", "Roms.lst")
    expect(os.listdir(folder) and sorted(os.listdir(folder)),
           ["A Long Enough Rom Name To Be Shortened.smc", "Roms.lst"], "the long name back")


@case
def never_touches_another_folder_at_the_same_path(exe, folder):
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    populate(roms, {"A Long Enough Rom Name To Be Shortened.smc": b"x"})
    expect(run(exe, roms).returncode, 0, "run")
    os.rename(roms, os.path.join(folder, "moved"))
    os.mkdir(roms)
    populate(roms, {"A Long Enough Rom Name To Be.smc": b"another folder's", "Roms.lst": b"its list\n"})
    before = snapshot(folder)
    expect_run(undo(exe, roms), 1, b"", nothing_to_undo(roms, OTHER_FOLDER))
    expect(snapshot(folder), before, "both folders")


@case
def a_run_that_cannot_journal_still_works_and_says_so(exe, folder):
    posix_only("the journal's folder there is %LOCALAPPDATA%, which Wine sets from its prefix")
    blocked = os.path.join(folder, "state")
    with open(blocked, "wb") as f:
        f.write(b"a file where the state folder would be")
    roms = os.path.join(folder, "roms")
    os.mkdir(roms)
    populate(roms, {"A Long Enough Rom Name To Be Shortened.smc": b"x"})
    env = {**QUIET_ENVIRONMENT, "XDG_STATE_HOME": blocked}
    result = run(exe, roms, env=env)
    expect_run(result, 0, NOTE, f"romlist: cannot keep a journal in '{blocked}/romlist': Not a directory; "
               "this run cannot be undone\n".encode())
    expect(sorted(os.listdir(roms)), ["A Long Enough Rom Name To B.smc", "Roms.lst"], "the run's work")
    expect(undo(exe, roms, env=env).returncode, 1, "undo with no journal")


@case
def honours_xdg_state_home_and_defaults_to_local_state(exe, folder):
    posix_only("the journal's folder there is %LOCALAPPDATA%, which Wine sets from its prefix")
    home = os.path.join(folder, "home")
    os.mkdir(home)
    for variable, where in [("XDG_STATE_HOME", os.path.join(folder, "xdg")), (None, home + "/.local/state"),
                            ("relative/state", home + "/.local/state")]:
        roms = os.path.join(folder, f"roms-{len(os.listdir(folder))}")
        os.mkdir(roms)
        populate(roms, {"A Long Enough Rom Name To Be Shortened.smc": b"x"})
        env = {k: v for k, v in QUIET_ENVIRONMENT.items() if k != "XDG_STATE_HOME"}
        env["HOME"] = home
        if variable == "XDG_STATE_HOME":
            env["XDG_STATE_HOME"] = where
        elif variable:
            env["XDG_STATE_HOME"] = variable  # not absolute: ignored
        expect(run(exe, roms, env=env).returncode, 0, "run")
        journals = os.listdir(os.path.join(where, "romlist"))
        expect(len(journals), 1, f"journals in {where}")
        expect(oct(os.stat(os.path.join(where, "romlist")).st_mode & 0o777), "0o700", "state folder's mode")
        expect(undo(exe, roms, env=env).returncode, 0, "undo")
        expect(os.listdir(roms), ["A Long Enough Rom Name To Be Shortened.smc"], "the folder after undo")


@case
def undo_after_kill_at_random_moments(exe, folder):
    posix_only("a signal to Wine's loader is not a Windows process ending")
    rng = random.Random(int(time.time()))
    trials, killed, torn = 0, 0, 0
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        here = os.path.join(folder, str(trials))
        os.mkdir(here)
        entries = {f"Rom {i:04d} With A Name Long Enough To Shorten (U).smc": f"rom {i}".encode() for i in range(300)}
        entries.update({f"Rom {i:04d} With A Name Long Enough To Shorten (U).srm": f"save {i}".encode()
                        for i in range(0, 300, 7)})
        entries["Roms.lst"] = b"the list before\n"
        populate(here, entries)
        before = snapshot(here)
        child = subprocess.Popen([exe, "--companions"], cwd=here, env=QUIET_ENVIRONMENT, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.02))
        child.send_signal(signal.SIGKILL)
        killed += child.wait() == -signal.SIGKILL
        result = undo(exe, here)
        after = snapshot(here)
        after.pop(b".Roms.lst.romlist-new", None)  # a killed run's new list, removed by the next one that writes
        if result.returncode == 1:  # killed before its first rename
            expect(result.stderr, f"romlist: nothing to undo in '{os.path.realpath(here)}'\n".encode(), "undo")
        else:
            expect(result.returncode, 0, f"undo's exit status ({result.stderr!r})")
        torn += after != before
        expect(after, before, f"trial {trials}: the folder after undo")
        shutil.rmtree(here)
        trials += 1
    print(f"{trials} trials, {killed} runs killed, {torn} folders not restored")
    expect(trials > 0 and killed > 0, True, "runs were killed")


@case
def leaves_an_entry_put_under_the_short_name_since(exe, folder):
    populate(folder, {"A Long Enough Rom Name To Be Shortened.smc": b"the rom"})
    expect(run(exe, folder).returncode, 0, "run")
    # Another file, made while the renamed one still exists (so that it
    # cannot take over its inode number), then put in its place.
    short = os.path.join(folder, "A Long Enough Rom Name To B.smc")
    populate(folder, {"another": b"another file, put there since"})
    os.replace(os.path.join(folder, "another"), short)
    before = snapshot(folder)
    result = undo(exe, folder)
    expect_run(result, 0, summary(folder, 0, "Roms.lst removed"),
               b"romlist: 'A Long Enough Rom Name To B.smc' keeps its name: it is not the entry that became it\n")
    before.pop(b"Roms.lst")  # there was none before the run: the run's own goes
    expect(snapshot(folder), before, "the folder after the undo")


@case
def a_journal_cut_short_takes_no_later_run_along(exe, folder):
    posix_only("the journal is looked for under XDG_STATE_HOME")
    first = "First Long Rom Name Of The Folder (U).smc"
    populate(folder, {first: b"1"})
    expect(run(exe, folder).returncode, 0, "first run")
    journals = os.listdir(state_folder())
    expect(len(journals), 1, "journals")
    with open(os.path.join(state_folder(), journals[0]), "ab") as f:
        f.write(b"rename\t12")  # a record cut short, as by a full disk
    populate(folder, {"Second Long Rom Name Of The Folder (E).fig": b"2"})
    second = snapshot(folder)
    expect(run(exe, folder).returncode, 0, "second run")
    expect(undo(exe, folder).returncode, 0, "undo")
    expect(snapshot(folder), second, "after one undo: as before the second run only")


if __name__ == "__main__":
    sys.exit(main())
