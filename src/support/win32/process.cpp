// SPDX-License-Identifier: Apache-2.0
// Windows process set-up and end, the parent's console, the current folder,
// the system's error text, and memory straight from the system.
#include "win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    // Already in a console: a console program's own (romlist.com), or the
    // one Wine gives a GUI program started from a terminal. romlist.com
    // opened from Explorer gets a console of its own that closes with it,
    // where nobody could read a word: that is no console to tell things in.
    if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
    ::DWORD processes[2];
    return ::GetConsoleProcessList(processes, 2) != 1;
}

// ---- Text to a console ----------------------------------------------------

// Bytes written to a console are read in the console's code page, which is
// not the one names come in; so what goes to a console stream passes
// through a pipe to a thread that writes it as UTF-16, with WriteConsoleW,
// and every name reads as dir shows it. A stream redirected to a file or a
// pipe keeps its bytes.
struct ConsoleRelay {
    ::HANDLE console = nullptr, pipe = nullptr, thread = nullptr;
    int fd = -1;
};
ConsoleRelay Relays[2];  // standard output, standard error

void WriteWide(::HANDLE console, const char* bytes, int size) {
    if (size <= 0) return;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    int length = ::MultiByteToWideChar(CP_ACP, 0, bytes, size, wide.data(), size);
    for (int done = 0; done < length;) {
        ::DWORD written = 0;
        if (!::WriteConsoleW(console, wide.data() + done, static_cast<::DWORD>(length - done), &written, nullptr) ||
            written == 0)
            return;
        done += static_cast<int>(written);
    }
}

// How many of size bytes end in whole characters: a UTF-8 character cut by
// the pipe waits for its last bytes.
int WholeCharacters(const char* bytes, int size) {
    if (::GetACP() != CP_UTF8) return size;
    for (int back = 1; back <= 3 && back <= size; ++back) {
        unsigned char c = static_cast<unsigned char>(bytes[size - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte
        int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? size - back : size;
    }
    return size;
}

::DWORD WINAPI Relay(void* parameter) {
    auto* relay = static_cast<ConsoleRelay*>(parameter);
    char bytes[8192];
    int held = 0;
    for (::DWORD got; ::ReadFile(relay->pipe, bytes + held, sizeof bytes - static_cast<::DWORD>(held), &got, nullptr) && got;) {
        held += static_cast<int>(got);
        int whole = WholeCharacters(bytes, held);
        WriteWide(relay->console, bytes, whole);
        std::memmove(bytes, bytes + whole, static_cast<std::size_t>(held - whole));
        held -= whole;
    }
    WriteWide(relay->console, bytes, held);
    return 0;
}

void RelayToConsole(std::FILE* stream, ConsoleRelay* relay) {
    int fd = _fileno(stream);
    auto handle = reinterpret_cast<::HANDLE>(_get_osfhandle(fd));
    ::DWORD mode;
    if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return;
    ::HANDLE self = ::GetCurrentProcess(), console, reader, writer;
    // The stream's own handle goes with its descriptor.
    if (!::DuplicateHandle(self, handle, self, &console, 0, FALSE, DUPLICATE_SAME_ACCESS)) return;
    if (!::CreatePipe(&reader, &writer, nullptr, 0)) {
        ::CloseHandle(console);
        return;
    }
    int pipeFd = _open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_TEXT);
    std::fflush(stream);
    if (pipeFd < 0 || _dup2(pipeFd, fd) != 0) {
        if (pipeFd >= 0) _close(pipeFd); else ::CloseHandle(writer);
        ::CloseHandle(reader);
        ::CloseHandle(console);
        return;
    }
    _close(pipeFd);
    // Each write goes out at once, as to a console, so that what goes to
    // standard output and to standard error shows in the order it was said.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    *relay = {console, reader, nullptr, fd};
    relay->thread = ::CreateThread(nullptr, 0, Relay, relay, 0, nullptr);
    if (!relay->thread) {
        // Without its reader the pipe would fill: the stream goes back to
        // the console, bytes as they are.
        int consoleFd = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_TEXT);
        if (consoleFd >= 0) {
            _dup2(consoleFd, fd);
            _close(consoleFd);
        }
        ::CloseHandle(reader);
        *relay = {};
    }
}

// Everything written reaches the console before the process ends: each
// stream is flushed and its pipe closed, and its thread has written the
// rest.
void FinishConsole() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (ConsoleRelay& relay : Relays) {
        if (!relay.thread) continue;
        _close(relay.fd);
        ::WaitForSingleObject(relay.thread, INFINITE);
        ::CloseHandle(relay.thread);
        relay.thread = nullptr;
    }
}

}  // namespace

// Before main: the help text is printed before any platform call is made.
const bool StartedFromConsole = JoinParentConsole();

void PrepareProcess() {
    // A GUI program starts with no standard handles; the C run-time then
    // fails writes to them, as to a closed stream, and no file the run
    // opens can take their place. Windows has no file-size signal.
    RelayToConsole(stdout, &Relays[0]);
    RelayToConsole(stderr, &Relays[1]);
    if (Relays[0].thread || Relays[1].thread) std::atexit(FinishConsole);
}

std::vector<std::string> FolderOperands(const char* operand) {
    std::vector<std::string> folders(1);
    for (const char* p = operand; *p; ++p) {
        if (*p != '"') {
            folders.back() += *p;
            continue;
        }
        folders.back() += '\\';
        // The quote that was meant to close the operand did not: the space
        // after it was meant to end it.
        if (p[1] == ' ') {
            while (p[1] == ' ') ++p;
            if (p[1]) folders.emplace_back();
        }
    }
    return folders;
}

bool OutputIsTerminal() {
    return _isatty(_fileno(stdout));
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
    FinishConsole();
    ::ExitProcess(status);
}

void* MapPages(std::size_t size) {
    return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapPages(void* pages, std::size_t) {
    if (pages) ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace os
