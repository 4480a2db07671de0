// SPDX-License-Identifier: Apache-2.0
// Runs a Windows program in this console with its standard output and error
// on a handle of the console opened for reading alone: a console that
// refuses every write, as one that has gone does. Returns its status.
// read_only_console.exe PROGRAM ARGUMENT...
#include "windows_child.h"

int wmain() {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    ::HANDLE reading = ::CreateFileW(L"CONOUT$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                     OPEN_EXISTING, 0, nullptr);
    ::DWORD mode;
    if (reading == INVALID_HANDLE_VALUE || !::GetConsoleMode(reading, &mode)) return 126;
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = reading;
    start.hStdError = reading;
    PROCESS_INFORMATION child{};
    if (!StartChild("read_only_console", CommandLineAfterProgram(), &start, 0, &child)) return 127;
    return StatusOf(child);
}
