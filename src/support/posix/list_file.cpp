// SPDX-License-Identifier: Apache-2.0
// POSIX list file: a new file moved over the list, or where the folder takes
// no new file an in-place rewrite; and the reading of a whole file.
#include "posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform_shared.h"

namespace os {

bool IsDirectory(const char* path) {
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// glibc ignores setvbuf's size unless it is given the buffer too.
char ListFileBuffer[1 << 16];

// The list being written: to a new file beside it, moved over it at the end;
// or, where the folder takes no new file, rewritten in place with its
// previous contents kept to be put back.
std::string ListPath;
std::string NewListPath;
bool ListInPlace = false;
std::string PreviousList;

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
void SyncFolderOf(const char* path) {
    int folder = open((FolderOf(path) + ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    NewListPath = NewListNameOf(path);
    // What a killed run left is removed, so that at most one ever exists;
    // runs in one folder are serialised, so it is nobody else's.
    unlink(NewListPath.c_str());
    int fd = open(NewListPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    ListInPlace = fd < 0;
    if (ListInPlace) {
        if (!RefusesNewFiles(errno)) return Failed(-1);
        int refused = errno;
        fd = OpenInPlace(path);
        // With no list to rewrite, the folder's refusal is the reason.
        if (fd < 0 && errno == ENOENT) errno = refused;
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
        SyncFolderOf(ListPath.c_str());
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
    if (faccessat(AT_FDCWD, (FolderOf(path) + ".").c_str(), W_OK, AT_EACCESS) == 0) return true;
    if (!RefusesNewFiles(errno)) return false;
    struct stat info;
    if (lstat(path, &info) != 0) return false;
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        errno = EPERM;
        return false;
    }
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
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

}  // namespace os
