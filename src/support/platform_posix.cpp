// POSIX form of the platform calls declared in platform.h: directory search
// over opendir/readdir, a rename that never replaces, and text message boxes.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

// What a search handle points to. A literal pattern matches at most one
// entry, so it needs no open directory.
struct Search {
    DIR* dir;
    bool everything;
    char pattern[MAX_PATH];
};

bool HasWildcard(const char* pattern) {
    return std::strpbrk(pattern, "*?") != nullptr;
}

void CopyName(WIN32_FIND_DATAA* record, const char* name) {
    std::snprintf(record->cFileName, sizeof record->cFileName, "%s", name);
}

// readdir returns null both at the end and on an error; only errno tells
// them apart. A folder we cannot read is said so, not taken for empty.
void WarnUnreadable(const char* what) {
    std::fprintf(stderr, "romlist: %s: %s\n", what, std::strerror(errno));
}

bool NextMatch(Search* search, WIN32_FIND_DATAA* record) {
    errno = 0;
    while (dirent* entry = readdir(search->dir)) {
        if (search->everything || fnmatch(search->pattern, entry->d_name, 0) == 0) {
            CopyName(record, entry->d_name);
            return true;
        }
        errno = 0;
    }
    if (errno != 0) WarnUnreadable("cannot read the folder");
    return false;
}

}  // namespace

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* record) {
    if (!HasWildcard(pattern)) {
        struct stat info;
        if (lstat(pattern, &info) != 0) return INVALID_HANDLE_VALUE;
        const char* slash = std::strrchr(pattern, '/');
        CopyName(record, slash ? slash + 1 : pattern);
        return new Search{nullptr, false, {}};
    }
    DIR* dir = opendir(".");
    if (!dir) {
        WarnUnreadable("cannot open the folder");
        return INVALID_HANDLE_VALUE;
    }
    Search* search = new Search{dir, std::strcmp(pattern, "*.*") == 0, {}};
    std::snprintf(search->pattern, sizeof search->pattern, "%s", pattern);
    if (!NextMatch(search, record)) {
        FindClose(search);
        return INVALID_HANDLE_VALUE;
    }
    return search;
}

BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* record) {
    if (!handle || handle == INVALID_HANDLE_VALUE) return 0;
    Search* search = static_cast<Search*>(handle);
    return search->dir && NextMatch(search, record);
}

BOOL FindClose(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE) return 0;
    Search* search = static_cast<Search*>(handle);
    if (search->dir) closedir(search->dir);
    delete search;
    return 1;
}

namespace {

// rename(2) silently replaces a file or an empty directory, so the no-replace
// promise comes from renameat2 where the kernel has it.
int RenameNoReplace(const char* existing, const char* newName) {
#ifdef RENAME_NOREPLACE
    return renameat2(AT_FDCWD, existing, AT_FDCWD, newName, RENAME_NOREPLACE);
#else
    (void)existing;
    (void)newName;
    errno = ENOSYS;
    return -1;
#endif
}

bool NoReplaceUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

}  // namespace

BOOL MoveFileA(const char* existing, const char* newName) {
    if (RenameNoReplace(existing, newName) == 0) return 1;
    if (!NoReplaceUnsupported(errno)) return 0;
    // Some file systems (FUSE exFAT, FAT and NTFS drivers, NFS) cannot promise
    // no-replace. Check that the target is absent, then rename: an entry made
    // under newName between the two calls would still be replaced. That race
    // is small and no portable call closes it.
    struct stat info;
    if (lstat(newName, &info) == 0) {
        errno = EEXIST;
        return 0;
    }
    if (errno != ENOENT) return 0;
    return rename(existing, newName) == 0;
}

BOOL DeleteFileA(const char* path) {
    return unlink(path) == 0;
}

HWND GetActiveWindow() {
    return nullptr;
}

int MessageBoxA(HWND, const char* text, const char* caption, UINT style) {
    std::FILE* out = (style & MB_ICONEXCLAMATION) == MB_ICONEXCLAMATION ? stderr : stdout;
    std::fprintf(out, "%s\n", caption);
    bool lineOpen = false;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\r' && p[1] == '\n') continue;
        std::fputc(*p, out);
        lineOpen = *p != '\n';
    }
    if (lineOpen) std::fputc('\n', out);
    std::fflush(out);
    return 1;
}

void ExitProcess(UINT status) {
    std::fflush(stdout);
    _exit(static_cast<int>(status));
}

namespace {

constexpr unsigned char FoldLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

constexpr unsigned char FoldUpper(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

int _stricmp(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && FoldLower(*x) == FoldLower(*y)) ++x, ++y;
    return FoldLower(*x) - FoldLower(*y);
}

char* _strupr(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(FoldUpper(static_cast<unsigned char>(*p)));
    return text;
}

char* _strlwr(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(FoldLower(static_cast<unsigned char>(*p)));
    return text;
}

std::FILE* OpenListFile(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "w+");
    if (!file) close(fd);
    return file;
}

}  // namespace os
