#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What `cmake --install` and CPack lay down: every file in its place, the
manual as it renders, Debian's documents, and a .deb that lintian passes.

Usage: install.py --list | install.py BUILD_DIR CASE
"""
import gzip
import os
import re
import shutil
import stat
import struct
import subprocess
import sys

from harness import Skip, case, expect, install_build, main, read

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
CPACK = os.environ.get("ROMLIST_CPACK") or "cpack"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
ICONS = [f"share/icons/hicolor/{n}x{n}/apps/romlist.png" for n in ICON_SIZES] + [
    "share/icons/hicolor/scalable/apps/romlist.svg"]
SERVICE_MENU = "share/kio/servicemenus/romlist.desktop"
# Every file an install holds; the .deb holds the same under /usr, less the
# licence text, which Debian's copyright file points to instead.
INSTALLED = sorted(["bin/romlist", "share/man/man1/romlist.1.gz", "share/applications/romlist.desktop",
                    SERVICE_MENU, "share/nemo/actions/romlist.nemo_action",
                    "share/nemo/actions/romlist-undo.nemo_action",
                    "share/doc/romlist/README.md", "share/doc/romlist/LICENSE",
                    "share/doc/romlist/copyright", "share/doc/romlist/changelog.gz"] + ICONS)
EXECUTABLE = {"bin/romlist", SERVICE_MENU}
IN_DEB = [path for path in INSTALLED if path != "share/doc/romlist/LICENSE"]


def check(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise AssertionError(f"{command} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


def files_under(root):
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, name), root) for name in names]
    return sorted(found)


def gunzip_reproducible(path):
    """The contents of a gzip file made by gzip -9n: no file name and no
    time stamp in its header, so that the same input gives the same bytes."""
    data = read(path)
    expect(data[:3], b"\x1f\x8b\x08", f"{path} is gzip (deflate)")
    flags, mtime = data[3], struct.unpack("<I", data[4:8])[0]
    expect((flags & 0x08, mtime), (0, 0), f"{path}'s header names no file and no time (gzip -n)")
    return gzip.decompress(data)


@case
def installs_everything_in_its_place(build, scratch):
    """Also Debian's changelog and copyright, and each icon at its size."""
    prefix = os.path.join(scratch, "an install")
    install_build(build, prefix)
    expect(files_under(prefix), INSTALLED, "the installed files")
    for path in INSTALLED:
        mode = os.stat(os.path.join(prefix, path)).st_mode
        expect(bool(mode & stat.S_IXUSR), path in EXECUTABLE, f"{path} is executable")
    for name in ("README.md", "LICENSE"):
        expect(read(os.path.join(prefix, "share/doc/romlist", name)), read(os.path.join(SOURCE, name)),
               f"share/doc/romlist/{name}")
    changelog = gunzip_reproducible(os.path.join(prefix, "share/doc/romlist/changelog.gz")).decode()
    top = re.match(r"romlist \(([^)]+)\) \S+; urgency=\S+\n", changelog)
    expect(bool(top), True, f"the changelog opens with an entry heading:\n{changelog[:200]}")
    expect(top.group(1), os.environ.get("ROMLIST_VERSION", top.group(1)), "the changelog's latest version")
    copyright_file = read(os.path.join(prefix, "share/doc/romlist/copyright")).decode()
    expect(copyright_file.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
           True, "the copyright file is machine-readable (DEP-5)")
    for needed in ("\nFiles: *\n", "\nLicense: Apache-2.0\n", "/usr/share/common-licenses/Apache-2.0"):
        expect(needed in copyright_file, True, f"the copyright file holds {needed.strip()!r}")
    for path in ICONS[:-1]:
        data = read(os.path.join(prefix, path))
        size = int(path.split("/")[3].split("x")[0])
        expect((data[:8], data[12:16]), (b"\x89PNG\r\n\x1a\n", b"IHDR"), f"{path} is a PNG")
        expect(struct.unpack(">II", data[16:24]), (size, size), f"{path}'s size")
    svg = read(os.path.join(prefix, ICONS[-1]))
    expect(b"<svg" in svg and svg.rstrip().endswith(b"</svg>"), True, f"{ICONS[-1]} is an SVG")


@case
def the_installed_manual_renders_and_names_the_installed_files(build, scratch):
    if not shutil.which("groff"):
        raise Skip("groff is not installed (groff-base)")
    # Staged, as a distribution's package build does it, under a prefix
    # that is neither the configured one nor CPack's /usr.
    prefix = "/opt/romlist"
    install_build(build, prefix, destdir=os.path.join(scratch, "stage"))
    page = os.path.join(scratch, "romlist.1")
    with open(page, "wb") as f:
        f.write(gunzip_reproducible(os.path.join(scratch, "stage/opt/romlist/share/man/man1/romlist.1.gz")))
    source = read(page).decode()
    expect(re.findall(r"@[A-Za-z_]+@", source), [], "placeholders left in the manual")
    rendered = check(["groff", "-man", "-ww", "-z", page])
    expect(rendered.stderr, "", "groff's warnings")
    # Plain text, without the overstrikes that stand for bold and italics,
    # and with every run of white space one space.
    text = check(["groff", "-man", "-Tutf8", "-P-cbou", page]).stdout
    for typographic, plain in (("\u2010", "-"), ("\u2212", "-"), ("\u2019", "'"), ("\u2018", "`")):
        text = text.replace(typographic, plain)
    text = " ".join(text.split())
    needed = ["--dry-run", "Roms.lst", "Can't open file", "Can't write file", "EXIT STATUS", "EXAMPLES",
              "FILES", "SEE ALSO", "longer than 31 bytes to its first 27 and its last 4 bytes",
              "romlist " + os.environ.get("ROMLIST_VERSION", "")]
    # FILES names the files where this install put them.
    needed += [os.path.join(prefix, path) for path in
               ("bin/romlist", SERVICE_MENU, "share/nemo/actions/romlist.nemo_action",
                "share/applications/romlist.desktop", "share/doc/romlist/README.md")]
    for phrase in needed:
        expect(phrase in text, True, f"the manual mentions {phrase!r}")


def build_deb(build, scratch):
    for tool in ("dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            raise Skip(f"{tool} (dpkg-dev) is needed to build a .deb")
    check([CPACK, "-G", "DEB", "-B", scratch], cwd=build)
    debs = [name for name in os.listdir(scratch) if name.endswith(".deb")]
    expect(len(debs), 1, f"the number of .deb files made ({debs})")
    return os.path.join(scratch, debs[0])


def cached(build, variable):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(variable + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise AssertionError(f"{variable} is not in the cache")


@case
def builds_a_deb_with_the_same_files(build, scratch):
    """Under /usr, with its fields, and the manual naming /usr."""
    deb = build_deb(build, scratch)
    tree = os.path.join(scratch, "tree")
    check(["dpkg-deb", "-x", deb, tree])
    expect(files_under(tree), sorted("usr/" + path for path in IN_DEB), "the files of the .deb")
    # Root owns the files dpkg installs, and KIO runs a root-owned service
    # menu; Debian wants only programs executable.
    for path in IN_DEB:
        mode = os.stat(os.path.join(tree, "usr", path)).st_mode
        expect(bool(mode & stat.S_IXUSR), path == "bin/romlist", f"/usr/{path} is executable in the .deb")
    manual = gunzip_reproducible(os.path.join(tree, "usr/share/man/man1/romlist.1.gz")).decode()
    for path in ("/usr/bin/romlist", "/usr/share/kio/servicemenus/romlist.desktop", "/usr/share/doc/romlist/README.md"):
        expect(path in manual, True, f"the packaged manual names {path}")
    fields = {name: check(["dpkg-deb", "-f", deb, name]).stdout.rstrip("\n")
              for name in ("Package", "Maintainer", "Recommends", "Description", "Section", "Depends")}
    expect(fields["Package"], "romlist", "Package")
    expect(fields["Maintainer"], cached(build, "ROMLIST_MAINTAINER"), "Maintainer, from ROMLIST_MAINTAINER")
    expect(fields["Recommends"], "zenity | kdialog", "Recommends")
    expect(fields["Section"], "utils", "Section")
    # romlist links the system's shared C++ run-time, so that Debian's
    # updates to it reach romlist; dpkg-shlibdeps gives each its version.
    # A sanitizer build depends on the sanitizers' run-times as well, some of
    # them without a version.
    depends = dict(re.fullmatch(r"(\S+)(?: \((>= \S+)\))?", d.strip()).groups() for d in fields["Depends"].split(","))
    for library in ("libc6", "libstdc++6", "libgcc-s1"):
        expect(depends.get(library) is not None, True,
               f"Depends names {library}, with the version dpkg-shlibdeps computed: {fields['Depends']}")
    summary, _, long_description = fields["Description"].partition("\n")
    expect(bool(summary) and len(long_description.split()) > 30, True,
           f"a summary and a long description:\n{fields['Description']}")


@case
def the_deb_passes_lintian(build, scratch):
    if not shutil.which("lintian"):
        raise Skip("lintian is not installed")
    deb = build_deb(build, scratch)
    result = subprocess.run(["lintian", "--display-info", deb], capture_output=True, text=True)
    print(result.stdout, end="")
    complaints = [line for line in result.stdout.splitlines() if line.startswith(("E:", "W:"))]
    expect(complaints, [], "lintian's errors and warnings")
    expect(result.returncode, 0, f"lintian's exit status ({result.stderr.strip()})")


if __name__ == "__main__":
    sys.exit(main())
