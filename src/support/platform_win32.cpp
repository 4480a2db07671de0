// SPDX-License-Identifier: Apache-2.0
// Windows form of the platform calls declared in platform.h: the directory
// search, the rename that never replaces, the boxes as MessageBoxA boxes,
// the parent's console, and the list file's safe open.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>

// platform.h keeps its own names for the Windows constants, so that it
// compiles beside <windows.h>; they must mean what Windows means.
static_assert(os::AttributeDirectory == FILE_ATTRIBUTE_DIRECTORY);
static_assert(os::AttributeNormal == FILE_ATTRIBUTE_NORMAL);
static_assert(os::NoAttributes == INVALID_FILE_ATTRIBUTES);
static_assert(os::BoxOk == MB_OK);
static_assert(os::BoxExclamation == MB_ICONEXCLAMATION);

namespace os {

namespace {

// ---- The console ----------------------------------------------------------

// A GUI program gets no console of its own. Started from one (cmd,
// PowerShell), it joins its parent's, so that help, version, dry runs and
// usage errors reach the person who typed the command; started from
// Explorer there is none, and the boxes are all it has. A stream the parent
// redirected to a file or a pipe is kept: only a stream that leads nowhere
// is pointed at the console.
bool LeadsNowhere(::DWORD which) {
    ::HANDLE stream = ::GetStdHandle(which);
    return !stream || stream == INVALID_HANDLE_VALUE || ::GetFileType(stream) == FILE_TYPE_UNKNOWN;
}

bool JoinParentConsole() {
    if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (LeadsNowhere(STD_OUTPUT_HANDLE)) std::freopen("CONOUT$", "w", stdout);
        if (LeadsNowhere(STD_ERROR_HANDLE)) std::freopen("CONOUT$", "w", stderr);
        return true;
    }
    // Already in a console: a console program's own, or the one Wine gives a
    // GUI program started from a terminal.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
}

// Before main: the help text is printed before any platform call is made.
const bool StartedFromConsole = JoinParentConsole();

// ---- Names ----------------------------------------------------------------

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

// A name is at most 255 UTF-16 units, three bytes each in UTF-8; a record
// of platform.h's capacity may still be shorter, so a cut here is a guard.
void CopyName(FindRecord* record, const std::string& name) {
    std::size_t length = std::min(name.size(), sizeof record->cFileName - 1);
    std::memcpy(record->cFileName, name.data(), length);
    record->cFileName[length] = '\0';
}

// fnmatch without flags: '*' and '?' match any bytes, '/' and a leading dot
// included; "[...]" a set, "[!...]" or "[^...]" its complement; a backslash
// is an ordinary character, as in every Windows name.
const char* SetEnd(const char* set) {
    const char* p = set + 1;
    if (*p == '!' || *p == '^') ++p;
    if (*p == ']') ++p;
    while (*p && *p != ']') ++p;
    return *p ? p : nullptr;
}

bool InSet(const char* set, const char* end, unsigned char c) {
    const char* p = set + 1;
    bool negated = *p == '!' || *p == '^';
    if (negated) ++p;
    bool found = false;
    for (const char* first = p; p < end; ++p) {
        unsigned char low = static_cast<unsigned char>(*p);
        if (p + 2 < end && p[1] == '-' && (p != first || low != ']')) {
            unsigned char high = static_cast<unsigned char>(p[2]);
            found = found || (low <= c && c <= high);
            p += 2;
        } else {
            found = found || low == c;
        }
    }
    return found != negated;
}

bool Matches(const char* pattern, const char* name) {
    for (; *pattern; ++pattern, ++name) {
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            if (!*pattern) return true;
            for (; *name; ++name)
                if (Matches(pattern, name)) return true;
            return false;
        }
        if (!*name) return false;
        if (*pattern == '[') {
            if (const char* end = SetEnd(pattern)) {
                if (!InSet(pattern, end, static_cast<unsigned char>(*name))) return false;
                pattern = end;
                continue;
            }
        }
        if (*pattern != '?' && *pattern != *name) return false;
    }
    return *name == '\0';
}

bool HasWildcard(const char* pattern) {
    return std::strpbrk(pattern, "*?") != nullptr;
}

// ---- The search -----------------------------------------------------------

// What a search handle points to. A literal pattern matches at most one
// entry and needs no Windows search; every other pattern walks the whole
// folder ("*" is the one pattern Windows and fnmatch read alike) and filters
// it here, as Windows' own matching also tries the 8.3 short names and
// ignores case.
struct Search {
    ::HANDLE find;
    bool everything;
    std::string pattern;
};

// The text of the first failure to open or read the folder in a "*.*"
// search, for SearchFailed.
char SearchFailure[512];

void SaveErrorText(char* out, std::size_t size, ::DWORD error);

// A folder that cannot be read is a failure of the walk, never taken for an
// empty folder: the run says so, once.
void WarnUnreadable(Search* search, const char*, ::DWORD error) {
    char reason[512];
    SaveErrorText(reason, sizeof reason, error);
    if (search->everything && !SearchFailure[0]) std::snprintf(SearchFailure, sizeof SearchFailure, "%s", reason);
    ::SetLastError(error);
}

// Fills record with the next entry the search's pattern matches from data
// onwards, reading further entries as needed.
bool NextMatch(Search* search, ::WIN32_FIND_DATAW* data, FindRecord* record) {
    for (;;) {
        std::string name = AnsiOf(data->cFileName);
        if (search->everything || Matches(search->pattern.c_str(), name.c_str())) {
            CopyName(record, name);
            return true;
        }
        if (!::FindNextFileW(search->find, data)) break;
    }
    ::DWORD error = ::GetLastError();
    if (error != ERROR_NO_MORE_FILES) WarnUnreadable(search, "cannot read the folder", error);
    return false;
}

}  // namespace

// The replay of an unchanged folder's walk is a POSIX speed measure; here
// every "*.*" search reads the folder, which only makes it see more.
HANDLE FindFirstFileA(const char* pattern, FindRecord* record) {
    if (!HasWildcard(pattern)) {
        if (::GetFileAttributesA(pattern) == INVALID_FILE_ATTRIBUTES) return NoSearch;
        const char* name = pattern;
        for (const char* p = pattern; *p; ++p)
            if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
        CopyName(record, name);
        return new Search{INVALID_HANDLE_VALUE, false, std::string()};
    }
    Search* search = new Search{INVALID_HANDLE_VALUE, std::strcmp(pattern, "*.*") == 0, pattern};
    ::WIN32_FIND_DATAW data;
    // The basic level leaves out the 8.3 names, which nothing here reads.
    search->find = ::FindFirstFileExW(L"*", FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
    if (search->find == INVALID_HANDLE_VALUE) {
        ::DWORD error = ::GetLastError();
        // A drive's root has no '.' and '..'; empty, it has nothing at all.
        if (error != ERROR_FILE_NOT_FOUND) WarnUnreadable(search, "cannot open the folder", error);
        delete search;
        ::SetLastError(error);
        return NoSearch;
    }
    if (!NextMatch(search, &data, record)) {
        ::DWORD error = ::GetLastError();
        FindClose(search);
        ::SetLastError(error);
        return NoSearch;
    }
    return search;
}

BOOL FindNextFileA(HANDLE handle, FindRecord* record) {
    if (!handle || handle == NoSearch) return 0;
    Search* search = static_cast<Search*>(handle);
    if (search->find == INVALID_HANDLE_VALUE) return 0;
    ::WIN32_FIND_DATAW data;
    if (!::FindNextFileW(search->find, &data)) {
        ::DWORD error = ::GetLastError();
        if (error != ERROR_NO_MORE_FILES) WarnUnreadable(search, "cannot read the folder", error);
        return 0;
    }
    return NextMatch(search, &data, record);
}

BOOL FindClose(HANDLE handle) {
    if (!handle || handle == NoSearch) return 0;
    Search* search = static_cast<Search*>(handle);
    if (search->find != INVALID_HANDLE_VALUE) ::FindClose(search->find);
    delete search;
    return 1;
}

// Windows' own rename never replaces a file or a folder.
bool NoReplaceRenameFails = false;

BOOL MoveFileA(const char* existing, const char* newName) {
    return ::MoveFileA(existing, newName) ? 1 : 0;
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

BOOL SetCurrentDirectoryA(const char* path) {
    return ::SetCurrentDirectoryA(path) ? 1 : 0;
}

namespace {

// The system's message for error, without the full stop and line end that
// Windows ends it with, so that it reads inside a sentence as strerror does.
void SaveErrorText(char* out, std::size_t size, ::DWORD error) {
    ::DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, out,
                                      static_cast<::DWORD>(size), nullptr);
    while (length > 0 && std::strchr(" .\r\n", out[length - 1])) --length;
    if (length == 0)
        std::snprintf(out, size, "error %lu", error);
    else
        out[length] = '\0';
}

char ErrorText[512];

}  // namespace

const char* LastErrorText() {
    ::DWORD error = ::GetLastError();
    SaveErrorText(ErrorText, sizeof ErrorText, error);
    ::SetLastError(error);
    return ErrorText;
}

HWND GetActiveWindow() {
    return ::GetActiveWindow();
}

namespace {

// The box as text, as on a terminal: the caption on a line of its own, then
// the text, each CR LF a line end (text mode writes it back as CR LF).
void ShowAsText(const char* text, const char* caption, UINT style) {
    std::FILE* out = (style & BoxExclamation) == BoxExclamation ? stderr : stdout;
    std::string lines;
    for (const char* p = text; *p; ++p)
        if (!(p[0] == '\r' && p[1] == '\n')) lines += *p;
    if (lines.empty() || lines.back() != '\n') lines += '\n';
    std::fprintf(out, "%s\n%s", caption, lines.c_str());
    std::fflush(out);
}

}  // namespace

// A box that cannot be shown (no desktop to show it on, as for a service,
// or Wine without a display) is given as text instead, so that it still
// lands wherever the output goes.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT style) {
    if (::MessageBoxA(static_cast<::HWND>(owner), text, caption, style) <= 0) ShowAsText(text, caption, style);
    return 1;
}

void ExitProcess(UINT status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::ExitProcess(status);
}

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

}  // namespace

// ---- Folder identity, locking, boxes and the list file ---------------------

// The system's text of the first failure to open or read a folder in a
// "*.*" search, or null when every such search read its folder in full.
const char* SearchFailed() {
    return SearchFailure[0] ? SearchFailure : nullptr;
}

namespace {

struct Identity {
    ::DWORD volume, high, low;
};

// The file system's identity of the entry path names, itself and not where
// a link leads; false when it names nothing.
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

}  // namespace

// True when the current folder finds the existing entry name under another
// letter case: name with every ASCII letter's case turned over leads to the
// same entry. NTFS and FAT folders do, unless a folder was made
// case-sensitive (fsutil file setCaseSensitiveInfo); a name without letters
// cannot tell, and gives false.
bool FolderIgnoresCase(const char* name) {
    std::string other(name);
    for (char& c : other) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    Identity asNamed, asOther;
    return other != name && IdentityOf(name, &asNamed) && IdentityOf(other.c_str(), &asOther) &&
           asNamed.volume == asOther.volume && asNamed.high == asOther.high && asNamed.low == asOther.low;
}

namespace {

// The new list is written beside the old one under this name, then moved
// over it. Not hidden: the move would carry the attribute over to the list.
std::string NewListNameOf(const char* path) {
    std::string folder(path), name(path);
    std::size_t cut = folder.find_last_of("\\/:");
    if (cut == std::string::npos) {
        folder.clear();
    } else {
        name = folder.substr(cut + 1);
        folder.resize(cut + 1);
    }
    return folder + "." + name + ".romlist-new";
}

// The folder's lock, held until the process ends; Windows then releases it
// as abandoned, which the next run takes as free.
::HANDLE FolderLock = nullptr;

}  // namespace

// Serialises romlist runs in the current folder: waits until no other run
// holds the folder, then holds it until this process ends. Windows locks no
// byte ranges of a folder, and a folder opened without sharing would refuse
// this run's own renames, so the lock is a named mutex, named by the
// folder's volume and file index. It serialises the runs of one machine,
// shared and exclusive alike: two dry runs wait for each other too. Where
// there is no such identity or mutex, the run goes on unlocked. An
// exclusive lock then removes the new list a run that died left behind.
void LockFolder(bool exclusive) {
    Identity folder;
    if (!FolderLock && IdentityOf(".", &folder)) {
        char name[80];
        for (const char* scope : {"Global", "Local"}) {
            std::snprintf(name, sizeof name, "%s\\romlist-folder-%08lx-%08lx%08lx", scope, folder.volume, folder.high,
                          folder.low);
            if ((FolderLock = ::CreateMutexA(nullptr, FALSE, name))) break;
        }
        if (FolderLock) {
            ::DWORD waited = ::WaitForSingleObject(FolderLock, INFINITE);
            if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
                ::CloseHandle(FolderLock);
                FolderLock = nullptr;
            }
        }
    }
    if (exclusive) ::DeleteFileA(NewListNameOf("Roms.lst").c_str());
}

// True unless romlist was started from a console: then the boxes, though
// real boxes too, have a console beside them that shows any text.
bool BoxesAreDialogs() {
    return !StartedFromConsole;
}

// Writes text to standard error exactly as given; without a console, also
// shows it in an error box, as nobody would read standard error.
void ReportError(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    if (StartedFromConsole) return;
    std::string shown(text);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    ::MessageBoxA(::GetActiveWindow(), shown.c_str(), "romlist", MB_OK | MB_ICONERROR);
}

namespace {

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

// ---- The journal's calls --------------------------------------------------

void PrepareProcess() {
    // A GUI program starts with no standard handles; the C run-time then
    // fails writes to them, as to a closed stream, and no file the run
    // opens can take their place. Windows has no file-size signal.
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
    *fingerprint = size * 0x9E3779B97F4A7C15ull ^ written;
    return true;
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

// ---- Memory straight from the system ---------------------------------------

void* MapPages(std::size_t size) {
    return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapPages(void* pages, std::size_t) {
    if (pages) ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace os
