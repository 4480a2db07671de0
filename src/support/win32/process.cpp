// SPDX-License-Identifier: Apache-2.0
// Windows process set-up and end, the parent's console, the current folder,
// the system's error text, and memory straight from the system.
#include "win32.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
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
//
// Standard output and standard error share the one pipe and the one thread:
// each write of either reaches the console in the order it was made, and
// neither breaks into a line of the other. Standard output is buffered, as
// each write to a pipe costs Wine a call to its server: the run flushes it
// before it writes to standard error, and a second thread flushes it every
// FlushMilliseconds, so that a long run's lines still show as they come.
// The relay thread gathers what the pipe holds into whole lines and writes
// them with one call per block, which is what makes a console fast.
//
// The pipe's write end stays this process's alone: no handle of it is
// inheritable and the system's standard handles stay the console's, so no
// process started meanwhile (Wine's desktop, started by a box) holds it.
// Even so the thread never waits for the end of the pipe, which another
// holder could keep open for ever: the process ends the relay with a mark
// of its own, a NUL byte, which no text romlist writes holds.
//
// A write the console refuses loses text as a full disk does, and the run's
// status says so: the relay goes on reading, so that no writer waits on a
// full pipe, and keeps that it lost some.
struct ConsoleRelay {
    ::HANDLE console = nullptr, reader = nullptr, endMark = nullptr, thread = nullptr;
    ::HANDLE flusher = nullptr, stopFlushing = nullptr;
};
ConsoleRelay Relay;
std::atomic<bool> RelayLost{false};

constexpr ::DWORD FlushMilliseconds = 50;

::DWORD WINAPI FlushNow(void*) {
    while (::WaitForSingleObject(Relay.stopFlushing, FlushMilliseconds) == WAIT_TIMEOUT) std::fflush(stdout);
    return 0;
}

void WriteWide(::HANDLE console, const char* bytes, int size) {
    if (size <= 0) return;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    int length = ::MultiByteToWideChar(CP_ACP, 0, bytes, size, wide.data(), size);
    for (int done = 0; done < length;) {
        ::DWORD written = 0;
        if (!::WriteConsoleW(console, wide.data() + done, static_cast<::DWORD>(length - done), &written, nullptr) ||
            written == 0) {
            RelayLost = true;
            return;
        }
        done += static_cast<int>(written);
    }
}

constexpr ::DWORD RelayBlock = 1 << 16;
constexpr ::DWORD RelayGather = 20;

::DWORD WINAPI RelayLines(void*) {
    static char bytes[RelayBlock];
    ::DWORD held = 0;
    for (;;) {
        // Waits for the next write, then lets what follows it within
        // RelayGather milliseconds gather in the pipe, and takes it all at
        // once, up to a block: text written line by line goes out in a few
        // calls, each of which costs a console far more than a line's
        // bytes do, and none waits long enough to be seen.
        ::DWORD got = 0, waiting = 0;
        if (!::ReadFile(Relay.reader, bytes + held, RelayBlock - held, &got, nullptr)) break;
        held += got;
        if (held < RelayBlock && !std::memchr(bytes, '\0', held)) {
            ::Sleep(RelayGather);
            if (::PeekNamedPipe(Relay.reader, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0 &&
                ::ReadFile(Relay.reader, bytes + held, std::min(waiting, RelayBlock - held), &got, nullptr))
                held += got;
        }
        if (auto* mark = static_cast<char*>(std::memchr(bytes, '\0', held))) {
            WriteWide(Relay.console, bytes, static_cast<int>(mark - bytes));
            return 0;
        }
        // Whole lines only (whole characters, then), unless a full block
        // holds no line end.
        ::DWORD whole = held;
        while (whole > 0 && bytes[whole - 1] != '\n') --whole;
        if (whole == 0 && held == RelayBlock) whole = held;
        WriteWide(Relay.console, bytes, static_cast<int>(whole));
        std::memmove(bytes, bytes + whole, held - whole);
        held -= whole;
    }
    WriteWide(Relay.console, bytes, static_cast<int>(held));
    return 0;
}

bool IsConsole(std::FILE* stream) {
    auto handle = reinterpret_cast<::HANDLE>(_get_osfhandle(_fileno(stream)));
    ::DWORD mode;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// Points stream's descriptor at the pipe, in text mode; the process's
// standard handle stays what it was. False when it cannot: the stream then
// writes to the console as it did.
bool PointAtRelay(std::FILE* stream, ::DWORD which) {
    ::HANDLE self = ::GetCurrentProcess(), writer;
    if (!::DuplicateHandle(self, Relay.endMark, self, &writer, 0, FALSE, DUPLICATE_SAME_ACCESS)) return false;
    int pipeFd = _open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_TEXT);
    if (pipeFd < 0) {
        ::CloseHandle(writer);
        return false;
    }
    int fd = _fileno(stream);
    ::HANDLE standard = ::GetStdHandle(which);
    bool pointed = _dup2(pipeFd, fd) == 0;
    _close(pipeFd);
    // The run-time makes its copy inheritable and the standard handle.
    if (pointed) ::SetHandleInformation(reinterpret_cast<::HANDLE>(_get_osfhandle(fd)), HANDLE_FLAG_INHERIT, 0);
    ::SetStdHandle(which, standard);
    return pointed;
}

void RelayToConsole() {
    bool out = IsConsole(stdout), err = IsConsole(stderr);
    if (!out && !err) return;
    ::HANDLE self = ::GetCurrentProcess(), console;
    auto handle = reinterpret_cast<::HANDLE>(_get_osfhandle(_fileno(out ? stdout : stderr)));
    if (!::DuplicateHandle(self, handle, self, &console, 0, FALSE, DUPLICATE_SAME_ACCESS)) return;
    ::HANDLE reader, writer;
    if (!::CreatePipe(&reader, &writer, nullptr, RelayBlock)) {
        ::CloseHandle(console);
        return;
    }
    Relay = {console, reader, writer, nullptr};
    // The thread first: without its reader the pipe would fill.
    Relay.thread = ::CreateThread(nullptr, 0, RelayLines, nullptr, 0, nullptr);
    if (!Relay.thread) {
        ::CloseHandle(reader);
        ::CloseHandle(writer);
        ::CloseHandle(console);
        Relay = {};
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (err && PointAtRelay(stderr, STD_ERROR_HANDLE)) std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (!out || !PointAtRelay(stdout, STD_OUTPUT_HANDLE)) return;
    // Without its flusher, standard output is relayed unbuffered.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 14);
    Relay.stopFlushing = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (Relay.stopFlushing) Relay.flusher = ::CreateThread(nullptr, 0, FlushNow, nullptr, 0, nullptr);
    if (!Relay.flusher) std::setvbuf(stdout, nullptr, _IONBF, 0);
}

// Everything written reaches the console before the process ends: the
// streams are flushed, the end mark follows the last of their text, and the
// thread has written all before it. False when some of it could not be
// written there. Once ended, the relay stays ended.
bool FinishConsole() {
    if (Relay.flusher) {
        ::SetEvent(Relay.stopFlushing);
        ::WaitForSingleObject(Relay.flusher, INFINITE);
        ::CloseHandle(Relay.flusher);
        Relay.flusher = nullptr;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (!Relay.thread) return !RelayLost;
    ::DWORD written;
    if (::WriteFile(Relay.endMark, "", 1, &written, nullptr) && written == 1)
        ::WaitForSingleObject(Relay.thread, INFINITE);
    else
        RelayLost = true;
    ::CloseHandle(Relay.thread);
    Relay.thread = nullptr;
    return !RelayLost;
}

void FinishConsoleAtExit() {
    FinishConsole();
}

}  // namespace

// Before main: the help text is printed before any platform call is made.
const bool StartedFromConsole = JoinParentConsole();

namespace {

// Whether standard output was a console before the relay took its place.
bool OutputIsConsole = false;

}  // namespace

void PrepareProcess() {
    // A GUI program starts with no standard handles; the C run-time then
    // fails writes to them, as to a closed stream, and no file the run
    // opens can take their place. Windows has no file-size signal.
    OutputIsConsole = IsConsole(stdout);
    RelayToConsole();
    if (Relay.thread) std::atexit(FinishConsoleAtExit);
}

bool DeliverOutput() {
    return FinishConsole();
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

// The manifest asks for UTF-8 (activeCodePage), which Windows grants from
// Windows 10 version 1903; elsewhere the ANSI calls would hand romlist names
// in the system's code page, some of them as '?', and lists and short names
// would differ from the same card's on another computer.
std::string NamesUnreadable() {
    ::UINT page = ::GetACP();
    if (page == CP_UTF8) return "";
    return "romlist: this Windows runs romlist in code page " + std::to_string(page) +
           ", not UTF-8, so names would come out garbled; romlist needs Windows 10 version 1903 or later, and has "
           "changed nothing\n";
}

// Once relayed, standard output is a pipe: what it led to is what counts.
// A console, not any character device, as _isatty would have it (NUL is
// one, and nobody reads it).
bool OutputIsTerminal() {
    return OutputIsConsole;
}

// An empty name is no folder, as chdir("") is none: never the current one.
BOOL SetCurrentDirectoryA(const char* path) {
    if (!*path) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    return ::SetCurrentDirectoryA(path) ? 1 : 0;
}

// The system's message for error, without the full stop and line end that
// Windows ends it with, so that it reads inside a sentence as strerror does.
void SaveErrorText(char* out, std::size_t size, ::DWORD error) {
    ::DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                      out, static_cast<::DWORD>(size), nullptr);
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
