// SPDX-License-Identifier: Apache-2.0
// Windows folder lock: the lock folder reached by its path, never through
// a reparse point, and the files in it; the clock, the identities and the
// console's stop events the lock needs.
#include "win32.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "../platform_shared.h"

namespace os {

namespace {

// The lock folder's identity while it is open (Windows gives no handle to
// name files by), and what stood at its name.
bool LockOpen = false;
Identity LockIdentity{};
const char* NameKind = "";

std::atomic<int> CaughtEvent{0};

std::string InLockPath(const char* name) {
    std::string path = std::string(FolderLockName) + "\\" + name;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// The attributes of path itself, never of where a reparse point leads.
::DWORD AttributesOf(const std::string& path) {
    return ::GetFileAttributesA(path.c_str());
}

BOOL WINAPI OnConsoleEvent(::DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (!DeferStopSignals.load()) return FALSE;  // the system's own way: the process ends
    CaughtEvent = static_cast<int>(event) + 1;
    return TRUE;
}

LockName OpenByName() {
    LockOpen = false;
    ::DWORD attributes = AttributesOf(FolderLockName);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        ::DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? LockName::Missing : LockName::Failed;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        NameKind = "a symbolic link";
        return LockName::Other;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        NameKind = "a file";
        return LockName::Other;
    }
    if (!IdentityOf(FolderLockName, &LockIdentity)) return LockName::Failed;
    LockOpen = true;
    return LockName::Folder;
}

}  // namespace

void TidyLockedFolder() {
    // A run that died may have left its new list.
    ::DeleteFileA(NewListNameOf("Roms.lst").c_str());
}

Made MakeLockFolder() {
    if (!::CreateDirectoryA(FolderLockName, nullptr)) {
        ::DWORD error = ::GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return Made::Exists;
        return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT || error == ERROR_DISK_FULL ? Made::Refused
                                                                                                        : Made::Failed;
    }
    // A dot-name hides nothing on Windows.
    ::SetFileAttributesA(FolderLockName, FILE_ATTRIBUTE_HIDDEN);
    LockName opened = OpenByName();
    if (opened == LockName::Failed) ::RemoveDirectoryA(FolderLockName);
    return opened == LockName::Folder ? Made::Made : opened == LockName::Failed ? Made::Failed : Made::Exists;
}

LockName OpenLockFolder() {
    return OpenByName();
}

const char* LockNameKind() {
    return NameKind;
}

void CloseLockFolder() {
    LockOpen = false;
}

bool RemoveLockFolder() {
    Identity named;
    if (!LockOpen || !IdentityOf(FolderLockName, &named) || named.volume != LockIdentity.volume ||
        named.high != LockIdentity.high || named.low != LockIdentity.low)
        return false;
    return ::RemoveDirectoryA(FolderLockName) != 0;
}

int ReadInLock(const char* name, char* buffer, int size) {
    buffer[0] = '\0';
    if (!LockOpen) return -1;
    ::HANDLE file =
        ::CreateFileA(InLockPath(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    int got = 0;
    ::DWORD part = 0;
    while (got < size - 1 && ::ReadFile(file, buffer + got, static_cast<::DWORD>(size - 1 - got), &part, nullptr) &&
           part > 0)
        got += static_cast<int>(part);
    ::CloseHandle(file);
    buffer[got] = '\0';
    return got;
}

bool ReadWholeInLock(const char* name, std::string* text) {
    return LockOpen && ReadWholeFile(InLockPath(name).c_str(), text);
}

bool WriteInLock(const char* name, const char* data, std::size_t size) {
    if (!LockOpen) return false;
    std::string path = InLockPath(name);
    ::HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    ::DWORD written = 0;
    bool whole = ::WriteFile(file, data, static_cast<::DWORD>(size), &written, nullptr) && written == size;
    whole = ::CloseHandle(file) && whole;
    if (!whole) ::DeleteFileA(path.c_str());
    return whole;
}

std::FILE* CreateInLock(const char* name) {
    return LockOpen ? std::fopen(InLockPath(name).c_str(), "wb") : nullptr;
}

bool RenameInLock(const char* from, const char* to) {
    return LockOpen && ::MoveFileExA(InLockPath(from).c_str(), InLockPath(to).c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool RemoveInLock(const char* name) {
    if (!LockOpen) return false;
    std::string path = InLockPath(name);
    return ::DeleteFileA(path.c_str()) || ::RemoveDirectoryA(path.c_str());
}

Made MakeFolderInLock(const char* name) {
    if (!LockOpen) return Made::Failed;
    if (::CreateDirectoryA(InLockPath(name).c_str(), nullptr)) return Made::Made;
    ::DWORD error = ::GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Made::Exists : Made::Failed;
}

InLock KindInLock(const char* name) {
    if (!LockOpen) return InLock::Missing;
    std::string path = InLockPath(name);
    ::WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return InLock::Missing;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return InLock::Other;
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return data.nFileSizeHigh == 0 && data.nFileSizeLow == 0 ? InLock::EmptyFile : InLock::Other;
    ::WIN32_FIND_DATAA found;
    ::HANDLE search = ::FindFirstFileA((path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return InLock::Other;
    int entries = 0;
    do {
        if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..") ++entries;
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return entries == 0 ? InLock::EmptyFolder : InLock::Other;
}

bool MoveIntoLock(const char* claimed, const char* name) {
    return LockOpen && ::MoveFileExA(claimed, InLockPath(name).c_str(), 0);
}

bool MoveOutOfLock(const char* name, const char* claimed) {
    return LockOpen && ::MoveFileExA(InLockPath(name).c_str(), claimed, 0);
}

namespace {

::HANDLE Thread = nullptr;
void (*ThreadBody)() = nullptr;

::DWORD WINAPI RunThreadBody(void*) {
    ThreadBody();
    return 0;
}

}  // namespace

bool StartThread(void (*body)()) {
    ThreadBody = body;
    Thread = ::CreateThread(nullptr, 0, RunThreadBody, nullptr, 0, nullptr);
    return Thread != nullptr;
}

void JoinThread() {
    if (!Thread) return;
    ::WaitForSingleObject(Thread, INFINITE);
    ::CloseHandle(Thread);
    Thread = nullptr;
}

long long LockClockMilliseconds() {
    // Counts on while the machine sleeps.
    return static_cast<long long>(::GetTickCount64());
}

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    ::DWORD size = sizeof name;
    return ::GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

unsigned long ProcessNumber() {
    return ::GetCurrentProcessId();
}

// The minute the machine started. Two processes that read it across the turn
// of a minute differ, which only costs the quick takeover of a lock.
std::string BootIdentity() {
    ::FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    unsigned long long ticks = static_cast<unsigned long long>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    unsigned long long seconds = ticks / 10000000;  // of 100 ns
    return std::to_string((seconds - ::GetTickCount64() / 1000) / 60);
}

std::string ProcessNamespace() {
    return "";
}

// Only a process number that names no process says it is gone: one that
// cannot be opened (another user's, a protected one) lives.
bool ProcessIsGone(unsigned long process) {
    ::HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<::DWORD>(process));
    if (!handle) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    ::DWORD status = 0;
    bool ended = ::GetExitCodeProcess(handle, &status) && status != STILL_ACTIVE;
    ::CloseHandle(handle);
    return ended;
}

void CatchStopSignals() {
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int StopSignalCaught() {
    return CaughtEvent.load();
}

void DieOfStopSignal(int) {
    std::fflush(stdout);
    // How a console process ends on Ctrl-C.
    ::ExitProcess(0xC000013A);
}

}  // namespace os
