// SPDX-License-Identifier: Apache-2.0
// POSIX form of the platform calls declared in platform.h: directory search
// over opendir/readdir, a rename that never replaces, message boxes as text
// or as desktop dialogs, and the list file's safe open.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace os {

namespace {

// glibc ignores setvbuf's size unless it is given the buffer too.
char ListFileBuffer[1 << 16];

// What a search handle points to. A literal pattern matches at most one
// entry, so it needs no open directory; nor does a replay.
struct Search {
    DIR* dir;
    bool everything;
    bool replaying;
    std::size_t replayAt;
    unsigned replayGeneration;
    char pattern[NameCapacity];
};

bool HasWildcard(const char* pattern) {
    return std::strpbrk(pattern, "*?") != nullptr;
}

// Names on POSIX systems are at most 255 bytes, so a cut here is only a
// guard.
void CopyName(FindRecord* record, const char* name) {
    std::size_t length = strnlen(name, sizeof record->cFileName - 1);
    std::memcpy(record->cFileName, name, length);
    record->cFileName[length] = '\0';
}

// readdir returns null both at the end and on an error; only errno tells
// them apart. A folder we cannot read is said so, not taken for empty.
void WarnUnreadable(const char* what) {
    std::fprintf(stderr, "romlist: %s: %s\n", what, std::strerror(errno));
}

// Reading a large folder costs more than all the rest of a run, and a run
// walks its folder twice. So the names of the last complete walk of a whole
// folder are kept, and a walk of the same folder replays them as long as
// this process has changed nothing there since. Changes made by others in
// between show no more than they would had they come a moment after a
// second reading. WalkFolder stays open so that its inode cannot be reused
// by another folder while the names are kept.
std::vector<char> WalkNames;  // NUL-terminated, in the order read
bool WalkComplete = false;
int WalkFolder = -1;
unsigned long WalkChanges = 0;
unsigned WalkGeneration = 0;
Search* WalkRecorder = nullptr;

// Counts the renames, deletions and creations this process has made.
unsigned long FolderChanges = 0;

bool SameFolderAsWalk() {
    struct stat kept, current;
    return WalkFolder >= 0 && fstat(WalkFolder, &kept) == 0 && stat(".", &current) == 0 &&
           kept.st_dev == current.st_dev && kept.st_ino == current.st_ino;
}

bool CanReplayWalk() {
    return WalkComplete && !WalkRecorder && WalkChanges == FolderChanges && SameFolderAsWalk();
}

void StartRecording(Search* search) {
    WalkNames.clear();
    WalkComplete = false;
    ++WalkGeneration;
    WalkChanges = FolderChanges;
    WalkRecorder = search;
}

void FinishRecording(Search* search) {
    WalkRecorder = nullptr;
    if (WalkFolder >= 0) close(WalkFolder);
    WalkFolder = fcntl(dirfd(search->dir), F_DUPFD_CLOEXEC, 0);
    WalkComplete = WalkFolder >= 0;
}

bool NextReplayed(Search* search, FindRecord* record) {
    if (search->replayGeneration != WalkGeneration || search->replayAt >= WalkNames.size()) return false;
    const char* name = WalkNames.data() + search->replayAt;
    search->replayAt += std::strlen(name) + 1;
    CopyName(record, name);
    return true;
}

bool NextMatch(Search* search, FindRecord* record) {
    if (search->replaying) return NextReplayed(search, record);
    errno = 0;
    while (dirent* entry = readdir(search->dir)) {
        if (search == WalkRecorder)
            WalkNames.insert(WalkNames.end(), entry->d_name, entry->d_name + std::strlen(entry->d_name) + 1);
        if (search->everything || fnmatch(search->pattern, entry->d_name, 0) == 0) {
            CopyName(record, entry->d_name);
            return true;
        }
        errno = 0;
    }
    if (errno != 0) {
        WarnUnreadable("cannot read the folder");
        if (search == WalkRecorder) WalkRecorder = nullptr;
    } else if (search == WalkRecorder) {
        FinishRecording(search);
    }
    return false;
}

}  // namespace

HANDLE FindFirstFileA(const char* pattern, FindRecord* record) {
    Search* search;
    if (!HasWildcard(pattern)) {
        struct stat info;
        if (lstat(pattern, &info) != 0) return NoSearch;
        const char* slash = std::strrchr(pattern, '/');
        CopyName(record, slash ? slash + 1 : pattern);
        return new Search{nullptr, false, false, 0, 0, {}};
    }
    bool everything = std::strcmp(pattern, "*.*") == 0;
    if (everything && CanReplayWalk()) {
        search = new Search{nullptr, true, true, 0, WalkGeneration, {}};
    } else {
        DIR* dir = opendir(".");
        if (!dir) {
            WarnUnreadable("cannot open the folder");
            return NoSearch;
        }
        search = new Search{dir, everything, false, 0, 0, {}};
        std::snprintf(search->pattern, sizeof search->pattern, "%s", pattern);
        if (everything) StartRecording(search);
    }
    if (!NextMatch(search, record)) {
        FindClose(search);
        return NoSearch;
    }
    return search;
}

BOOL FindNextFileA(HANDLE handle, FindRecord* record) {
    if (!handle || handle == NoSearch) return 0;
    Search* search = static_cast<Search*>(handle);
    return (search->dir || search->replaying) && NextMatch(search, record);
}

BOOL FindClose(HANDLE handle) {
    if (!handle || handle == NoSearch) return 0;
    Search* search = static_cast<Search*>(handle);
    if (search == WalkRecorder) WalkRecorder = nullptr;
    if (search->dir) closedir(search->dir);
    delete search;
    return 1;
}

namespace {

// rename(2) silently replaces a file or an empty directory, so the no-replace
// promise comes from renameat2 where the kernel has it.
int RenameNoReplace(const char* existing, const char* newName) {
    if (NoReplaceRenameFails) {
        errno = EINVAL;
        return -1;
    }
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

BOOL MoveNoReplace(const char* existing, const char* newName) {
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

}  // namespace

bool NoReplaceRenameFails = false;

BOOL MoveFileA(const char* existing, const char* newName) {
    BOOL moved = MoveNoReplace(existing, newName);
    if (moved) ++FolderChanges;
    return moved;
}

BOOL DeleteFileA(const char* path) {
    if (unlink(path) != 0) return 0;
    ++FolderChanges;
    return 1;
}

DWORD GetFileAttributesA(const char* path) {
    struct stat info;
    if (lstat(path, &info) != 0) return NoAttributes;
    return S_ISDIR(info.st_mode) ? AttributeDirectory : AttributeNormal;
}

BOOL SetCurrentDirectoryA(const char* path) {
    return chdir(path) == 0;
}

const char* LastErrorText() {
    return std::strerror(errno);
}

HWND GetActiveWindow() {
    return nullptr;
}

namespace {

bool IsExclamation(UINT style) {
    return (style & BoxExclamation) == BoxExclamation;
}

// The box's text with each CR LF as a plain line end.
std::string LinesOf(const char* text) {
    std::string lines;
    for (const char* p = text; *p; ++p)
        if (!(p[0] == '\r' && p[1] == '\n')) lines += *p;
    return lines;
}

void ShowAsText(const char* text, const char* caption, UINT style) {
    std::FILE* out = IsExclamation(style) ? stderr : stdout;
    std::string lines = LinesOf(text);
    if (lines.empty() || lines.back() != '\n') lines += '\n';
    std::fprintf(out, "%s\n%s", caption, lines.c_str());
    std::fflush(out);
}

bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

// The full path of program in $PATH, or "" when it is not there. Only
// absolute folders count: the current folder is the user's ROM folder, and a
// file planted there must never run as the dialog program.
std::string FindOnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = std::min(folders.find(':', start), folders.size());
        std::string candidate = folders.substr(start, end - start) + "/" + program;
        struct stat info;
        if (candidate[0] == '/' && stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// Someone started from a file manager has no terminal to read text in. When
// neither output is a terminal and a graphical session is there, the box is
// a dialog of the desktop's own dialog program: kdialog under KDE, else
// zenity. Returns false when there is no such program, or it did not show
// the box (it could not start, or exited other than 0, as when it cannot
// reach the display, or the user closed it some other way); the box is then
// also text, so that it lands in whatever log the session keeps.
bool ShowAsDialog(const char* text, const char* caption, UINT style) {
    if (isatty(STDOUT_FILENO) || isatty(STDERR_FILENO)) return false;
    if (!IsSet("WAYLAND_DISPLAY") && !IsSet("DISPLAY")) return false;
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string lines = LinesOf(text);
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();  // a dialog needs no last line end
    std::vector<std::string> arguments;
    std::string program;
    if (desktop && std::strstr(desktop, "KDE") && !(program = FindOnPath("kdialog")).empty()) {
        arguments = {"kdialog", "--title", caption, IsExclamation(style) ? "--sorry" : "--msgbox", lines};
    } else if (!(program = FindOnPath("zenity")).empty()) {
        arguments = {"zenity", IsExclamation(style) ? "--warning" : "--info", std::string("--title=") + caption,
                     "--no-markup", "--text=" + lines};
    } else {
        return false;
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    // The box returns once it is dismissed, so the run waits for the dialog.
    int status;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int MessageBoxA(HWND, const char* text, const char* caption, UINT style) {
    if (!ShowAsDialog(text, caption, style)) ShowAsText(text, caption, style);
    return 1;
}

void ReportError(const char* text) {
    std::fputs(text, stderr);
}

void ExitProcess(UINT status) {
    std::fflush(stdout);
    _exit(static_cast<int>(status));
}

std::FILE* OpenListFile(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    ++FolderChanges;
    std::FILE* file = fdopen(fd, "w+");
    if (!file) {
        close(fd);
        return nullptr;
    }
    // A list runs to megabytes in a large folder; stdio's default of one
    // block per write call would make hundreds of system calls.
    std::setvbuf(file, ListFileBuffer, _IOFBF, sizeof ListFileBuffer);
    return file;
}

}  // namespace os
