// SPDX-License-Identifier: Apache-2.0
// The command line: options and the folder operand, parsed with getopt_long.
// It is read in full before anything in any folder is touched, so that a
// mistyped option can never start the renaming pass.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "romlist.h"
#include "support/platform.h"

namespace {

const char* const UsageText =
    "Usage: romlist [OPTION]... [FOLDER]\n"
    "Catalogue the SNES ROM images of FOLDER, the current folder by default,\n"
    "in FOLDER/Roms.lst: shorten ROM names over 31 bytes to their first 27 and\n"
    "last 4 bytes in place, then list every ROM name, sorted without regard to\n"
    "case. A name ending in smc, fig or sfc, in any letter case, is a ROM.\n"
    "\n"
    "  -n, --dry-run      show the renames and the list a run would make,\n"
    "                     and change nothing\n"
    "  -v, --verbose      tell each rename made, and each long name kept\n"
    "                     and why\n"
    "  -c, --companions   rename the files that share a shortened ROM's stem\n"
    "                     (its .srm save, .ips patch, .cht cheats) with it\n"
    "  -u, --undo         give back the long names of the last run in FOLDER\n"
    "                     that renamed anything, and its Roms.lst\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Each run that renames anything first journals its renames in\n"
    "$XDG_STATE_HOME/romlist (by default ~/.local/state/romlist), one file per\n"
    "folder; --undo reads it. Removing that folder forgets every run.\n"
    "\n"
    "Exit status: 0 when the list was written, or the folder holds no ROM;\n"
    "1 when the folder cannot be worked in or read, or Roms.lst cannot be\n"
    "written, or output is lost, or there is nothing to undo; 2 for a usage\n"
    "error.\n";

const char* const VersionText =
    "romlist " ROMLIST_VERSION "\n"  // defined by the CMake project
    "Copyright (C) 2026 the romlist developers\n"
    "License: Apache License 2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n";

const char* const HelpHint = "Try 'romlist --help' for more information.\n";

const option LongOptions[] = {
    {"dry-run", no_argument, nullptr, 'n'},    {"verbose", no_argument, nullptr, 'v'},
    {"companions", no_argument, nullptr, 'c'}, {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},    {"undo", no_argument, nullptr, 'u'},
    {nullptr, 0, nullptr, 0},
};

// Ends a usage error: after getopt's own message (problem empty) or ours.
// Where the boxes are dialogs, nobody may see standard error, so the text is
// shown in an error box too.
int UsageError(const std::string& problem = "") {
    std::string text = problem.empty() ? HelpHint : problem + "\n" + HelpHint;
    os::ReportError(text.c_str());
    return 2;
}

int Run(int argc, char** argv, char** envp) {
    // getopt names the program by argv[0], which may be any path; its own
    // messages then begin "romlist: " like ours.
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    char name[] = "romlist";
    arguments[0] = name;
    bool help = false, version = false;
    optind = 1;
    int flag;
    while ((flag = getopt_long(argc, arguments.data(), "nvchVu", LongOptions, nullptr)) != -1) {
        switch (flag) {
            case 'n': DryRun = true; break;
            case 'v': Verbose = true; break;
            case 'c': WithCompanions = true; break;
            case 'h': help = true; break;
            case 'V': version = true; break;
            case 'u': Undo = true; break;
            default: return UsageError();  // getopt has said what was wrong
        }
    }
    // getopt_long has moved the operands after the options.
    const char* folder = optind < argc ? arguments[optind] : nullptr;
    if (optind + 1 < argc) {
        return UsageError(std::string("romlist: extra operand '") + arguments[optind + 1] + "'");
    }
    if (help) {
        std::fputs(UsageText, stdout);
        return FinishOutput(0);
    }
    if (version) {
        std::fputs(VersionText, stdout);
        return FinishOutput(0);
    }
    if (folder && !os::SetCurrentDirectoryA(folder)) {
        std::string text = std::string("romlist: cannot work in '") + folder + "': " + os::LastErrorText() + "\n";
        FailRun(text.c_str());
    }
    int status = Undo ? UndoLastRun() : BuildRomList(argc, argv, envp);
    os::UnlockFolder();
    return FinishOutput(status);
}

}  // namespace

int RunCommandLine(int argc, char** argv, char** envp) {
    os::PrepareProcess();
    try {
        return Run(argc, argv, envp);
    } catch (const std::bad_alloc&) {
        FailRun("romlist: out of memory\n");
    }
}
