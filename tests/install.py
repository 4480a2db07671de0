#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks of what `cmake --install` and CPack lay down.

Usage: install.py --list | install.py BUILD_DIR CASE
"""
import os
import shutil
import subprocess
import sys
import tempfile

CASES = {}
SKIPPED = 77
EXPECTED = ["bin/romlist", "share/man/man1/romlist.1", "share/applications/romlist.desktop",
            "share/icons/hicolor/32x32/apps/romlist.png"]


def case(function):
    CASES[function.__name__] = function
    return function


def check(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise AssertionError(f"{command} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


@case
def installs_to_standard_places_and_man_page_renders(build, scratch):
    check(["cmake", "--install", build, "--prefix", scratch])
    for path in EXPECTED:
        if not os.path.isfile(os.path.join(scratch, path)):
            raise AssertionError(f"{path} is not installed")
    page = os.path.join(scratch, "share/man/man1/romlist.1")
    rendered = check(["groff", "-man", "-ww", "-z", page])
    if rendered.stderr:
        raise AssertionError("groff warns:\n" + rendered.stderr)
    # Plain text, without the overstrikes that stand for bold and italics.
    text = check(["groff", "-man", "-Tutf8", "-P-cbou", page]).stdout
    for typographic, plain in (("\u2010", "-"), ("\u2212", "-"), ("\u2019", "'")):
        text = text.replace(typographic, plain)
    for needed in ("--dry-run", "Roms.lst", "Can't open file", "Can't write file", "EXIT STATUS", "EXAMPLES"):
        if needed not in text:
            raise AssertionError(f"the man page does not mention {needed}")


@case
def builds_a_deb_with_the_same_files(build, scratch):
    if not shutil.which("dpkg-deb") or not shutil.which("dpkg-shlibdeps"):
        print("SKIPPED: dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed to build a .deb")
        sys.exit(SKIPPED)
    check(["cpack", "-G", "DEB", "-B", scratch], cwd=build)
    debs = [name for name in os.listdir(scratch) if name.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"expected one .deb, found {debs}")
    listing = check(["dpkg-deb", "-c", os.path.join(scratch, debs[0])]).stdout
    for path in EXPECTED:
        if f"./usr/{path}\n" not in listing:
            raise AssertionError(f"the .deb lacks /usr/{path}:\n{listing}")


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    build, name = os.path.abspath(sys.argv[1]), sys.argv[2]
    scratch = tempfile.mkdtemp(prefix="romlist-install-")
    try:
        CASES[name](build, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"PASSED {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
