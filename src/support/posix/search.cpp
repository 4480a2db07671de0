// SPDX-License-Identifier: Apache-2.0
// POSIX directory search over opendir/readdir.
#include "posix.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

#include "../platform_shared.h"

namespace os {

namespace {

// What a search handle points to. A literal name matches at most one
// entry, so it needs no open directory.
struct Search {
    DIR* dir;
    bool failed;
};

// A name that would not fit the record cannot be passed back to the kernel
// either (a path of NameCapacity bytes is refused), so it is a read error
// rather than a name to cut.
bool CopyName(FindRecord* record, const char* name, std::size_t length) {
    if (length >= sizeof record->cFileName) return false;
    std::memcpy(record->cFileName, name, length + 1);
    return true;
}

// The first failure to open or read a folder. readdir returns null both at
// the end and on an error; only errno tells them apart.
std::string SearchFailure;
bool SearchHasFailed = false;

void NoteSearchFailure(int error) {
    if (SearchHasFailed) return;
    SearchHasFailed = true;
    SearchFailure = std::strerror(error);
}

bool NextMatch(Search* search, FindRecord* record) {
    errno = 0;
    if (dirent* entry = readdir(search->dir)) {
        if (CopyName(record, entry->d_name, std::strlen(entry->d_name))) return true;
        errno = ENAMETOOLONG;
    }
    if (errno != 0) {
        NoteSearchFailure(errno);
        search->failed = true;
    }
    return false;
}

}  // namespace

const char* const PathSeparators = "/";

HANDLE FindFirstFileA(const char* pattern, FindRecord* record) {
    if (!SearchesWholeFolder(pattern)) {
        struct stat info;
        if (lstat(pattern, &info) != 0) return NoSearch;
        const char* name = EntryNameOf(pattern);
        if (!CopyName(record, name, std::strlen(name))) return NoSearch;
        return new Search{nullptr, false};
    }
    DIR* dir = opendir(".");
    if (!dir) {
        NoteSearchFailure(errno);
        return NoSearch;
    }
    Search* search = new Search{dir, false};
    if (!NextMatch(search, record)) {
        FindClose(search);
        return NoSearch;
    }
    return search;
}

BOOL FindNextFileA(HANDLE handle, FindRecord* record) {
    if (!handle || handle == NoSearch) return 0;
    Search* search = static_cast<Search*>(handle);
    return search->dir && !search->failed && NextMatch(search, record);
}

const char* SearchFailed() {
    return SearchHasFailed ? SearchFailure.c_str() : nullptr;
}

void ForgetSearchFailure() {
    SearchHasFailed = false;
}

BOOL FindClose(HANDLE handle) {
    if (!handle || handle == NoSearch) return 0;
    Search* search = static_cast<Search*>(handle);
    if (search->dir) closedir(search->dir);
    delete search;
    return 1;
}

}  // namespace os
