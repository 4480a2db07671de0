// SPDX-License-Identifier: Apache-2.0
// Windows rename, deletion, attributes, and the folder's letter-case probe.
#include "win32.h"

#include <string>

#include "../platform_shared.h"

// platform.h keeps its own names for the Windows constants, so that it
// compiles beside <windows.h>; they must mean what Windows means.
static_assert(os::AttributeDirectory == FILE_ATTRIBUTE_DIRECTORY);
static_assert(os::AttributeNormal == FILE_ATTRIBUTE_NORMAL);
static_assert(os::NoAttributes == INVALID_FILE_ATTRIBUTES);

namespace os {

// Windows' own rename never replaces a file or a folder.
bool NoReplaceRenameFails = false;

BOOL MoveFileA(const char* existing, const char* newName) {
    return ::MoveFileA(existing, newName) ? 1 : 0;
}

bool NoSafeRename() {
    return false;
}

namespace {

// True when the entry with these attributes is a link (a symbolic link or a
// junction), as against a reparse point that stands for the entry itself,
// such as a file kept in the cloud.
bool IsLink(const char* path, ::DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    ::WIN32_FIND_DATAW data;
    ::HANDLE find = ::FindFirstFileExW(WideOf(path).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return false;
    ::FindClose(find);
    return IsReparseTagNameSurrogate(data.dwReserved0);
}

}  // namespace

BOOL DeleteFileA(const char* path) {
    if (::DeleteFileA(path)) return 1;
    ::DWORD error = ::GetLastError();
    // A link to a folder is a directory entry to Windows: RemoveDirectoryA
    // takes the link away and leaves the folder it leads to alone.
    ::DWORD attributes = ::GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) && IsLink(path, attributes) &&
        ::RemoveDirectoryA(path))
        return 1;
    ::SetLastError(error);
    return 0;
}

DWORD GetFileAttributesA(const char* path) {
    ::DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return NoAttributes;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(path, attributes) ? AttributeDirectory : AttributeNormal;
}

// True when the current folder finds the existing entry name under another
// letter case: name with every ASCII letter's case turned over leads to the
// same entry. NTFS and FAT folders do, unless a folder was made
// case-sensitive (fsutil file setCaseSensitiveInfo); a name without letters
// cannot tell, and gives false.
bool FolderIgnoresCase(const char* name) {
    std::string other = OtherCaseOf(name);
    Identity asNamed, asOther;
    return other != name && IdentityOf(name, &asNamed) && IdentityOf(other.c_str(), &asOther) &&
           asNamed.volume == asOther.volume && asNamed.high == asOther.high && asNamed.low == asOther.low;
}

}  // namespace os
