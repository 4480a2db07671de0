// SPDX-License-Identifier: Apache-2.0
// POSIX folder lock: the lock folder opened without following a link and
// the files in it, reached through its descriptor; the clock, the
// identities and the stop signals the lock needs.
#include "posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform_shared.h"

namespace os {

namespace {

// The lock folder, open while this run holds it or looks into it.
int LockFd = -1;
const char* NameKind = "";

// The stop signal kept for the next step.
volatile std::sig_atomic_t CaughtSignal = 0;

void OnStopSignal(int signal) {
    if (DeferStopSignals.load()) {
        CaughtSignal = signal;
        return;
    }
    // Nothing held: the signal does what it would have done.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

const char* KindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISREG(mode)) return "a file";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
}

// Opens the lock folder's name as a folder, never through a link.
LockName OpenByName() {
    CloseLockFolder();
    int fd = open(FolderLockName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        LockFd = fd;
        return LockName::Folder;
    }
    int error = errno;
    struct stat info;
    if (lstat(FolderLockName, &info) != 0) return errno == ENOENT ? LockName::Missing : LockName::Failed;
    if (!S_ISDIR(info.st_mode)) {
        NameKind = KindOf(info.st_mode);
        return LockName::Other;
    }
    errno = error;
    return LockName::Failed;
}

}  // namespace

void TidyLockedFolder() {}

// The mode a plain mkdir gives, the umask deciding. mkdir never follows a
// link at the name (a dangling one makes it fail with EEXIST); the open
// after it refuses anything that replaced the folder meanwhile.
Made MakeLockFolder() {
    if (mkdir(FolderLockName, 0777) != 0) {
        if (errno == EEXIST) return Made::Exists;
        return errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOSPC || errno == EDQUOT ? Made::Refused
                                                                                                         : Made::Failed;
    }
    LockName opened = OpenByName();
    if (opened == LockName::Folder) return Made::Made;
    // Made but not to be opened (no descriptor left): not left behind.
    int error = errno;
    if (opened == LockName::Failed) rmdir(FolderLockName);
    errno = error;
    return opened == LockName::Failed ? Made::Failed : Made::Exists;
}

LockName OpenLockFolder() {
    return OpenByName();
}

const char* LockNameKind() {
    return NameKind;
}

void CloseLockFolder() {
    if (LockFd >= 0) close(LockFd);
    LockFd = -1;
}

bool RemoveLockFolder() {
    struct stat open, named;
    return LockFd >= 0 && fstat(LockFd, &open) == 0 && lstat(FolderLockName, &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino && rmdir(FolderLockName) == 0;
}

int ReadInLock(const char* name, char* buffer, int size) {
    buffer[0] = '\0';
    int fd = openat(LockFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    int got = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? 0 : -1;
    for (ssize_t part;
         got >= 0 && got < size - 1 && (part = read(fd, buffer + got, static_cast<size_t>(size - 1 - got))) != 0;) {
        if (part < 0 && errno == EINTR) continue;
        if (part < 0) {
            got = -1;
            break;
        }
        got += static_cast<int>(part);
    }
    close(fd);
    buffer[got >= 0 ? got : 0] = '\0';
    return got;
}

bool ReadWholeInLock(const char* name, std::string* text) {
    text->clear();
    int fd = openat(LockFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool read_all = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[4096];
    for (ssize_t part; read_all && (part = read(fd, buffer, sizeof buffer)) != 0;) {
        if (part < 0 && errno == EINTR) continue;
        if (part < 0)
            read_all = false;
        else
            text->append(buffer, static_cast<std::size_t>(part));
    }
    close(fd);
    return read_all;
}

bool WriteInLock(const char* name, const char* data, std::size_t size) {
    int fd = openat(LockFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < size) {
        ssize_t part = write(fd, data + done, size - done);
        if (part < 0 && errno == EINTR) continue;
        if (part <= 0) break;
        done += static_cast<std::size_t>(part);
    }
    bool written = close(fd) == 0 && done == size;
    if (!written) unlinkat(LockFd, name, 0);
    return written;
}

std::FILE* CreateInLock(const char* name) {
    int fd = openat(LockFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (!file) close(fd);
    return file;
}

bool RenameInLock(const char* from, const char* to) {
    return renameat(LockFd, from, LockFd, to) == 0;
}

bool RemoveInLock(const char* name) {
    if (unlinkat(LockFd, name, 0) == 0) return true;
    return (errno == EISDIR || errno == EPERM) && unlinkat(LockFd, name, AT_REMOVEDIR) == 0;
}

Made MakeFolderInLock(const char* name) {
    if (mkdirat(LockFd, name, 0777) == 0) return Made::Made;
    return errno == EEXIST ? Made::Exists : Made::Failed;
}

InLock KindInLock(const char* name) {
    struct stat info;
    if (fstatat(LockFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return InLock::Missing;
    if (S_ISREG(info.st_mode)) return info.st_size == 0 ? InLock::EmptyFile : InLock::Other;
    if (!S_ISDIR(info.st_mode)) return InLock::Other;
    // A folder with nothing in it: rmdir refuses any other.
    int fd = openat(LockFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return InLock::Other;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return InLock::Other;
    }
    int entries = 0;
    while (dirent* entry = readdir(dir))
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") ++entries;
    closedir(dir);
    return entries == 0 ? InLock::EmptyFolder : InLock::Other;
}

bool MoveIntoLock(const char* claimed, const char* name) {
    return renameat(AT_FDCWD, claimed, LockFd, name) == 0;
}

bool MoveOutOfLock(const char* name, const char* claimed) {
    struct stat info;
    if (lstat(claimed, &info) == 0) return false;
    return renameat(LockFd, name, AT_FDCWD, claimed) == 0;
}

namespace {

pthread_t Thread;
void (*ThreadBody)() = nullptr;

void* RunThreadBody(void*) {
    ThreadBody();
    return nullptr;
}

}  // namespace

bool StartThread(void (*body)()) {
    ThreadBody = body;
    return pthread_create(&Thread, nullptr, RunThreadBody, nullptr) == 0;
}

void JoinThread() {
    pthread_join(Thread, nullptr);
}

long long LockClockMilliseconds() {
    timespec now{};
#ifdef CLOCK_BOOTTIME
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0)
#endif
        clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

unsigned long ProcessNumber() {
    return static_cast<unsigned long>(getpid());
}

std::string BootIdentity() {
    std::string boot;
    if (!ReadWholeFile("/proc/sys/kernel/random/boot_id", &boot)) return "";
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    return boot;
}

std::string ProcessNamespace() {
    char link[128];
    ssize_t length = readlink("/proc/self/ns/pid", link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : "";
}

// Only ESRCH says the process is gone: EPERM is a live process of another
// user's.
bool ProcessIsGone(unsigned long process) {
    return process > 0 && kill(static_cast<pid_t>(process), 0) != 0 && errno == ESRCH;
}

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal the process was started to ignore stays ignored.
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

int StopSignalCaught() {
    return CaughtSignal;
}

void DieOfStopSignal(int signal) {
    std::fflush(stdout);
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
    _exit(128 + signal);
}

}  // namespace os
