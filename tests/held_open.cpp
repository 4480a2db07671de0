// SPDX-License-Identifier: Apache-2.0
// Runs a Windows program while FILE is held open with no sharing at all, as
// an emulator or a copying tool may hold a ROM: nobody may read, write,
// rename or delete it meanwhile. Returns the program's status.
// held_open.exe FILE PROGRAM ARGUMENT...
#include "windows_child.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    ::HANDLE held = ::CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 126;
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION child{};
    if (!StartChild("held_open", ArgumentsAfter(CommandLineAfterProgram()), &start, 0, &child)) return 127;
    int status = StatusOf(child);
    ::CloseHandle(held);
    return status;
}
