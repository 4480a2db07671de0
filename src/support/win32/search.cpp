// SPDX-License-Identifier: Apache-2.0
// Windows directory search over FindFirstFileExW, and the names the A calls
// take.
#include "win32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "../platform_shared.h"

namespace os {

// The ANSI code page's form of a wide name: UTF-8 under the manifest's
// activeCodePage, the system's code page on older Windows. The A calls
// convert the same way, so a name found here is a name they accept.
std::string AnsiOf(const wchar_t* wide) {
    int size = ::WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string ansi(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi.data(), size, nullptr, nullptr);
    ansi.resize(static_cast<std::size_t>(size - 1));
    return ansi;
}

std::wstring WideOf(const char* ansi) {
    int size = ::MultiByteToWideChar(CP_ACP, 0, ansi, -1, nullptr, 0);
    if (size <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, ansi, -1, wide.data(), size);
    wide.resize(static_cast<std::size_t>(size - 1));
    return wide;
}

namespace {

// A name is at most 255 UTF-16 units, three bytes each in UTF-8; a record
// of platform.h's capacity may still be shorter, so a cut here is a guard.
void CopyName(FindRecord* record, const std::string& name) {
    std::size_t length = std::min(name.size(), sizeof record->cFileName - 1);
    std::memcpy(record->cFileName, name.data(), length);
    record->cFileName[length] = '\0';
}

// What a search handle points to. A literal name matches at most one entry
// and needs no Windows search; "*.*" walks the whole folder with "*", as
// Windows' own "*.*" also tries the 8.3 short names.
struct Search {
    ::HANDLE find;
};

// The text of the first failure to open or read the folder in a "*.*"
// search, for SearchFailed.
char SearchFailure[512];

// A folder that cannot be read is a failure of the walk, never taken for an
// empty folder: the run says so, once.
void WarnUnreadable(::DWORD error) {
    char reason[512];
    SaveErrorText(reason, sizeof reason, error);
    if (!SearchFailure[0]) std::snprintf(SearchFailure, sizeof SearchFailure, "%s", reason);
    ::SetLastError(error);
}

}  // namespace

const char* const PathSeparators = "\\/:";

// Every "*.*" search reads the folder.
HANDLE FindFirstFileA(const char* pattern, FindRecord* record) {
    if (!SearchesWholeFolder(pattern)) {
        if (::GetFileAttributesA(pattern) == INVALID_FILE_ATTRIBUTES) return NoSearch;
        CopyName(record, EntryNameOf(pattern));
        return new Search{INVALID_HANDLE_VALUE};
    }
    ::WIN32_FIND_DATAW data;
    // The basic level leaves out the 8.3 names, which nothing here reads.
    ::HANDLE find =
        ::FindFirstFileExW(L"*", FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        ::DWORD error = ::GetLastError();
        // A drive's root has no '.' and '..'; empty, it has nothing at all.
        if (error != ERROR_FILE_NOT_FOUND) WarnUnreadable(error);
        ::SetLastError(error);
        return NoSearch;
    }
    CopyName(record, AnsiOf(data.cFileName));
    return new Search{find};
}

BOOL FindNextFileA(HANDLE handle, FindRecord* record) {
    if (!handle || handle == NoSearch) return 0;
    Search* search = static_cast<Search*>(handle);
    if (search->find == INVALID_HANDLE_VALUE) return 0;
    ::WIN32_FIND_DATAW data;
    if (!::FindNextFileW(search->find, &data)) {
        ::DWORD error = ::GetLastError();
        if (error != ERROR_NO_MORE_FILES) WarnUnreadable(error);
        return 0;
    }
    CopyName(record, AnsiOf(data.cFileName));
    return 1;
}

BOOL FindClose(HANDLE handle) {
    if (!handle || handle == NoSearch) return 0;
    Search* search = static_cast<Search*>(handle);
    if (search->find != INVALID_HANDLE_VALUE) ::FindClose(search->find);
    delete search;
    return 1;
}

// The system's text of the first failure to open or read a folder in a
// "*.*" search, or null when every such search read its folder in full.
const char* SearchFailed() {
    return SearchFailure[0] ? SearchFailure : nullptr;
}

void ForgetSearchFailure() {
    SearchFailure[0] = '\0';
}

}  // namespace os
