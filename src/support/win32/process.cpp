// SPDX-License-Identifier: Apache-2.0
// Windows process set-up and end, the parent's console, the current folder,
// the system's error text, and memory straight from the system.
#include "win32.h"

#include <cstdio>
#include <cstring>

namespace os {

namespace {

// A GUI program gets no console of its own. Started from one (cmd,
// PowerShell), it joins its parent's, so that help, version, dry runs and
// usage errors reach the person who typed the command; started from
// Explorer there is none, and the boxes are all it has. A stream the parent
// redirected to a file or a pipe is kept: only a stream that leads nowhere
// is pointed at the console.
bool LeadsNowhere(::DWORD which) {
    ::HANDLE stream = ::GetStdHandle(which);
    return !stream || stream == INVALID_HANDLE_VALUE || ::GetFileType(stream) == FILE_TYPE_UNKNOWN;
}

bool JoinParentConsole() {
    if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (LeadsNowhere(STD_OUTPUT_HANDLE)) std::freopen("CONOUT$", "w", stdout);
        if (LeadsNowhere(STD_ERROR_HANDLE)) std::freopen("CONOUT$", "w", stderr);
        return true;
    }
    // Already in a console: a console program's own, or the one Wine gives a
    // GUI program started from a terminal.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace

// Before main: the help text is printed before any platform call is made.
const bool StartedFromConsole = JoinParentConsole();

void PrepareProcess() {
    // A GUI program starts with no standard handles; the C run-time then
    // fails writes to them, as to a closed stream, and no file the run
    // opens can take their place. Windows has no file-size signal.
}

BOOL SetCurrentDirectoryA(const char* path) {
    return ::SetCurrentDirectoryA(path) ? 1 : 0;
}

// The system's message for error, without the full stop and line end that
// Windows ends it with, so that it reads inside a sentence as strerror does.
void SaveErrorText(char* out, std::size_t size, ::DWORD error) {
    ::DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, out,
                                      static_cast<::DWORD>(size), nullptr);
    while (length > 0 && std::strchr(" .\r\n", out[length - 1])) --length;
    if (length == 0)
        std::snprintf(out, size, "error %lu", error);
    else
        out[length] = '\0';
}

namespace {

char ErrorText[512];

}  // namespace

const char* LastErrorText() {
    ::DWORD error = ::GetLastError();
    SaveErrorText(ErrorText, sizeof ErrorText, error);
    ::SetLastError(error);
    return ErrorText;
}

void ExitProcess(UINT status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::ExitProcess(status);
}

void* MapPages(std::size_t size) {
    return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapPages(void* pages, std::size_t) {
    if (pages) ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace os
