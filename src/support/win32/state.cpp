// SPDX-License-Identifier: Apache-2.0
// Windows state folder, folder and entry identity, and the sync of a file.
#include "win32.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <io.h>

#include "../platform_shared.h"

namespace os {

bool IdentityOf(const char* path, Identity* identity) {
    ::HANDLE entry = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE) return false;
    ::BY_HANDLE_FILE_INFORMATION info{};
    bool known = ::GetFileInformationByHandle(entry, &info);
    ::CloseHandle(entry);
    *identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return known;
}

bool CurrentFolderIdentity(std::string* path, unsigned long long* device, unsigned long long* inode) {
    char here[NameCapacity];
    ::DWORD length = ::GetCurrentDirectoryA(sizeof here, here);
    Identity folder;
    if (length == 0 || length >= sizeof here || !IdentityOf(".", &folder)) return false;
    *path = here;
    *device = folder.volume;
    *inode = (static_cast<unsigned long long>(folder.high) << 32) | folder.low;
    return true;
}

bool EntryIdentity(const char* name, unsigned long long* id, unsigned long long* fingerprint) {
    Identity entry;
    ::WIN32_FILE_ATTRIBUTE_DATA data;
    if (!IdentityOf(name, &entry) || !::GetFileAttributesExA(name, GetFileExInfoStandard, &data)) return false;
    *id = (static_cast<unsigned long long>(entry.high) << 32) | entry.low;
    unsigned long long size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    unsigned long long written =
        (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    *fingerprint = FingerprintOf(size, written);
    return true;
}

const char* StateFolderDisplayName() {
    return "%LOCALAPPDATA%\\romlist";
}

// %LOCALAPPDATA%\romlist: the user's own state, kept on this machine.
std::FILE* OpenStateFile(const char* name, bool append, std::string* where) {
    const char* local = std::getenv("LOCALAPPDATA");
    *where = local && *local ? std::string(local) + "\\romlist" : std::string();
    if (where->empty()) {
        ::SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return nullptr;
    }
    if (append && !::CreateDirectoryA(where->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return nullptr;
    std::string path = *where + "\\" + name;
    return std::fopen(path.c_str(), append ? "ab" : "rb");
}

BOOL SyncFile(std::FILE* file) {
    return std::fflush(file) == 0 && ::FlushFileBuffers(reinterpret_cast<::HANDLE>(_get_osfhandle(_fileno(file))));
}

}  // namespace os
