// SPDX-License-Identifier: Apache-2.0
// What the Windows test launchers share: the command line they pass on, the
// start of their child, and its status.
#pragma once
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cwchar>

// What follows the first argument of rest, as the C run-time and cmd split
// it: quoted, or up to the first blank.
inline const wchar_t* ArgumentsAfter(const wchar_t* rest) {
    if (*rest == L'"') {
        for (++rest; *rest && *rest != L'"'; ++rest) {
        }
        if (*rest) ++rest;
    } else {
        while (*rest && *rest != L' ' && *rest != L'\t') ++rest;
    }
    while (*rest == L' ' || *rest == L'\t') ++rest;
    return rest;
}

// The command line less this program's own name.
inline const wchar_t* CommandLineAfterProgram() {
    return ArgumentsAfter(::GetCommandLineW());
}

// Starts command with start's handles, inherited, and flags. When it cannot,
// says why on this program's standard error as "launcher: CreateProcessW
// failed: error N", so that a start that fails is told apart from a run that
// fails, and is false.
inline bool StartChild(const char* launcher, const wchar_t* command, STARTUPINFOW* start, ::DWORD flags,
                       PROCESS_INFORMATION* child) {
    static wchar_t line[32768];
    std::wcsncpy(line, command, 32767);
    if (::CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, flags, nullptr, nullptr, start, child)) return true;
    char said[128];
    int length = std::snprintf(said, sizeof said, "%s: CreateProcessW failed: error %lu\n", launcher,
                               static_cast<unsigned long>(::GetLastError()));
    ::DWORD written;
    if (length > 0)
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), said, static_cast<::DWORD>(length), &written, nullptr);
    return false;
}

// Waits for child to end, and returns its status.
inline int StatusOf(const PROCESS_INFORMATION& child) {
    ::WaitForSingleObject(child.hProcess, INFINITE);
    ::DWORD status = 1;
    ::GetExitCodeProcess(child.hProcess, &status);
    return static_cast<int>(status);
}
