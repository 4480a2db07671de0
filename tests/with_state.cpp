// SPDX-License-Identifier: Apache-2.0
// Runs a Windows program with a state folder of the caller's: under Wine,
// which sets %LOCALAPPDATA% anew for every program started from Linux, so
// that a test's own folder (ROMLIST_STATE_FOLDER) reaches romlist only
// through a Windows parent. A program with no console, as Explorer is: the
// child's standard handles are this one's, and its status is returned.
// wine-run starts romlist.exe through it: with_state.exe PROGRAM ARGUMENT...
#include "windows_child.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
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
    PROCESS_INFORMATION child{};
    if (!StartChild("with_state", CommandLineAfterProgram(), &start, CREATE_SUSPENDED, &child)) return 127;
    if (job) ::AssignProcessToJobObject(job, child.hProcess);
    ::ResumeThread(child.hThread);
    return StatusOf(child);
}
