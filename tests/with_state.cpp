// SPDX-License-Identifier: Apache-2.0
// Runs a Windows program with a state folder of the caller's: under Wine,
// which sets %LOCALAPPDATA% anew for every program started from Linux, so
// that a test's own folder (ROMLIST_STATE_FOLDER) reaches romlist only
// through a Windows parent. A program with no console, as Explorer is: the
// child's standard handles are this one's, and its status is returned.
// wine-run starts romlist.exe through it: with_state.exe PROGRAM ARGUMENT...
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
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
    wchar_t folder[32768];
    ::DWORD length = ::GetEnvironmentVariableW(L"ROMLIST_STATE_FOLDER", folder, 32768);
    if (length > 0 && length < 32768) ::SetEnvironmentVariableW(L"LOCALAPPDATA", folder);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    const ::DWORD streams[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    ::HANDLE* handles[3] = {&start.hStdInput, &start.hStdOutput, &start.hStdError};
    for (int i = 0; i < 3; ++i) {
        *handles[i] = ::GetStdHandle(streams[i]);
        ::SetHandleInformation(*handles[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    // The child ends with this one: a test that kills its run kills romlist.
    ::HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job) ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    static wchar_t line[32768];
    std::wcsncpy(line, rest, 32767);
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &start, &child)) {
        // Said on the standard error the test reads, so that a start that
        // fails is told apart from a run that fails.
        char said[128];
        int length = std::snprintf(said, sizeof said, "with_state: CreateProcessW failed: error %lu\n",
                                   static_cast<unsigned long>(::GetLastError()));
        ::DWORD written;
        if (length > 0) ::WriteFile(start.hStdError, said, static_cast<::DWORD>(length), &written, nullptr);
        return 127;
    }
    if (job) ::AssignProcessToJobObject(job, child.hProcess);
    ::ResumeThread(child.hThread);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    ::DWORD status = 1;
    ::GetExitCodeProcess(child.hProcess, &status);
    return static_cast<int>(status);
}
