// SPDX-License-Identifier: Apache-2.0
// Windows folder lock: a named mutex named by the folder's identity, beside
// the lock folder of lock.cpp, and what that needs of the system.
#include "win32.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "../platform_shared.h"

namespace os {

namespace {

// The folder's mutex while this run holds it; Windows releases it as
// abandoned if the process ends first, which the next run takes as free.
::HANDLE FolderMutex = nullptr;

// The refresher: its thread, told to stop through an event.
::HANDLE Refresher = nullptr;
::HANDLE RefresherStop = nullptr;
void (*RefreshBody)() = nullptr;
::DWORD RefreshPeriod = 0;

::DWORD WINAPI RefreshLoop(void*) {
    while (::WaitForSingleObject(RefresherStop, RefreshPeriod) == WAIT_TIMEOUT) RefreshBody();
    return 0;
}

}  // namespace

bool StartRefresher(void (*refresh)(), int milliseconds) {
    if (Refresher) return true;
    RefreshBody = refresh;
    RefreshPeriod = static_cast<::DWORD>(milliseconds);
    if (!(RefresherStop = ::CreateEventA(nullptr, TRUE, FALSE, nullptr))) return false;
    if ((Refresher = ::CreateThread(nullptr, 0, RefreshLoop, nullptr, 0, nullptr))) return true;
    ::CloseHandle(RefresherStop);
    RefresherStop = nullptr;
    return false;
}

void StopRefresher() {
    if (!Refresher) return;
    ::SetEvent(RefresherStop);
    ::WaitForSingleObject(Refresher, INFINITE);
    ::CloseHandle(Refresher);
    ::CloseHandle(RefresherStop);
    Refresher = RefresherStop = nullptr;
}

// Windows locks no byte ranges of a folder, and a folder opened without
// sharing would refuse this run's own renames, so the system's lock is a
// named mutex, named by the folder's volume and file index. It serialises
// the runs of one machine, shared and exclusive alike: two dry runs wait for
// each other too.
bool TakeSystemLock(bool, std::chrono::steady_clock::time_point deadline) {
    if (FolderMutex) return true;
    Identity folder;
    if (!IdentityOf(".", &folder)) return false;
    char name[80];
    for (const char* scope : {"Global", "Local"}) {
        std::snprintf(name, sizeof name, "%s\\romlist-folder-%08lx-%08lx%08lx", scope, folder.volume, folder.high,
                      folder.low);
        if ((FolderMutex = ::CreateMutexA(nullptr, FALSE, name))) break;
    }
    if (!FolderMutex) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ::DWORD waited = ::WaitForSingleObject(FolderMutex, left.count() > 0 ? static_cast<::DWORD>(left.count()) : 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return true;
    ::CloseHandle(FolderMutex);
    FolderMutex = nullptr;
    return false;
}

void ReleaseSystemLock() {
    if (!FolderMutex) return;
    ::ReleaseMutex(FolderMutex);
    ::CloseHandle(FolderMutex);
    FolderMutex = nullptr;
}

void TidyLockedFolder() {
    // A run that died may have left its new list.
    ::DeleteFileA(NewListNameOf("Roms.lst").c_str());
}

Made MakeFolder(const char* path) {
    if (::CreateDirectoryA(path, nullptr)) {
        // A dot-name hides nothing on Windows.
        ::SetFileAttributesA(path, FILE_ATTRIBUTE_HIDDEN);
        return Made::Made;
    }
    ::DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return Made::Exists;
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT || error == ERROR_DISK_FULL
               ? Made::Refused
               : Made::Failed;
}

int ReadSmallFile(const char* path, char* buffer, int size) {
    ::HANDLE file = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

bool RemoveEntry(const char* path) {
    return ::DeleteFileA(path) || ::RemoveDirectoryA(path);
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

bool ProcessIsGone(unsigned long process) {
    ::HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<::DWORD>(process));
    if (!handle) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    ::DWORD status = 0;
    bool ended = ::GetExitCodeProcess(handle, &status) && status != STILL_ACTIVE;
    ::CloseHandle(handle);
    return ended;
}

}  // namespace os
