// SPDX-License-Identifier: Apache-2.0
// POSIX list file: a new file moved over the list, or where the folder takes
// no new file, has no room for one or refuses the move, an in-place rewrite;
// the old list read for comparing; and the reading of a whole file.
#include "posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
// or rewritten in place, its previous contents from byte ListKept on (the
// bytes before are the new list's too) kept to be put back.
std::string ListPath;
std::string NewListPath;
bool ListInPlace = false;
off_t ListKept = 0;
std::string PreviousList;
// Why the first write of the list's stream failed, or 0.
int ListWriteError = 0;

// A folder refuses new files: not merely a lack of descriptors, which the
// in-place rewrite would meet just the same.
bool RefusesNewFiles(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// No room for a second list beside the first: the in-place rewrite needs
// none beyond what the new list has over the old.
bool NoRoom(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// The rename over the list refused, as a sticky folder refuses it to anyone
// but the list's owner, who may still be allowed to write it, and as a
// share refuses it while a reader on another client holds the list open
// (a sharing violation: EEXIST through smbnetfs, which no rename over a
// file gives otherwise; EBUSY elsewhere).
bool RenameRefused(int error) {
    return error == EPERM || error == EACCES || error == EEXIST || error == EBUSY || error == ETXTBSY;
}

// Opens path for an in-place rewrite: a regular file with one link only,
// never through a link, never blocking on a FIFO, a device or a lease.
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

// What fd holds from offset from on.
bool ReadFrom(int fd, off_t from, std::string& contents) {
    char chunk[1 << 16];
    contents.clear();
    for (;;) {
        ssize_t got = pread(fd, chunk, sizeof chunk, from);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        contents.append(chunk, static_cast<std::size_t>(got));
        from += got;
    }
}

// Puts contents back at at. The last byte goes on its own, after the
// rest: a run killed in between leaves a list that does not end in a line
// end, so that it never looks whole.
bool WriteWhole(int fd, const std::string& contents, off_t at) {
    for (std::size_t done = 0; done < contents.size();) {
        std::size_t part = done + 1 < contents.size() ? contents.size() - 1 - done : contents.size() - done;
        ssize_t put = pwrite(fd, contents.data() + done, part, at + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Copies the first size bytes of path to fd, at its offset, which it moves
// past them: in the kernel where it can, else through a buffer.
bool CopyStart(const char* path, int fd, off_t size) {
    int from = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (from < 0) return false;
    bool inKernel = true;
    while (size > 0) {
        ssize_t moved;
        if (inKernel) {
            moved = copy_file_range(from, nullptr, fd, nullptr, static_cast<std::size_t>(size), 0);
            if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                inKernel = false;
                continue;
            }
        } else {
            moved = read(from, ListFileBuffer, static_cast<std::size_t>(std::min<off_t>(size, sizeof ListFileBuffer)));
            for (ssize_t done = 0; moved > 0 && done < moved;) {
                ssize_t put = write(fd, ListFileBuffer + done, static_cast<std::size_t>(moved - done));
                if (put < 0 && errno == EINTR) continue;
                if (put == 0) errno = ENOSPC;
                if (put <= 0)
                    moved = -1;
                else
                    done += put;
            }
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) {
            int error = moved == 0 ? EIO : errno;  // the list is shorter than it was found
            close(from);
            errno = error;
            return false;
        }
        size -= moved;
    }
    close(from);
    return true;
}

// Makes the new list beside path under the first of its names that nothing
// but a file of a killed run holds (that is removed), beginning with path's
// first kept bytes. Returns its descriptor, or -1 with nothing left behind.
int MakeNewList(const char* path, off_t kept) {
    int fd = -1;
    for (const std::string& name : {NewListNameOf(path), SecondNewListNameOf(path)}) {
        // Runs in one folder are serialised, so what is there is nobody
        // else's; unlink leaves a folder alone.
        unlink(name.c_str());
        NewListPath = name;  // before the file exists, so that no allocation can leave it behind
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        if (errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    if (kept > 0 && !CopyStart(path, fd, kept)) {
        int error = errno;
        close(fd);
        unlink(NewListPath.c_str());
        errno = error;
        return -1;
    }
    return fd;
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
//
// In an in-place rewrite, a line end that ends what the stream hands over
// is held back until the next write, or the close: a run killed during the
// rewrite leaves a list that does not end in a line end, so that it never
// looks whole (the next run rewrites it, as it differs).
bool HeldLineEnd = false;

ssize_t WriteList(void* cookie, const char* data, size_t size) {
    int fd = *static_cast<int*>(cookie);
    size_t now = ListInPlace && size > 0 && data[size - 1] == '\n' ? size - 1 : size;
    // The held line end goes out in one call with what follows it.
    size_t done = 0;
    while (HeldLineEnd) {
        iovec parts[2] = {{const_cast<char*>("\n"), 1}, {const_cast<char*>(data), now}};
        ssize_t put = writev(fd, parts, now ? 2 : 1);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            if (!ListWriteError) ListWriteError = errno;
            return 0;
        }
        HeldLineEnd = false;
        done = static_cast<size_t>(put) - 1;
    }
    while (done < now) {
        ssize_t put = write(fd, data + done, now - done);
        if (put < 0 && errno == EINTR) continue;
        if (put == 0) errno = ENOSPC;
        if (put <= 0) {
            if (!ListWriteError) ListWriteError = errno;
            return static_cast<ssize_t>(done);
        }
        done += static_cast<size_t>(put);
    }
    HeldLineEnd = now < size;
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
    HeldLineEnd = false;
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

ListOpen OpenListFile(const char* path, std::uint64_t kept, bool inPlace, std::FILE** file) {
    *file = nullptr;
    if (IsDirectory(path)) {
        errno = EISDIR;
        return ListOpen::Refused;
    }
    ListPath = path;
    ListKept = static_cast<off_t>(kept);
    ListWriteError = 0;
    int fd = inPlace ? -1 : MakeNewList(path, ListKept);
    // A folder that takes no new file, has no room for one, or has folders
    // under both its names: the list is rewritten in place.
    if (fd < 0 && !inPlace && !RefusesNewFiles(errno) && !NoRoom(errno) && errno != EEXIST) return Failed(-1);
    ListInPlace = fd < 0;
    if (ListInPlace) {
        int refused = errno;  // why no new file could be made, when none could
        fd = OpenInPlace(path);
        // With no list to rewrite, the folder's refusal is the reason.
        if (fd < 0 && errno == ENOENT && !inPlace) errno = refused;
        if (fd < 0) return Failed(-1);
        // The bytes the new list shares with the old stay where they are.
        if (!ReadFrom(fd, ListKept, PreviousList) || ftruncate(fd, ListKept) != 0 ||
            lseek(fd, ListKept, SEEK_SET) != ListKept)
            return Failed(fd);
    }
    *file = Buffered(fd);
    if (!*file) {
        int error = errno;
        if (ListInPlace)
            WriteWhole(fd, PreviousList, ListKept);
        else
            unlink(NewListPath.c_str());
        errno = error;
        return Failed(fd);
    }
    return ListOpen::Opened;
}

ListClose CloseListFile(std::FILE* file, bool keep) {
#ifdef SYNC_FILE_RANGE_WRITE
    int fd = ListFd;  // a cookie stream has no descriptor of its own
#else
    int fd = fileno(file);
#endif
    // Why the list could not be written: a write the caller saw fail, or
    // the flush, or the sync.
    int error = ListWriteError;
    bool whole = keep && std::fflush(file) == 0 && !std::ferror(file);
    if (keep && !whole && !error) error = errno;
#ifdef SYNC_FILE_RANGE_WRITE
    if (whole && HeldLineEnd) {
        WriteList(&ListFd, "", 0);
        whole = !HeldLineEnd;  // still held: its write failed
    }
    if (keep && !whole && !error) error = ListWriteError ? ListWriteError : errno;
    HeldLineEnd = false;
#endif
    if (whole && fsync(fd) != 0) {
        whole = false;
        error = errno;
    }
    // What is still buffered of a list given up must not reach the file when
    // it is closed, over the contents put back.
    if (!whole) __fpurge(file);
    if (ListInPlace) {
        // Put the previous list back; failing that, leave nothing that
        // looks like a whole list.
        if (!whole && (ftruncate(fd, ListKept) != 0 || !WriteWhole(fd, PreviousList, ListKept) || fsync(fd) != 0) &&
            ftruncate(fd, 0) != 0) {
            // Neither could be done: the file is what the failed writes made
            // it, and the run reports its failure.
        }
        // glibc's fclose can report success after a failed flush; the flush
        // above was checked on its own.
        if (std::fclose(file) != 0) whole = false;
        PreviousList.clear();
        PreviousList.shrink_to_fit();
        return whole ? ListClose::Placed : ListClose::Failed;
    }
    if (std::fclose(file) != 0 && whole) {
        whole = false;
        error = errno;
    }
    bool refused = false;
    if (whole) {
        if (rename(NewListPath.c_str(), ListPath.c_str()) == 0) {
            SyncFolderOf(ListPath.c_str());
            return ListClose::Placed;
        }
        error = errno;
        refused = RenameRefused(error);
    }
    unlink(NewListPath.c_str());
    errno = error;
    return refused || NoRoom(error) ? ListClose::InPlaceNeeded : ListClose::Failed;
}

std::FILE* OpenOldListFile(const char* path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    std::FILE* file = nullptr;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) file = fdopen(fd, "r");
    if (!file) close(fd);
    return file;
}

void RemoveLeftoverListFile(const char* path) {
    for (const std::string& name : {NewListNameOf(path), SecondNewListNameOf(path)}) unlink(name.c_str());
}

std::string LeftoverListFile(const char* path) {
    for (const std::string& name : {NewListNameOf(path), SecondNewListNameOf(path)}) {
        struct stat info;
        if (lstat(name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return name;
    }
    return "";
}

bool CanWriteListFile(const char* path) {
    if (IsDirectory(path)) {
        errno = EISDIR;
        return false;
    }
    if (faccessat(AT_FDCWD, (FolderOf(path) + ".").c_str(), W_OK, AT_EACCESS) == 0) return true;
    if (!RefusesNewFiles(errno)) return false;
    // No list to rewrite in place: the reason is the folder's refusal.
    const int refused = errno;
    struct stat info;
    if (lstat(path, &info) != 0) {
        if (errno == ENOENT) errno = refused;
        return false;
    }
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
    bool read = regular && ReadFrom(fd, 0, *contents);
    int error = errno;
    close(fd);
    errno = error;
    return read;
}

}  // namespace os
