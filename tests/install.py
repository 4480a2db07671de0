#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What `cmake --install` and CPack lay down: every file in its place, the
manual as it renders, Debian's documents, and a .deb that lintian passes.

Usage: install.py --list | install.py BUILD_DIR CASE
"""
import gzip
import os
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
from xml.etree import ElementTree

from harness import Skip, case, expect, install_build, main, read

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
CPACK = os.environ.get("ROMLIST_CPACK") or "cpack"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
ICONS = [f"share/icons/hicolor/{n}x{n}/apps/romlist.png" for n in ICON_SIZES] + [
    "share/icons/hicolor/scalable/apps/romlist.svg"]
SERVICE_MENU = "share/kio/servicemenus/romlist.desktop"
ASK_UNDO = "libexec/romlist/ask-undo"
METAINFO = "share/metainfo/org.example.romlist.metainfo.xml"
NEMO_ACTIONS = [f"share/nemo/actions/romlist-{name}.nemo_action" for name in
                ("1-build", "2-build-below", "3-undo", "4-build-here", "5-build-here-below", "6-undo-here")]
COMPLETIONS = {"bash": "share/bash-completion/completions/romlist", "zsh": "share/zsh/vendor-completions/_romlist",
               "fish": "share/fish/vendor_completions.d/romlist.fish"}
# Every file an install holds; the .deb holds the same under /usr, less the
# licence text, which Debian's copyright file points to instead.
INSTALLED = sorted(["bin/romlist", "share/man/man1/romlist.1.gz", "share/applications/romlist.desktop",
                    SERVICE_MENU, ASK_UNDO, METAINFO, "share/nautilus-python/extensions/romlist.py",
                    "share/doc/romlist/README.md", "share/doc/romlist/LICENSE",
                    "share/doc/romlist/copyright", "share/doc/romlist/changelog.gz"] + NEMO_ACTIONS + ICONS +
                   list(COMPLETIONS.values()))
EXECUTABLE = {"bin/romlist", SERVICE_MENU, ASK_UNDO}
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
               ("bin/romlist", SERVICE_MENU, NEMO_ACTIONS[0], NEMO_ACTIONS[-1], ASK_UNDO, METAINFO,
                "share/nautilus-python/extensions/romlist.py", *COMPLETIONS.values(),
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
        expect(bool(mode & stat.S_IXUSR), path in ("bin/romlist", ASK_UNDO), f"/usr/{path} is executable in the .deb")
    manual = gunzip_reproducible(os.path.join(tree, "usr/share/man/man1/romlist.1.gz")).decode()
    for path in ("/usr/bin/romlist", "/usr/share/kio/servicemenus/romlist.desktop", "/usr/share/doc/romlist/README.md"):
        expect(path in manual, True, f"the packaged manual names {path}")
    fields = {name: check(["dpkg-deb", "-f", deb, name]).stdout.rstrip("\n")
              for name in ("Package", "Maintainer", "Recommends", "Description", "Section", "Depends")}
    expect(fields["Package"], "romlist", "Package")
    expect(fields["Maintainer"], cached(build, "ROMLIST_MAINTAINER"), "Maintainer, from ROMLIST_MAINTAINER")
    expect(fields["Recommends"], "zenity | kdialog, python3-nautilus", "Recommends")
    # The actions run the undo's question where the package puts it.
    for path in [SERVICE_MENU, NEMO_ACTIONS[2], "share/nautilus-python/extensions/romlist.py"]:
        expect("/usr/" + ASK_UNDO in read(os.path.join(tree, "usr", path)).decode(), True,
               f"/usr/{path} runs /usr/{ASK_UNDO}")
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


@case
def the_software_centre_entry_validates(build, scratch):
    """As installed: appstreamcli's own checks, pedantic ones too, and that
    it describes the desktop entry installed beside it, at this version."""
    if not shutil.which("appstreamcli"):
        raise Skip("appstreamcli is not installed (Debian package appstream)")
    prefix = os.path.join(scratch, "prefix")
    install_build(build, prefix)
    metainfo = os.path.join(prefix, METAINFO)
    result = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo], capture_output=True,
                            text=True)
    expect((result.returncode, "Validation was successful" in result.stdout), (0, True),
           f"appstreamcli validate:\n{result.stdout}{result.stderr}")
    expect([line for line in result.stdout.splitlines() if line.startswith(("E:", "W:", "I:", "P:"))], [],
           "appstreamcli's complaints, pedantic ones too")
    root = ElementTree.parse(metainfo).getroot()
    launchable = root.find("launchable").text
    expect(os.path.exists(os.path.join(prefix, "share", "applications", launchable)), True,
           f"the desktop entry {launchable} is installed")
    expect(root.find("icon").text, "romlist", "the icon's name")
    expect(root.find("releases/release").get("version"), os.environ.get("ROMLIST_VERSION"), "the latest release")


def completion_folder(scratch):
    """A folder with a folder whose name needs quoting, another, and a ROM,
    which is no folder, so no completion."""
    where = os.path.join(scratch, "card")
    os.makedirs(os.path.join(where, "Game Folder"))
    os.makedirs(os.path.join(where, "Hacks"))
    open(os.path.join(where, "quest.smc"), "wb").close()
    return where


# A partial word, and what the completion must offer for it: exactly those,
# or (for "-") at least those.
COMPLETION_CASES = [
    ("--no", ["--no-companions"]),
    ("--re", ["--recursive"]),
    ("--ver", ["--verbose", "--version"]),
    ("-", ["-n", "-v", "-c", "-u", "-r", "-h", "-V", "--dry-run", "--verbose", "--companions", "--no-companions",
           "--undo", "--recursive", "--help", "--version"]),
    ("G", ["Game Folder/"]),
    ("", ["Game Folder/", "Hacks/"]),
]


def expect_completions(offered, shell):
    for (word, expected), got in zip(COMPLETION_CASES, offered):
        expect(sorted(got), sorted(expected), f"{shell}'s completions of 'romlist {word}'")


@case
def bash_completes_options_their_prefixes_and_folders(build, scratch):
    """The installed file sourced into bash, and the function that
    `complete -p romlist` names called as bash calls it for the word under
    the cursor."""
    prefix = os.path.join(scratch, "prefix")
    install_build(build, prefix)
    where = completion_folder(scratch)
    script = f"""source {shlex.quote(os.path.join(prefix, COMPLETIONS['bash']))}
function=$(complete -p romlist | sed -n 's/.*-F \\([^ ]*\\) romlist$/\\1/p')
[ -n "$function" ] || {{ echo "no completion function: $(complete -p romlist)"; exit 1; }}
for word in "$@"; do
    COMP_WORDS=(romlist "$word"); COMP_CWORD=1; COMPREPLY=()
    "$function" romlist "$word" romlist
    for reply in "${{COMPREPLY[@]}}"; do
        [ -d "$reply" ] && reply=$reply/  # as -o filenames shows a folder
        printf '%s\\0' "$reply"
    done
    printf '\\n'
done
COMP_WORDS=(romlist -- --n); COMP_CWORD=2; COMPREPLY=(); "$function"
echo "after --: ${{#COMPREPLY[@]}}"
"""
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash",
                             *[word for word, _ in COMPLETION_CASES]], cwd=where, capture_output=True, text=True)
    expect(result.returncode, 0, f"bash: {result.stdout}{result.stderr}")
    lines = result.stdout.split("\n")
    expect_completions([[w for w in line.split("\0") if w] for line in lines[:len(COMPLETION_CASES)]], "bash")
    expect(lines[len(COMPLETION_CASES)], "after --: 0", "bash offers no option after --")


ZSH_DRIVER = r"""
zmodload zsh/zpty
out=$1 line=$2
zpty z zsh -f -i
zpty -w z "PS1=''; fpath=(${(q)COMPLETIONS} \$fpath); autoload -Uz compinit; compinit -u -D"
# Each match offered, as the completion adds it; then a mark that it ended.
zpty -w z "compadd() { local -a got; builtin compadd -O got \"\$@\"; print -rl -- \"\${got[@]}\" >> ${(q)out}; builtin compadd \"\$@\" }"
zpty -w z "ended() { _main_complete; print -r -- '-- ended' >> ${(q)out} }; zle -C ended complete-word ended; bindkey '^I' ended"
zpty -w -n z "$line"$'\t'
for i in {1..600}; do
  [[ -s $out && "$(tail -n 1 $out)" == '-- ended' ]] && break
  sleep 0.1
done
zpty -d z
"""


@case
def zsh_completes_options_and_folders(build, scratch):
    """_romlist from its installed folder on zsh's $fpath, run by zsh's own
    line editor (in a pseudo-terminal, zpty) for each partial word."""
    if not shutil.which("zsh"):
        raise Skip("zsh is not installed")
    prefix = os.path.join(scratch, "prefix")
    install_build(build, prefix)
    where = completion_folder(scratch)
    driver = os.path.join(scratch, "driver.zsh")
    with open(driver, "w") as f:
        f.write(ZSH_DRIVER)
    env = dict(os.environ, COMPLETIONS=os.path.dirname(os.path.join(prefix, COMPLETIONS["zsh"])))
    offered = []
    for number, (word, _) in enumerate(COMPLETION_CASES):
        out = os.path.join(scratch, f"offered-{number}")
        subprocess.run(["zsh", "-f", driver, out, "romlist " + word], cwd=where, env=env, timeout=120, check=True)
        lines = open(out).read().split("\n") if os.path.exists(out) else []
        expect(lines[-2:], ["-- ended", ""], f"zsh's completion of 'romlist {word}' ended")
        # zsh quotes what it inserts; a folder gets its slash when inserted.
        got = {line.replace("\\ ", " ") for line in lines[:-2] if line}
        offered.append([name + "/" if os.path.isdir(os.path.join(where, name)) else name for name in got])
    expect_completions(offered, "zsh")


@case
def fish_completes_options_and_folders(build, scratch):
    """romlist.fish from its installed folder, asked through fish's own
    `complete -C`."""
    if not shutil.which("fish"):
        raise Skip("fish is not installed")
    prefix = os.path.join(scratch, "prefix")
    install_build(build, prefix)
    where = completion_folder(scratch)
    offered = []
    for word, _ in COMPLETION_CASES:
        result = subprocess.run(["fish", "--no-config", "-c", f"source $argv[1]; complete -C'romlist {word}'",
                                 os.path.join(prefix, COMPLETIONS["fish"])], cwd=where, capture_output=True,
                                text=True, timeout=60)
        expect(result.returncode, 0, f"fish: {result.stderr}")
        offered.append([line.split("\t")[0] for line in result.stdout.splitlines()])
    expect_completions(offered, "fish")


if __name__ == "__main__":
    sys.exit(main())
