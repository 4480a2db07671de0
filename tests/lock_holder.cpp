// SPDX-License-Identifier: Apache-2.0
// A second process for the folder-lock tests: lock_holder FOLDER MILLISECONDS
// exclusive|shared [unlock] takes that lock of FOLDER, says "locked" on
// standard output, holds the lock for MILLISECONDS (or, with unlock, lets
// it go first, as a run does before its box, and waits as long), and ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/platform.h"

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5 || !os::SetCurrentDirectoryA(argv[1])) {
        std::fputs("usage: lock_holder FOLDER MILLISECONDS exclusive|shared [unlock]\n", stderr);
        return 2;
    }
    os::FolderLock got = os::LockFolder(std::strcmp(argv[3], "exclusive") == 0);
    if (got != os::FolderLock::Taken) {
        // Said on the standard error the test shows, so that a failed take
        // tells which way it failed.
        static const char* const ways[] = {"taken", "busy", "refused", "failed", "not a folder"};
        std::fprintf(stderr, "lock_holder: the lock of '%s' was not taken: %s (%s)\n", argv[1],
                     ways[static_cast<int>(got)], os::LastErrorText());
        return 1;
    }
    if (argc == 5) os::UnlockFolder();
    std::fputs("locked", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
}
