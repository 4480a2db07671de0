// SPDX-License-Identifier: Apache-2.0
// Windows state folder, folder identity (with the volume's serial) and
// entry fingerprints, and the sync of a file.
#include "win32.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>

#include "../platform_shared.h"

namespace os {

// Opens the entry for no access at all, which is enough to query it. FILE_FLAG_BACKUP_SEMANTICS is
// what lets CreateFileA open a folder. When the entry opens but the query fails, identity is
// filled with zeros, so it means something only after true.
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

namespace {

// The state folder's path, with a separator at its end.
std::string StatePath;

std::string ErrorTextOf(::DWORD error) {
    char text[512];
    SaveErrorText(text, sizeof text, error);
    return text;
}

// What GetFileInformationByHandle tells of an entry, a link not followed.
bool InformationOf(const char* path, ::BY_HANDLE_FILE_INFORMATION* info) {
    ::HANDLE entry = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE) return false;
    // CloseHandle may change the last error, so the query's own is put back for the caller to
    // read.
    bool known = ::GetFileInformationByHandle(entry, info);
    ::DWORD error = ::GetLastError();
    ::CloseHandle(entry);
    ::SetLastError(error);
    return known;
}

}  // namespace

// FAT and exFAT give a file index that changes as the entry moves within
// its folder: there only the contents tell it. The file system's name is
// asked of a handle, not of the volume's root, which would read the device.
Fingerprints FolderFingerprints() {
    ::HANDLE folder = ::CreateFileA(".", 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A folder or file system that cannot be queried counts as Contents, which does not rely on
    // the file index.
    if (folder == INVALID_HANDLE_VALUE) return Fingerprints::Contents;
    wchar_t system[MAX_PATH + 1];
    bool known = ::GetVolumeInformationByHandleW(folder, nullptr, 0, nullptr, nullptr, nullptr, system,
                                                 sizeof system / sizeof system[0]);
    ::CloseHandle(folder);
    if (!known) return Fingerprints::Contents;
    std::wstring name = system;
    return name == L"FAT" || name == L"FAT32" || name == L"exFAT" ? Fingerprints::Contents : Fingerprints::Stable;
}

// Stable gives volume serial, file index and creation time, as "v1a2b3c4d.f000100000000002f.c0"
// for a folder, and ignores hashed. Otherwise a folder gives "d" and a file of 1234 bytes "s1234",
// to which AddContentsHash adds when hashed is true. Prints of different sorts are therefore not
// comparable.
bool EntryFingerprint(const char* name, Fingerprints sort, std::string* print, bool hashed) {
    ::BY_HANDLE_FILE_INFORMATION info;
    if (!InformationOf(name, &info)) return false;
    // The longest Stable print takes 49 characters and the terminator: 9 for the serial, 18 for
    // the index and 22 for a 20-digit time.
    char text[96];
    // With a file's index, its creation time, which a rename keeps: a file
    // made later under a reused index (as Wine's, an inode) is another. A
    // folder's is left out: Wine gives the time of its last change there.
    unsigned long long created = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY
                                     ? 0
                                     : static_cast<unsigned long long>(info.ftCreationTime.dwHighDateTime) << 32 |
                                           info.ftCreationTime.dwLowDateTime;
    if (sort != Fingerprints::Stable) {
        // The high half is widened before the shift, as a DWORD has only 32 bits: high 1 and low 5
        // give 4294967301.
        unsigned long long size = static_cast<unsigned long long>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            *print = "d";
            return true;
        }
        *print = "s" + std::to_string(size);
        // Without the hash, files of equal size get equal prints.
        return !hashed || AddContentsHash(name, size, print);
    }
    std::snprintf(text, sizeof text, "v%08lx.f%08lx%08lx.c%llu", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow),
                  created);
    *print = text;
    return true;
}

bool FolderIdentity(std::string* path, std::string* identity) {
    char here[NameCapacity];
    ::DWORD length = ::GetCurrentDirectoryA(sizeof here, here);
    // GetCurrentDirectoryA gives 0 on failure and, when the buffer is too small, the size it
    // needs; in neither case does here hold the path.
    if (length == 0 || length >= sizeof here) return false;
    *path = here;
    identity->clear();
    if (FolderFingerprints() == Fingerprints::Stable) return EntryFingerprint(".", Fingerprints::Stable, identity);
    // A card: its volume's serial and the folder's path within it.
    ::BY_HANDLE_FILE_INFORMATION info;
    char root[NameCapacity];
    // If either call fails, identity stays empty and the result is still true: the path alone is
    // known.
    if (InformationOf(".", &info) && ::GetVolumePathNameA(here, root, sizeof root)) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "v%08lx:", static_cast<unsigned long>(info.dwVolumeSerialNumber));
        // The root's last separator is kept and what precedes it dropped, so the drive letter does
        // not matter: "E:\roms\snes" with root "E:\" skips 2 characters, giving
        // "v1a2b3c4d:\roms\snes".
        std::size_t skip = std::string(root).size();
        *identity = serial + path->substr(skip > 0 && skip <= path->size() ? skip - 1 : 0);
    }
    return true;
}

// Accepts a single path component. A colon would introduce a drive or an NTFS stream. The explicit
// length 4 keeps the NUL in the set, where a plain literal would end before it.
bool IsEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// Text for display, not expanded; it must stay in step with the path OpenStateFolder builds.
const char* StateFolderDisplayName() {
    return "%LOCALAPPDATA%\\romlist";
}

// %LOCALAPPDATA%\romlist: the user's own state, kept on this machine. Its
// access is the profile's, which Windows keeps to the user.
StateFolder OpenStateFolder(bool create, std::string* where, std::string* problem) {
    const char* local = std::getenv("LOCALAPPDATA");
    *where = local && *local ? std::string(local) + "\\romlist" : std::string();
    if (where->empty()) {
        *problem = "%LOCALAPPDATA% is not set";
        return StateFolder::Refused;
    }
    // ERROR_ALREADY_EXISTS also comes back when a file or a link has the name, so the attributes
    // are still checked below. Only the last folder is created: a missing parent is refused.
    if (create && !::CreateDirectoryA(where->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        *problem = ErrorTextOf(::GetLastError());
        return StateFolder::Refused;
    }
    ::DWORD attributes = ::GetFileAttributesA(where->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        ::DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return StateFolder::Missing;
        *problem = ErrorTextOf(error);
        return StateFolder::Refused;
    }
    // The attributes are those of the link itself, and a link to a folder carries the directory
    // bit too, so the folder test below would let it through.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        *problem = "it is a symbolic link";
        return StateFolder::Refused;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *problem = "it is not a folder";
        return StateFolder::Refused;
    }
    // Set only here, so listing, opening and removing entries must wait for Opened: with an empty
    // StatePath they would act on the current folder.
    StatePath = *where + "\\";
    return StateFolder::Opened;
}

// Adds to names without clearing it, subfolders included. After false, names may hold part of the
// listing.
bool ListStateFolder(std::vector<std::string>* names) {
    ::WIN32_FIND_DATAA found;
    ::HANDLE search = ::FindFirstFileA((StatePath + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        std::string name = found.cFileName;
        if (name != "." && name != "..") names->push_back(name);
    } while (::FindNextFileA(search, &found));
    // Read before FindClose, which may change the last error; any other code means the listing
    // broke off early.
    bool read = ::GetLastError() == ERROR_NO_MORE_FILES;
    ::FindClose(search);
    return read;
}

// Create fails if the name exists; Read and Append fail if it does not. The caller owns the stream
// returned, and closing it closes the handle beneath.
std::FILE* OpenStateEntry(const char* name, StateOpen how, std::string* problem) {
    std::string path = StatePath + name;
    ::DWORD access = how == StateOpen::Read ? GENERIC_READ : FILE_APPEND_DATA | GENERIC_WRITE;
    ::HANDLE file =
        ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      how == StateOpen::Create ? CREATE_NEW : OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *problem = ErrorTextOf(::GetLastError());
        return nullptr;
    }
    ::BY_HANDLE_FILE_INFORMATION info;
    // The open handle is examined, not the path, so the answer concerns the very file that will be
    // used. FILE_FLAG_OPEN_REPARSE_POINT made a link open as itself, which lets its attribute show
    // here.
    if (!::GetFileInformationByHandle(file, &info) || ::GetFileType(file) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        *problem =
            info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? "it is a symbolic link" : "it is not a regular file";
        ::CloseHandle(file);
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file),
                             how == StateOpen::Read ? _O_RDONLY | _O_BINARY : _O_APPEND | _O_BINARY);
    // Until a descriptor exists the handle is closed directly; from then on the descriptor owns
    // it, and _close closes both.
    if (fd < 0) {
        *problem = "cannot open it";
        ::CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, how == StateOpen::Read ? "rb" : "ab");
    if (!stream) {
        *problem = "cannot open it";
        _close(fd);
    }
    // The position of a stream opened with "ab" may read as 0 until the first write; the seek
    // makes it the file's end at once.
    if (stream && how == StateOpen::Append) std::fseek(stream, 0, SEEK_END);
    return stream;
}

// An entry already gone counts as removed, so a repeated call succeeds.
bool RemoveStateEntry(const char* name) {
    return ::DeleteFileA((StatePath + name).c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Windows has no sync of a folder's entries: NTFS journals them itself.
bool SyncStateFolder() {
    return true;
}

// Buffered bytes go out first, or they could be written after the cut. A larger size extends the
// file with zeros. False may come after the size has already changed.
bool TruncateFile(std::FILE* file, long long size) {
    return std::fflush(file) == 0 && _chsize_s(_fileno(file), size) == 0 && _fseeki64(file, size, SEEK_SET) == 0;
}

// Windows' long has 32 bits, so plain fseek could not reach offsets past 2 GiB.
bool SeekFile(std::FILE* file, long long offset) {
    return _fseeki64(file, offset, SEEK_SET) == 0;
}

// A null result with notRegular false means the lookup or fopen failed.
std::FILE* OpenRegularFile(const char* path, bool* notRegular) {
    *notRegular = false;
    ::DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return nullptr;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        *notRegular = true;
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return std::fopen(path, "rb");
}

// FlushFileBuffers knows nothing of the stream's own buffer, so fflush must come first.
BOOL SyncFile(std::FILE* file) {
    return std::fflush(file) == 0 && ::FlushFileBuffers(reinterpret_cast<::HANDLE>(_get_osfhandle(_fileno(file))));
}

}  // namespace os
