// SPDX-License-Identifier: Apache-2.0
// Windows list file: a new file moved over the list; and the reading of a
// whole file.
#include "win32.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include <fcntl.h>
#include <io.h>

#include "../platform_shared.h"

namespace os {

namespace {

// The list can run to megabytes; the C run-time's default buffer would make
// thousands of WriteFile calls.
char ListFileBuffer[1 << 16];

// Opens path for reading and writing, empty, creating it when it is absent.
// An existing entry is opened as itself, never through a link planted under
// its name, and refused when it is a link, a folder or read-only. (Windows
// itself refuses to open a read-only file for writing; the attribute is
// checked too for file systems that do not enforce it, such as Wine's when
// it runs as root.) Another entry made under the name between the two opens
// is taken on a second round.
::HANDLE CreateOrTruncate(const char* path) {
    for (int round = 0; round < 2; ++round) {
        ::HANDLE file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) return file;
        file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_NOT_FOUND) continue;
            return file;
        }
        ::BY_HANDLE_FILE_INFORMATION info;
        if (!::GetFileInformationByHandle(file, &info) ||
            (info.dwFileAttributes &
             (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
            ::CloseHandle(file);
            ::SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (!::SetEndOfFile(file)) {
            ::DWORD error = ::GetLastError();
            ::CloseHandle(file);
            ::SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        return file;
    }
    return INVALID_HANDLE_VALUE;
}

// A C stream over file, in binary mode: the list's lines end in a bare LF.
std::FILE* StreamOf(::HANDLE file) {
    int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_BINARY);
    if (descriptor < 0) {
        ::CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, "w+b");
    if (!stream) {
        _close(descriptor);
        return nullptr;
    }
    std::setvbuf(stream, ListFileBuffer, _IOFBF, sizeof ListFileBuffer);
    return stream;
}

// The list being written: where it goes, and the new file it is written to.
std::string ListPath;
std::string NewListPath;

// A move over path can take place: path is absent, or a file that is not
// read-only. MoveFileEx replaces neither a folder nor a read-only file.
bool CanReplace(const char* path) {
    ::DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::SetLastError(ERROR_ACCESS_DENIED);  // as Windows answers an open of a folder
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

}  // namespace

// Opens a new file beside path, ".Roms.lst.romlist-new" for "Roms.lst", in
// binary mode, for CloseListFile to move over path. Refused when path is a
// folder or a read-only file (neither can be replaced) or the folder takes
// no new file; OutOfMemory when an allocation fails. Windows needs no
// in-place rewrite: a folder that takes no new file takes no rename either.
ListOpen OpenListFile(const char* path, std::FILE** file) {
    *file = nullptr;
    try {
        ListPath = path;
        NewListPath = NewListNameOf(path);
    } catch (const std::bad_alloc&) {
        return ListOpen::OutOfMemory;
    }
    if (!CanReplace(path)) return ListOpen::Refused;
    ::HANDLE handle = CreateOrTruncate(NewListPath.c_str());
    if (handle == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_NOT_ENOUGH_MEMORY || ::GetLastError() == ERROR_OUTOFMEMORY
                   ? ListOpen::OutOfMemory
                   : ListOpen::Refused;
    errno = 0;
    *file = StreamOf(handle);
    if (*file) return ListOpen::Opened;
    bool outOfMemory = errno == ENOMEM;
    ::DeleteFileA(NewListPath.c_str());
    return outOfMemory ? ListOpen::OutOfMemory : ListOpen::Refused;
}

// With keep: flushes the new list to the disk and moves it over the path
// OpenListFile was given, in one step that leaves either the old list or the
// new one. Without keep, or when a step fails: removes the new file. Returns
// nonzero when path holds exactly what was written.
BOOL CloseListFile(std::FILE* file, bool keep) {
    bool kept = keep && std::fflush(file) == 0 && !std::ferror(file) &&
                ::FlushFileBuffers(reinterpret_cast<::HANDLE>(_get_osfhandle(_fileno(file))));
    if (std::fclose(file) != 0) kept = false;
    if (kept)
        kept = ::MoveFileExA(NewListPath.c_str(), ListPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!kept) {
        ::DWORD error = ::GetLastError();
        ::DeleteFileA(NewListPath.c_str());
        ::SetLastError(error);
    }
    return kept ? 1 : 0;
}

// What a dry run foresees: false when OpenListFile would refuse. The folder
// is tried with the new file's own name, made to vanish when closed, so
// nothing is left; a new file left by an earlier run is only opened.
bool CanWriteListFile(const char* path) {
    if (!CanReplace(path)) return false;
    std::string probe = NewListNameOf(path);
    ::HANDLE file = ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE && (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS))
        file = ::CreateFileA(probe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    ::BY_HANDLE_FILE_INFORMATION info;
    bool plain = ::GetFileInformationByHandle(file, &info) &&
                 !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
    ::CloseHandle(file);
    if (!plain) ::SetLastError(ERROR_ACCESS_DENIED);
    return plain;
}

bool ReadWholeFile(const char* path, std::string* contents) {
    ::DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    contents->clear();
    char chunk[1 << 16];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) contents->append(chunk, got);
    bool read = !std::ferror(file);
    std::fclose(file);
    return read;
}

}  // namespace os
