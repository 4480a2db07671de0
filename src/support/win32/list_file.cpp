// SPDX-License-Identifier: Apache-2.0
// Windows list file: a new file moved over the list, or where the disk has
// no room for it or another program holds the list open, an in-place
// rewrite; the old list read for comparing; and the reading of a whole file.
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

// The list being written: where it goes, and the new file it is written to;
// or, rewritten in place, its previous contents from byte ListKept on (the
// bytes before are the new list's too), kept to be put back.
std::string ListPath;
std::string NewListPath;
bool ListInPlace = false;
std::uint64_t ListKept = 0;
std::string PreviousList;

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

bool IsFolder(const std::string& path) {
    ::DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// No room for a second list beside the first: the in-place rewrite needs
// none beyond what the new list has over the old.
// (1295 is ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack.)
bool NoRoom(::DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == 1295;
}

bool OutOfMemory(::DWORD error) {
    return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY;
}

bool MoveTo(::HANDLE file, std::uint64_t offset) {
    ::LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
}

bool WriteAll(::HANDLE file, const char* bytes, std::size_t size) {
    while (size > 0) {
        ::DWORD chunk = static_cast<::DWORD>(size < (1u << 30) ? size : (1u << 30)), put = 0;
        if (!::WriteFile(file, bytes, chunk, &put, nullptr) || put == 0) return false;
        bytes += put;
        size -= put;
    }
    return true;
}

// Copies the first size bytes of path to file, at its pointer.
bool CopyStart(const char* path, ::HANDLE file, std::uint64_t size) {
    ::HANDLE from = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (from == INVALID_HANDLE_VALUE) return false;
    bool copied = true;
    while (copied && size > 0) {
        ::DWORD got = 0, want = static_cast<::DWORD>(size < sizeof ListFileBuffer ? size : sizeof ListFileBuffer);
        copied =
            ::ReadFile(from, ListFileBuffer, want, &got, nullptr) && got > 0 && WriteAll(file, ListFileBuffer, got);
        size -= got;
    }
    ::DWORD error = ::GetLastError();
    ::CloseHandle(from);
    ::SetLastError(error);
    return copied;
}

// The new list beside path under the first of its names that no folder
// holds, beginning with path's first kept bytes; INVALID_HANDLE_VALUE, with
// nothing left behind, when it cannot be made.
::HANDLE MakeNewList(const char* path, std::uint64_t kept) {
    ::HANDLE file = INVALID_HANDLE_VALUE;
    for (int name = 0; name < 2 && file == INVALID_HANDLE_VALUE; ++name) {
        NewListPath = name == 0 ? NewListNameOf(path) : SecondNewListNameOf(path);
        file = CreateOrTruncate(NewListPath.c_str());
        if (file == INVALID_HANDLE_VALUE && !IsFolder(NewListPath)) return file;
    }
    if (file == INVALID_HANDLE_VALUE) {
        ::SetLastError(ERROR_ALREADY_EXISTS);
        return file;
    }
    if (kept > 0 && !CopyStart(path, file, kept)) {
        ::DWORD error = ::GetLastError();
        ::CloseHandle(file);
        ::DeleteFileA(NewListPath.c_str());
        ::SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// Opens path for an in-place rewrite: a regular file with one link only,
// never through a link, sharing reading and writing with whoever holds it
// open; then keeps what it holds from byte kept on and cuts it there.
::HANDLE OpenInPlace(const char* path, std::uint64_t kept) {
    ::HANDLE file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    ::BY_HANDLE_FILE_INFORMATION info;
    bool fit =
        ::GetFileInformationByHandle(file, &info) && info.nNumberOfLinks == 1 &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
    if (!fit) ::SetLastError(ERROR_ACCESS_DENIED);
    if (fit && MoveTo(file, kept)) {
        PreviousList.clear();
        ::DWORD got = 0;
        while ((fit = ::ReadFile(file, ListFileBuffer, sizeof ListFileBuffer, &got, nullptr)) && got > 0)
            PreviousList.append(ListFileBuffer, got);
        fit = fit && MoveTo(file, kept) && ::SetEndOfFile(file);
    } else {
        fit = false;
    }
    if (fit) return file;
    ::DWORD error = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

// A new file beside path, ".Roms.lst.romlist-new" for "Roms.lst" (or
// ".Roms.lst.romlist-new-2" when a folder holds that name), in binary mode,
// for CloseListFile to move over path. Refused when path is a folder or a
// read-only file (neither can be replaced) or the folder takes no new file;
// OutOfMemory when an allocation fails. Where the disk has no room for the
// new file, where folders hold both names, and with inPlace, path is
// rewritten in place instead.
ListOpen OpenListFile(const char* path, std::uint64_t kept, bool inPlace, std::FILE** file) {
    *file = nullptr;
    try {
        ListPath = path;
        NewListPath = NewListNameOf(path);
        PreviousList.clear();
    } catch (const std::bad_alloc&) {
        return ListOpen::OutOfMemory;
    }
    if (!CanReplace(path)) return ListOpen::Refused;
    ListKept = kept;
    ::HANDLE handle = INVALID_HANDLE_VALUE;
    if (!inPlace) {
        handle = MakeNewList(path, kept);
        ::DWORD error = ::GetLastError();
        if (handle == INVALID_HANDLE_VALUE && !NoRoom(error) && error != ERROR_ALREADY_EXISTS)
            return OutOfMemory(error) ? ListOpen::OutOfMemory : ListOpen::Refused;
    }
    ListInPlace = handle == INVALID_HANDLE_VALUE;
    if (ListInPlace) {
        try {
            handle = OpenInPlace(path, kept);
        } catch (const std::bad_alloc&) {
            return ListOpen::OutOfMemory;
        }
        if (handle == INVALID_HANDLE_VALUE)
            return OutOfMemory(::GetLastError()) ? ListOpen::OutOfMemory : ListOpen::Refused;
    }
    errno = 0;
    *file = StreamOf(handle);
    if (*file) return ListOpen::Opened;
    bool outOfMemory = errno == ENOMEM;
    if (!ListInPlace) ::DeleteFileA(NewListPath.c_str());
    return outOfMemory ? ListOpen::OutOfMemory : ListOpen::Refused;
}

// With keep: flushes the list to the disk and, for a new file, moves it over
// the path OpenListFile was given, in one step that leaves either the old
// list or the new one. Without keep, or when a step fails: removes the new
// file, or puts back what an in-place rewrite replaced.
ListClose CloseListFile(std::FILE* file, bool keep) {
    // A write the caller saw fail set errno, which the C run-time maps from
    // the system's error.
    bool noRoom = !keep && errno == ENOSPC;
    ::HANDLE handle = reinterpret_cast<::HANDLE>(_get_osfhandle(_fileno(file)));
    bool flushed = keep && std::fflush(file) == 0 && !std::ferror(file);
    if (keep && !flushed) noRoom = errno == ENOSPC;
    bool whole = flushed && ::FlushFileBuffers(handle);
    if (flushed && !whole) noRoom = NoRoom(::GetLastError());
    if (ListInPlace) {
        // The C run-time has no way to drop what it still buffers, which
        // closing writes out: the previous contents go back after the close,
        // through a handle of their own.
        ::HANDLE restore = nullptr;
        if (!whole)
            ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &restore, 0, FALSE,
                              DUPLICATE_SAME_ACCESS);
        if (std::fclose(file) != 0) whole = false;
        if (!whole && restore) {
            // Failing to put the old list back, leave nothing that looks
            // like a whole list.
            if (!MoveTo(restore, ListKept) || !::SetEndOfFile(restore) ||
                !WriteAll(restore, PreviousList.data(), PreviousList.size()) || !::FlushFileBuffers(restore)) {
                MoveTo(restore, 0);
                ::SetEndOfFile(restore);
            }
            ::CloseHandle(restore);
        }
        PreviousList.clear();
        PreviousList.shrink_to_fit();
        return whole ? ListClose::Placed : ListClose::Failed;
    }
    if (std::fclose(file) != 0) whole = false;
    bool held = false;
    if (whole) {
        if (::MoveFileExA(NewListPath.c_str(), ListPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return ListClose::Placed;
        // Another program holds the list open without letting it be
        // deleted; it may still let it be written.
        ::DWORD error = ::GetLastError();
        held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
    }
    ::DWORD error = ::GetLastError();
    ::DeleteFileA(NewListPath.c_str());
    ::SetLastError(error);
    return held || noRoom ? ListClose::InPlaceNeeded : ListClose::Failed;
}

std::FILE* OpenOldListFile(const char* path) {
    ::HANDLE handle = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    ::BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info) || info.nNumberOfLinks != 1 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        ::CloseHandle(handle);
        return nullptr;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY | _O_RDONLY);
    if (descriptor < 0) {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(descriptor, "rb");
    if (!file) _close(descriptor);
    return file;
}

void RemoveLeftoverListFile(const char* path) {
    ::DeleteFileA(NewListNameOf(path).c_str());
    ::DeleteFileA(SecondNewListNameOf(path).c_str());
}

std::string LeftoverListFile(const char* path) {
    for (const std::string& name : {NewListNameOf(path), SecondNewListNameOf(path)}) {
        ::DWORD attributes = ::GetFileAttributesA(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return name;
    }
    return "";
}

// What a dry run foresees: false when OpenListFile would refuse. The folder
// is tried with the new file's own name, made to vanish when closed, so
// nothing is left; a new file left by an earlier run is only opened.
bool CanWriteListFile(const char* path) {
    if (!CanReplace(path)) return false;
    std::string probe = NewListNameOf(path);
    if (IsFolder(probe)) probe = SecondNewListNameOf(path);  // as OpenListFile passes it by
    ::HANDLE file = ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE &&
        (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS))
        file = ::CreateFileA(probe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
