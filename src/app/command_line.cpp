// SPDX-License-Identifier: Apache-2.0
// The command line: options and the folder operand.
// It is read in full before anything in any folder is touched, so that a
// mistyped option can never start the renaming pass.
#include <cstdio>
#include <cstring>
#include <string>

#include "romlist.h"
#include "support/platform.h"

namespace {

const char* const UsageText =
    "Usage: romlist [OPTION]... [FOLDER]\n"
    "Catalogue the SNES ROM images of FOLDER, the current folder by default,\n"
    "in FOLDER/Roms.lst: shorten ROM names over 31 characters in place, then\n"
    "list every ROM name, sorted without regard to case.\n"
    "\n"
    "  -n, --dry-run   show the renames and the list a run would make,\n"
    "                  and change nothing\n"
    "  -h, --help      show this help and exit\n"
    "  -V, --version   show the version and exit\n"
    "  --              end the options\n"
    "\n"
    "Exit status: 0 when the list was written (or there were no ROMs),\n"
    "1 when Roms.lst could not be written, 2 for a usage error.\n";

// Started without a console on Windows, the error is also a box.
int UsageError(const std::string& problem) {
    os::ReportError(("romlist: " + problem + "; try 'romlist --help'\n").c_str());
    return 2;
}

}  // namespace

int RunCommandLine(int argc, char** argv, char** envp) {
    const char* folder = nullptr;
    bool help = false, version = false, optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!optionsEnded && argument[0] == '-' && argument[1] != '\0') {
            if (std::strcmp(argument, "--") == 0) {
                optionsEnded = true;
            } else if (std::strcmp(argument, "--help") == 0) {
                help = true;
            } else if (std::strcmp(argument, "--version") == 0) {
                version = true;
            } else if (std::strcmp(argument, "--dry-run") == 0) {
                DryRun = true;
            } else if (argument[1] == '-') {
                return UsageError(std::string("unknown option '") + argument + "'");
            } else {
                for (const char* flag = argument + 1; *flag; ++flag) {
                    if (*flag == 'h') help = true;
                    else if (*flag == 'V') version = true;
                    else if (*flag == 'n') DryRun = true;
                    else return UsageError(std::string("unknown option '-") + *flag + "'");
                }
            }
        } else if (folder) {
            return UsageError(std::string("extra operand '") + argument + "'");
        } else {
            folder = argument;
        }
    }
    if (help) {
        std::fputs(UsageText, stdout);
        return 0;
    }
    if (version) {
        std::printf("romlist %s\n", ROMLIST_VERSION);  // defined by the CMake project
        return 0;
    }
    if (folder && !os::SetCurrentDirectoryA(folder)) {
        const std::string reason = os::LastErrorText();
        return UsageError(std::string("cannot work in '") + folder + "': " + reason);
    }
    return BuildRomList(argc, argv, envp);
}
