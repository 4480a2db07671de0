// SPDX-License-Identifier: Apache-2.0
// POSIX form of the platform calls declared in platform.h: directory search
// over opendir/readdir, a rename that never replaces, message boxes as text
// or as desktop dialogs, and the list file's safe open.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace os {

namespace {

// glibc ignores setvbuf's size unless it is given the buffer too.
char ListFileBuffer[1 << 16];

// The names of a walk, kept for its replay in blocks straight from the
// system, so that the replay can give each block back as soon as it has
// passed it: a run's peak is its collection walk, with the catalogue
// growing while the replayed names shrink. A block's names, NUL-terminated
// and back to back, take its first used bytes after the header.
struct NameBlock {
    NameBlock* next;
    std::size_t used;
};
constexpr std::size_t NameRoom = PageBlockSize - sizeof(NameBlock);
static_assert(NameCapacity <= NameRoom, "any name fits one block");

char* NamesOf(NameBlock* block) {
    return reinterpret_cast<char*>(block + 1);
}

void FreeBlocks(NameBlock* first) {
    while (first) {
        NameBlock* next = first->next;
        UnmapPages(first, PageBlockSize);
        first = next;
    }
}

// What a search handle points to. A literal pattern matches at most one
// entry, so it needs no open directory; nor does a replay, which owns the
// names it has yet to give.
struct Search {
    DIR* dir;
    bool everything;
    bool replaying;
    bool failed;
    NameBlock* replay;
    std::size_t replayAt;  // in the first block of replay
    char pattern[NameCapacity];
};

bool HasWildcard(const char* pattern) {
    return std::strpbrk(pattern, "*?") != nullptr;
}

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

// Reading a large folder costs more than all the rest of a run, and a run
// walks its folder twice. So the names of the last complete walk of a whole
// folder are kept, and the next walk of the same folder replays them as long
// as this process has changed nothing there since. Changes made by others in
// between show no more than they would had they come a moment after a
// second reading. WalkFolder stays open so that its inode cannot be reused
// by another folder while the names are kept.
NameBlock* Recorded = nullptr;  // the walk being read, in the order read
NameBlock* RecordedLast = nullptr;
NameBlock* KeptWalk = nullptr;  // the last complete walk, until replayed
int WalkFolder = -1;
unsigned long WalkChanges = 0;
Search* WalkRecorder = nullptr;

// Counts the renames, deletions and creations this process has made.
unsigned long FolderChanges = 0;

bool SameFolderAsWalk() {
    struct stat kept, current;
    return WalkFolder >= 0 && fstat(WalkFolder, &kept) == 0 && stat(".", &current) == 0 &&
           kept.st_dev == current.st_dev && kept.st_ino == current.st_ino;
}

bool CanReplayWalk() {
    return KeptWalk && !WalkRecorder && WalkChanges == FolderChanges && SameFolderAsWalk();
}

void ForgetWalk() {
    FreeBlocks(KeptWalk);
    KeptWalk = nullptr;
    if (WalkFolder >= 0) close(WalkFolder);
    WalkFolder = -1;
}

// A walk that did not reach the end is no walk of the folder: it is never
// replayed.
void AbandonRecording() {
    FreeBlocks(Recorded);
    Recorded = RecordedLast = nullptr;
    WalkRecorder = nullptr;
}

// A walk started while another is being recorded takes its place.
void StartRecording(Search* search) {
    AbandonRecording();
    ForgetWalk();
    WalkChanges = FolderChanges;
    WalkRecorder = search;
}

void Record(const char* name, std::size_t length) {
    if (!RecordedLast || RecordedLast->used + length + 1 > NameRoom) {
        auto* block = static_cast<NameBlock*>(MapPages(PageBlockSize));
        // Without room the walk goes on; the next one reads the folder again.
        if (!block) return AbandonRecording();
        block->next = nullptr;
        block->used = 0;
        (RecordedLast ? RecordedLast->next : Recorded) = block;
        RecordedLast = block;
    }
    std::memcpy(NamesOf(RecordedLast) + RecordedLast->used, name, length + 1);
    RecordedLast->used += length + 1;
}

void FinishRecording(Search* search) {
    WalkRecorder = nullptr;
    WalkFolder = fcntl(dirfd(search->dir), F_DUPFD_CLOEXEC, 0);
    KeptWalk = Recorded;
    Recorded = RecordedLast = nullptr;
    if (WalkFolder < 0) ForgetWalk();
}

bool NextReplayed(Search* search, FindRecord* record) {
    while (NameBlock* block = search->replay) {
        if (search->replayAt < block->used) {
            const char* name = NamesOf(block) + search->replayAt;
            std::size_t length = std::strlen(name);
            search->replayAt += length + 1;
            return CopyName(record, name, length);
        }
        search->replay = block->next;
        search->replayAt = 0;
        UnmapPages(block, PageBlockSize);
    }
    return false;
}

bool NextMatch(Search* search, FindRecord* record) {
    if (search->replaying) return NextReplayed(search, record);
    errno = 0;
    while (dirent* entry = readdir(search->dir)) {
        std::size_t length = std::strlen(entry->d_name);
        if (search == WalkRecorder) Record(entry->d_name, length);
        if (search->everything || fnmatch(search->pattern, entry->d_name, 0) == 0) {
            if (CopyName(record, entry->d_name, length)) return true;
            errno = ENAMETOOLONG;
            break;
        }
        errno = 0;
    }
    if (errno != 0) {
        if (search->everything) NoteSearchFailure(errno);
        if (search == WalkRecorder) AbandonRecording();
        search->failed = true;
    } else if (search == WalkRecorder) {
        FinishRecording(search);
    }
    return false;
}

}  // namespace

void* MapPages(std::size_t size) {
    // Every page of a block is soon written: one populating call costs less
    // than a fault per page.
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void UnmapPages(void* pages, std::size_t size) {
    if (pages) munmap(pages, size);
}

HANDLE FindFirstFileA(const char* pattern, FindRecord* record) {
    Search* search;
    if (!HasWildcard(pattern)) {
        struct stat info;
        if (lstat(pattern, &info) != 0) return NoSearch;
        const char* slash = std::strrchr(pattern, '/');
        const char* name = slash ? slash + 1 : pattern;
        if (!CopyName(record, name, std::strlen(name))) return NoSearch;
        return new Search{nullptr, false, false, false, nullptr, 0, {}};
    }
    bool everything = std::strcmp(pattern, "*.*") == 0;
    if (everything && CanReplayWalk()) {
        // The replay takes the names over, and gives them back as it goes.
        search = new Search{nullptr, true, true, false, KeptWalk, 0, {}};
        KeptWalk = nullptr;
        ForgetWalk();
    } else {
        DIR* dir = opendir(".");
        if (!dir) {
            if (everything) NoteSearchFailure(errno);
            return NoSearch;
        }
        search = new Search{dir, everything, false, false, nullptr, 0, {}};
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
    return (search->dir || search->replaying) && !search->failed && NextMatch(search, record);
}

const char* SearchFailed() {
    return SearchHasFailed ? SearchFailure.c_str() : nullptr;
}

BOOL FindClose(HANDLE handle) {
    if (!handle || handle == NoSearch) return 0;
    Search* search = static_cast<Search*>(handle);
    if (search == WalkRecorder) AbandonRecording();
    FreeBlocks(search->replay);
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

// Some file systems (FUSE exFAT and NTFS, FAT, some network ones) cannot
// promise no-replace. There the new name is claimed first with an exclusive
// create, an empty file for a file or a link and an empty folder for a
// folder, and the entry is renamed over that claim, which only replaces what
// this process made. Checked just before the rename, the claim must still be
// the empty entry made here. What is left is another program removing the
// claim, or filling it, between that check and the rename: that entry would
// then be replaced. No portable call closes that last gap. A run killed
// between the claim and the rename leaves the claim, an empty entry under
// the short name, which then keeps the long one from being shortened.
BOOL MoveOverClaim(const char* existing, const char* newName) {
    struct stat source, claim, found;
    if (lstat(existing, &source) != 0) return 0;
    bool folder = S_ISDIR(source.st_mode);
    // The claim is held open until it has been checked: FUSE file systems
    // number an entry anew once the kernel has let go of it, which it may as
    // soon as nothing holds it, and the claim would then not pass for ours.
    int fd;
    if (folder) {
        if (mkdir(newName, 0700) != 0) return 0;
        fd = open(newName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            rmdir(newName);
            return 0;
        }
    } else {
        fd = open(newName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return 0;
    }
    if (fstat(fd, &claim) != 0) {
        close(fd);
        if (folder)
            rmdir(newName);
        else
            unlink(newName);
        return 0;
    }
    auto stillOurClaim = [&] {
        return lstat(newName, &found) == 0 && found.st_dev == claim.st_dev && found.st_ino == claim.st_ino &&
               (folder || found.st_size == 0);
    };
    bool ours = stillOurClaim();
    // Closed before the rename: libfuse hides a file that is open when it is
    // replaced under a name of its own until it is closed.
    close(fd);
    if (ours && rename(existing, newName) == 0) return 1;
    int error = ours ? errno : EEXIST;
    // Only what is still the claim is removed: rmdir takes no folder with
    // anything in it, and the file is checked once more.
    if (folder)
        rmdir(newName);
    else if (stillOurClaim())
        unlink(newName);
    errno = error;
    return 0;
}

BOOL MoveNoReplace(const char* existing, const char* newName) {
    if (RenameNoReplace(existing, newName) == 0) return 1;
    if (!NoReplaceUnsupported(errno)) return 0;
    return MoveOverClaim(existing, newName);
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

namespace {

// Whether the current folder lists an entry of exactly this name; true too
// when the folder cannot be read to the end, as nothing is known then.
bool FolderListsExactly(const char* name) {
    DIR* dir = opendir(".");
    if (!dir) return true;
    errno = 0;
    bool listed = false;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, name) == 0) {
            listed = true;
            break;
        }
    }
    if (errno != 0) listed = true;
    closedir(dir);
    return listed;
}

}  // namespace

bool FolderIgnoresCase(const char* name) {
    std::string other = name;
    bool changed = false;
    for (char& c : other) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A'), changed = true;
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a'), changed = true;
    }
    struct stat one, two;
    if (!changed || lstat(name, &one) != 0 || lstat(other.c_str(), &two) != 0 || one.st_dev != two.st_dev)
        return false;
    if (one.st_ino == two.st_ino) return true;
    // FUSE file systems such as exFAT number each spelling that is looked up
    // apart, so one entry shows two inodes; only the listing tells it from
    // a second entry of its own.
    return !FolderListsExactly(other.c_str());
}

void PrepareProcess() {
    std::signal(SIGXFSZ, SIG_IGN);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Opened read-only, a write to it fails with EBADF, as to a closed one.
        int filler = open("/dev/null", O_RDONLY);
        if (filler >= 0 && filler != fd) {
            dup2(filler, fd);
            close(filler);
        }
    }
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
    // Standard output is flushed once, as the run ends, where a failure can
    // still be told with its reason: a failed flush here would empty the
    // buffer and leave only the error flag behind. Standard error has no
    // buffer.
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

// romlist's icon for the dialogs, installed beside the executable's own
// prefix (PREFIX/bin/romlist, PREFIX/share/icons/...), wherever that is;
// "" when it is not there, as in a build tree.
std::string IconPath() {
    char self[NameCapacity];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "";
    std::string prefix(self, static_cast<std::size_t>(length));
    for (int up = 0; up < 2; ++up) {
        std::size_t slash = prefix.rfind('/');
        if (slash == std::string::npos) return "";
        prefix.resize(slash);
    }
    std::string icon = prefix + "/share/icons/hicolor/48x48/apps/romlist.png";
    return access(icon.c_str(), R_OK) == 0 ? icon : "";
}

enum class DialogKind { Warning, Information, Error };

// Shows a dialog of the desktop's own dialog program: kdialog under KDE,
// else zenity, and waits until it is dismissed. Returns false when there is
// no such program, or it did not show the box (it could not start, or exited
// other than 0, as when it cannot reach the display, or the user closed it
// some other way); the caller then also writes the text, so that it lands
// in whatever log the session keeps.
bool ShowAsDialog(const char* text, const char* caption, DialogKind kind) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string lines = LinesOf(text);
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();  // a dialog needs no last line end
    std::string icon = IconPath();
    std::vector<std::string> arguments;
    std::string program;
    if (desktop && std::strstr(desktop, "KDE") && !(program = FindOnPath("kdialog")).empty()) {
        const char* type = kind == DialogKind::Warning ? "--sorry" : kind == DialogKind::Error ? "--error" : "--msgbox";
        arguments = {"kdialog", "--title", caption};
        if (!icon.empty()) arguments.insert(arguments.end(), {"--icon", icon});
        arguments.insert(arguments.end(), {type, lines});
    } else if (!(program = FindOnPath("zenity")).empty()) {
        const char* type = kind == DialogKind::Warning ? "--warning" : kind == DialogKind::Error ? "--error" : "--info";
        arguments = {"zenity", type, std::string("--title=") + caption};
        if (!icon.empty()) arguments.push_back("--window-icon=" + icon);
        arguments.insert(arguments.end(), {"--no-markup", "--text=" + lines});
    } else {
        return false;
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Someone started from a file manager has no terminal to read text in; a
// terminal on any of the three streams means a person is there to read it,
// as in `romlist >log 2>&1`.
bool BoxesAreDialogs() {
    if (isatty(STDIN_FILENO) || isatty(STDOUT_FILENO) || isatty(STDERR_FILENO)) return false;
    return IsSet("WAYLAND_DISPLAY") || IsSet("DISPLAY");
}

int MessageBoxA(HWND, const char* text, const char* caption, UINT style) {
    DialogKind kind = IsExclamation(style) ? DialogKind::Warning : DialogKind::Information;
    if (!BoxesAreDialogs() || !ShowAsDialog(text, caption, kind)) ShowAsText(text, caption, style);
    return 1;
}

void ReportError(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    if (BoxesAreDialogs()) ShowAsDialog(text, "romlist", DialogKind::Error);
}

void ExitProcess(UINT status) {
    std::fflush(stdout);
    _exit(static_cast<int>(status));
}

void LockFolder(bool exclusive) {
    // The descriptor stays open, and with it the lock, until the process ends.
    int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    while (flock(folder, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
}

namespace {

// The list being written: to a new file beside it, moved over it at the end;
// or, where the folder takes no new file, rewritten in place with its
// previous contents kept to be put back.
std::string ListPath;
std::string NewListPath;
bool ListInPlace = false;
std::string PreviousList;

// The new list's name: hidden, and no ROM name, so that no walk lists it.
std::string NewListPathFor(const char* path) {
    return std::string(".") + path + ".romlist-new";
}

bool IsDirectory(const char* path) {
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder refuses new files: not merely a full disk or a lack of
// descriptors, which the in-place rewrite would meet just the same.
bool RefusesNewFiles(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// Opens path for an in-place rewrite: a regular file with one link only,
// never through a link, never blocking on a FIFO or a device.
int OpenInPlace(const char* path) {
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool ReadWhole(int fd, std::string& contents) {
    char chunk[1 << 16];
    contents.clear();
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        contents.append(chunk, static_cast<std::size_t>(got));
    }
}

bool WriteWhole(int fd, const std::string& contents) {
    for (std::size_t done = 0; done < contents.size();) {
        ssize_t put = pwrite(fd, contents.data() + done, contents.size() - done, static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

#ifdef SYNC_FILE_RANGE_WRITE
// The list's descriptor under its stdio stream, and how much of it the
// kernel has been asked to start writing to the disk.
int ListFd = -1;
off_t ListWritten = 0, ListWriteback = 0;
constexpr off_t WritebackStep = 1 << 20;

// Where the kernel offers it, the list's stream starts the disk writing each
// megabyte as soon as it is written, while the rest of the list is
// formed: the sync at the end then waits for the last of it and the
// journal's commit only, rather than for the whole list (30 MB at a million
// entries, 35 ms of waiting on ext4 there). A cookie stream's write returns
// the bytes it took, fewer with errno set on a failure.
ssize_t WriteList(void* cookie, const char* data, size_t size) {
    int fd = *static_cast<int*>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t put = write(fd, data + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return static_cast<ssize_t>(done);
        if (put == 0) {
            errno = ENOSPC;
            return static_cast<ssize_t>(done);
        }
        done += static_cast<size_t>(put);
    }
    ListWritten += static_cast<off_t>(size);
    if (ListWritten - ListWriteback >= WritebackStep) {
        // Only a hint: whatever it does, the sync at the end decides.
        sync_file_range(fd, ListWriteback, ListWritten - ListWriteback, SYNC_FILE_RANGE_WRITE);
        ListWriteback = ListWritten;
    }
    return static_cast<ssize_t>(size);
}

int CloseList(void* cookie) {
    return close(*static_cast<int*>(cookie));
}
#endif

std::FILE* Buffered(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
    ListFd = fd;
    ListWritten = ListWriteback = lseek(fd, 0, SEEK_CUR);
    if (ListWritten < 0) ListWritten = ListWriteback = 0;
    std::FILE* file = fopencookie(&ListFd, "w", cookie_io_functions_t{nullptr, WriteList, nullptr, CloseList});
#else
    std::FILE* file = fdopen(fd, "w");
#endif
    if (!file) return nullptr;
    // A list runs to megabytes in a large folder; stdio's default of one
    // block per write call would make hundreds of system calls.
    std::setvbuf(file, ListFileBuffer, _IOFBF, sizeof ListFileBuffer);
    return file;
}

ListOpen Failed(int fd) {
    int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return error == ENOMEM ? ListOpen::OutOfMemory : ListOpen::Refused;
}

// Forces the folder's new entry to the disk too, so that after a crash the
// list is the old one or the new one. Where a folder cannot be synced (some
// file systems refuse), the rename alone still keeps the list whole.
void SyncFolder() {
    int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    fsync(folder);
    close(folder);
}

}  // namespace

ListOpen OpenListFile(const char* path, std::FILE** file) {
    *file = nullptr;
    if (IsDirectory(path)) {
        errno = EISDIR;
        return ListOpen::Refused;
    }
    ListPath = path;
    NewListPath = NewListPathFor(path);
    // What a killed run left is removed, so that at most one ever exists;
    // runs in one folder are serialised, so it is nobody else's.
    unlink(NewListPath.c_str());
    int fd = open(NewListPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    ListInPlace = fd < 0;
    if (ListInPlace) {
        if (!RefusesNewFiles(errno)) return Failed(-1);
        fd = OpenInPlace(path);
        if (fd < 0) return Failed(-1);
        // Reading leaves the offset at the old end, where the lines would
        // start after a hole of zeros.
        if (!ReadWhole(fd, PreviousList) || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
            return Failed(fd);
    }
    ++FolderChanges;
    *file = Buffered(fd);
    if (!*file) {
        int error = errno;
        if (ListInPlace) WriteWhole(fd, PreviousList);
        else unlink(NewListPath.c_str());
        errno = error;
        return Failed(fd);
    }
    return ListOpen::Opened;
}

BOOL CloseListFile(std::FILE* file, bool keep) {
#ifdef SYNC_FILE_RANGE_WRITE
    int fd = ListFd;  // a cookie stream has no descriptor of its own
#else
    int fd = fileno(file);
#endif
    bool whole = keep && std::fflush(file) == 0 && !std::ferror(file) && fsync(fd) == 0;
    // What is still buffered of a list given up must not reach the file when
    // it is closed, over the contents put back.
    if (!whole) __fpurge(file);
    if (ListInPlace) {
        // Put the previous list back; failing that, leave nothing that
        // looks like a whole list.
        if (!whole && (ftruncate(fd, 0) != 0 || !WriteWhole(fd, PreviousList) || fsync(fd) != 0) &&
            ftruncate(fd, 0) != 0) {
            // Neither could be done: the file is what the failed writes made
            // it, and the run reports its failure.
        }
        // glibc's fclose can report success after a failed flush; the flush
        // above was checked on its own.
        if (std::fclose(file) != 0) whole = false;
        PreviousList.clear();
        PreviousList.shrink_to_fit();
        return whole;
    }
    if (std::fclose(file) != 0) whole = false;
    if (whole && rename(NewListPath.c_str(), ListPath.c_str()) == 0) {
        SyncFolder();
        return 1;
    }
    int error = errno;
    unlink(NewListPath.c_str());
    errno = error;
    return 0;
}

bool CanWriteListFile(const char* path) {
    if (IsDirectory(path)) {
        errno = EISDIR;
        return false;
    }
    if (faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0) return true;
    if (!RefusesNewFiles(errno)) return false;
    struct stat info;
    if (lstat(path, &info) != 0) return false;
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        errno = EPERM;
        return false;
    }
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

bool CurrentFolderIdentity(std::string* path, unsigned long long* device, unsigned long long* inode) {
    char here[NameCapacity * 4];
    struct stat info;
    if (!getcwd(here, sizeof here) || stat(".", &info) != 0) return false;
    *path = here;
    *device = info.st_dev;
    *inode = info.st_ino;
    return true;
}

bool EntryIdentity(const char* name, unsigned long long* id, unsigned long long* fingerprint) {
    struct stat info;
    if (lstat(name, &info) != 0) return false;
    *id = info.st_ino;
    *fingerprint = static_cast<unsigned long long>(info.st_size) * 0x9E3779B97F4A7C15ull ^
                   (static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(info.st_mtim.tv_nsec));
    return true;
}

bool ReadWholeFile(const char* path, std::string* contents) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    errno = 0;
    struct stat info;
    bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (!regular && errno == 0) errno = EINVAL;
    bool read = regular && ReadWhole(fd, *contents);
    int error = errno;
    close(fd);
    errno = error;
    return read;
}

namespace {

// $XDG_STATE_HOME when it is an absolute path, as the base directory rules
// ask; else ~/.local/state.
std::string StateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/romlist";
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* user = getpwuid(getuid());
        home = user ? user->pw_dir : nullptr;
    }
    return home ? std::string(home) + "/.local/state/romlist" : std::string();
}

// Makes path and every missing folder above it, readable by the user only.
bool MakeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    if (IsDirectory(path.c_str())) return true;
    errno = ENOTDIR;
    return false;
}

}  // namespace

std::FILE* OpenStateFile(const char* name, bool append, std::string* where) {
    *where = StateFolder();
    if (where->empty()) {
        errno = ENOENT;
        return nullptr;
    }
    if (append && !MakeFolders(*where)) return nullptr;
    std::string path = *where + "/" + name;
    int fd = append ? open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                    : open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, append ? "a" : "r");
    if (!file) close(fd);
    return file;
}

BOOL SyncFile(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

}  // namespace os
