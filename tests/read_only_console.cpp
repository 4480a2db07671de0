// SPDX-License-Identifier: Apache-2.0
// Runs a Windows program in this console with its standard output and error
// on a handle of the console opened for reading alone: a console that
// refuses every write, as one that has gone does. Returns its status.
// read_only_console.exe PROGRAM ARGUMENT...
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>

int wmain() {
    // The command line less this program's own name, as the C run-time and
    // cmd split it: quoted, or up to the first blank.
    const wchar_t* rest = ::GetCommandLineW();
    if (*rest == L'"') {
        for (++rest; *rest && *rest != L'"'; ++rest) {
        }
        if (*rest) ++rest;
    } else {
        while (*rest && *rest != L' ' && *rest != L'\t') ++rest;
    }
    while (*rest == L' ' || *rest == L'\t') ++rest;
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
    static wchar_t line[32768];
    std::wcsncpy(line, rest, 32767);
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child)) return 127;
    ::WaitForSingleObject(child.hProcess, INFINITE);
    ::DWORD status = 1;
    ::GetExitCodeProcess(child.hProcess, &status);
    return static_cast<int>(status);
}
