// SPDX-License-Identifier: Apache-2.0
// POSIX folder lock: an flock on the folder itself, beside the lock folder
// of lock.cpp, and what that needs of the system.
#include "posix.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform_shared.h"

namespace os {

namespace {

// The folder, open while its flock is held.
int LockedFolder = -1;

// The refresher: its thread, told to stop through a condition.
pthread_t Refresher;
bool RefresherRuns = false;
pthread_mutex_t RefresherMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t RefresherWake = PTHREAD_COND_INITIALIZER;
bool RefresherStop = false;
void (*RefreshBody)() = nullptr;
int RefreshPeriod = 0;

void* RefreshLoop(void*) {
    pthread_mutex_lock(&RefresherMutex);
    while (!RefresherStop) {
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += RefreshPeriod / 1000;
        until.tv_nsec += (RefreshPeriod % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
        if (pthread_cond_timedwait(&RefresherWake, &RefresherMutex, &until) == ETIMEDOUT && !RefresherStop) {
            pthread_mutex_unlock(&RefresherMutex);
            RefreshBody();
            pthread_mutex_lock(&RefresherMutex);
        }
    }
    pthread_mutex_unlock(&RefresherMutex);
    return nullptr;
}

}  // namespace

bool StartRefresher(void (*refresh)(), int milliseconds) {
    if (RefresherRuns) return true;
    RefreshBody = refresh;
    RefreshPeriod = milliseconds;
    RefresherStop = false;
    RefresherRuns = pthread_create(&Refresher, nullptr, RefreshLoop, nullptr) == 0;
    return RefresherRuns;
}

void StopRefresher() {
    if (!RefresherRuns) return;
    pthread_mutex_lock(&RefresherMutex);
    RefresherStop = true;
    pthread_cond_signal(&RefresherWake);
    pthread_mutex_unlock(&RefresherMutex);
    pthread_join(Refresher, nullptr);
    RefresherRuns = false;
}

bool TakeSystemLock(bool exclusive, std::chrono::steady_clock::time_point deadline) {
    if (LockedFolder >= 0) return true;
    int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    // Polled rather than waited for, so that the wait has an end: a dry run
    // piped into a pager may hold its shared lock for as long as the pager
    // stays open. Polled often, as a run of the same mount is waited for
    // here: it lets the lock folder go just before the flock. ENOLCK,
    // EINVAL, ENOSYS and the like end the wait at once.
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(16))) {
        if (flock(folder, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
            LockedFolder = folder;
            return true;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
    }
    close(folder);
    return false;
}

void ReleaseSystemLock() {
    if (LockedFolder < 0) return;
    close(LockedFolder);  // which releases the flock
    LockedFolder = -1;
}

void TidyLockedFolder() {}

// The mode a plain mkdir gives, the umask deciding: in a folder shared by a
// group whose umask lets it write there, any member's run can take over the
// lock folder of a member's run that died.
Made MakeFolder(const char* path) {
    if (mkdir(path, 0777) == 0) {
        ++FolderChanges;
        return Made::Made;
    }
    if (errno == EEXIST) return Made::Exists;
    return errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOSPC || errno == EDQUOT ? Made::Refused
                                                                                                       : Made::Failed;
}

int ReadSmallFile(const char* path, char* buffer, int size) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int got = 0;
    for (ssize_t part; got < size - 1 && (part = read(fd, buffer + got, static_cast<size_t>(size - 1 - got))) != 0;) {
        if (part < 0 && errno == EINTR) continue;
        if (part < 0) {
            got = -1;
            break;
        }
        got += static_cast<int>(part);
    }
    close(fd);
    if (got >= 0) buffer[got] = '\0';
    return got;
}

bool RemoveEntry(const char* path) {
    if (std::remove(path) != 0) return false;  // unlink, or rmdir for a folder
    ++FolderChanges;
    return true;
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

bool ProcessIsGone(unsigned long process) {
    return process > 0 && kill(static_cast<pid_t>(process), 0) != 0 && errno == ESRCH;
}

}  // namespace os
