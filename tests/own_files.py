#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The suite leaves the user's own files alone: their state folder (where
romlist's journals go) and the build's install_manifest.txt (which the
README's uninstall reads). `start` records a fingerprint of each before any
other test runs, `end` compares it after every other test: any change fails.
Only reads those files; the record lives in the build's Testing folder.

A journal that another build's unit tests left meanwhile (the same user on
the same machine, a scratch folder romlist-test-N not tagged with this
build's tag) is named and passed over: it is none of this suite's doing.

Usage: own_files.py start|end BUILD_DIR TAG
"""
import hashlib
import json
import os
import pwd
import re
import sys

SKIPPED = 77
UNIT_SCRATCH = re.compile(r"/romlist-test-(?:([0-9a-f]{8})-)?[0-9]+(?:/|$)")


def watched(build):
    """The user's state folders romlist may write in, and the manifest."""
    paths = []
    home = os.environ.get("HOME", "")
    if home.startswith("/"):
        paths.append(os.path.join(home, ".local/state/romlist"))
    try:
        paths.append(os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".local/state/romlist"))
    except KeyError:
        pass
    state = os.environ.get("XDG_STATE_HOME", "")
    if state.startswith("/"):
        paths.append(os.path.join(state, "romlist"))
    paths.append(os.path.join(build, "install_manifest.txt"))
    return sorted({os.path.normpath(path) for path in paths})


def entry(path):
    """What one file or folder is: its kind, size, time and contents."""
    info = os.lstat(path)
    if not os.path.isfile(path) or os.path.islink(path):
        return {"mode": info.st_mode, "mtime": info.st_mtime_ns}
    with open(path, "rb") as f:
        data = f.read()
    return {"mode": info.st_mode, "size": info.st_size, "mtime": info.st_mtime_ns,
            "sha256": hashlib.sha256(data).hexdigest(), "foreign_tag": foreign_tag(data)}


def foreign_tag(data):
    """For a journal, the tag of the unit-test scratch folder its run names
    ("" for an untagged one), else None."""
    for line in data.split(b"\n")[:3]:
        if line.startswith(b"run\t"):
            fields = line.decode("utf-8", "replace").split("\t")
            found = UNIT_SCRATCH.search(fields[3]) if len(fields) > 3 else None
            return (found.group(1) or "") if found else None
    return None


def raise_error(error):
    raise error


def fingerprint(path):
    """{relative name: entry} for path and what is in it; None where path
    is missing. Raises OSError where it cannot be read."""
    try:
        os.lstat(path)
    except FileNotFoundError:
        return None
    found = {".": entry(path)}
    if os.path.isdir(path) and not os.path.islink(path):
        for folder, folders, names in os.walk(path, onerror=raise_error):
            for name in folders + names:
                full = os.path.join(folder, name)
                found[os.path.relpath(full, path)] = entry(full)
    return found


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("start", "end"):
        print(__doc__)
        return 2
    step, build, tag = sys.argv[1:]
    record = os.path.join(build, "Testing", "own_files.json")
    now, unread = {}, []
    for path in watched(build):
        try:
            now[path] = fingerprint(path)
        except OSError as error:
            unread.append(f"{path}: {error.strerror}")
    if step == "start":
        os.makedirs(os.path.dirname(record), exist_ok=True)
        with open(record + ".new", "w") as f:
            json.dump({"fingerprints": now, "unread": unread}, f)
        os.replace(record + ".new", record)
        print("watching, untouched from now on:\n  " + "\n  ".join(sorted(now)))
    else:
        try:
            with open(record) as f:
                before = json.load(f)
        except FileNotFoundError:
            print(f"SKIPPED own_files.end: no fingerprint from own_files.start in {record}: "
                  "run the two with the suite (ctest adds them to any test it runs)")
            return SKIPPED
        changed, passed_over = [], []
        for path in sorted(set(before["fingerprints"]) & set(now)):
            old, new = before["fingerprints"][path] or {}, now[path] or {}
            folder_written = False
            for name in sorted(set(old) | set(new)):
                if old.get(name) == new.get(name):
                    continue
                if name == ".":
                    # A folder's own time changes with each entry made or
                    # removed in it: judged below, once its entries are.
                    folder_written = bool(old) and bool(new)
                    if folder_written and old["."]["mode"] == new["."]["mode"]:
                        continue
                    changed.append(f"{path} " + ("appeared" if not old else "went" if not new else "changed"))
                    continue
                what = os.path.join(path, name) + (" appeared" if name not in old else " went" if name not in new
                                                   else " changed")
                tags = {e.get("foreign_tag") for e in (old.get(name), new.get(name)) if e}
                (passed_over if None not in tags and tag not in tags else changed).append(what)
            if folder_written and not any(w.startswith(path + os.sep) for w in passed_over + changed):
                changed.append(f"{path}: entries made or removed in it meanwhile")
        for what in passed_over:
            print(f"passed over, another build's unit tests: {what}")
        if changed:
            print("the suite touched the user's own files:\n  " + "\n  ".join(changed))
            return 1
        unread += [u for u in before["unread"] if u not in unread]
        if unread:
            print("SKIPPED own_files.end: cannot read, so cannot judge:\n  " + "\n  ".join(unread))
            return SKIPPED
        print("untouched:\n  " + "\n  ".join(sorted(now)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
