// SPDX-License-Identifier: Apache-2.0
// POSIX rename that never replaces (and its claim where the kernel cannot
// promise it), deletion, attributes, and the folder's letter-case probe.
#include "posix.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform_shared.h"

namespace os {

namespace {

// rename(2) silently replaces a file or an empty directory, so the no-replace
// promise comes from renameat2 where the kernel has it.
int RenameNoReplace(const char* existing, const char* newName) {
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

// Whether exclusive creates can be trusted on the file system of the
// current folder, ExclusiveDevice: -1 until probed, before the first claim
// on each file system a run claims names on (a run of several folders may
// go from a card to a share). A file system that lets a second exclusive
// create of a name open the file the first one made (some network file
// systems pass no O_EXCL on) would let a claim open another program's file
// as its own.
int ExclusiveCreates = -1;
dev_t ExclusiveDevice;
// Set once an exclusive create opened a file with something in it: no
// probe is believed after that, on any file system, for the rest of the run.
bool ClaimsDistrusted = false;

bool ExclusiveCreatesWork() {
    struct stat here;
    if (ClaimsDistrusted || stat(".", &here) != 0) return false;
    if (ExclusiveCreates >= 0 && here.st_dev == ExclusiveDevice) return ExclusiveCreates == 1;
    ExclusiveCreates = -1;
    ExclusiveDevice = here.st_dev;
    std::string probe = ClaimProbePath();
    int first = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (first < 0) return false;  // asked again at the next claim
    bool written = write(first, "x", 1) == 1;
    close(first);
    int second = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ExclusiveCreates = written && second < 0 && errno == EEXIST;
    if (second >= 0) close(second);
    unlink(probe.c_str());
    return ExclusiveCreates == 1;
}

// Set when the last MoveFileA failed for want of a rename that is sure
// never to replace.
bool NoSafeRenameHere = false;

// Some file systems (FUSE exFAT and NTFS, FAT, SMB shares) cannot promise
// no-replace. There the new name is claimed first with an exclusive create,
// an empty file for a file or a link and an empty folder for a folder, and
// the entry is renamed over that claim, which only replaces what this
// process made. The claim is recorded in the lock folder before it is made,
// so that a run killed between the claim and the rename leaves a claim that
// the run taking over its lock knows for romlist's own (see LockFolder).
// Checked just before the rename, the claim must still be the empty entry
// made here. What is left is another program removing the claim, or
// filling it, between that check and the rename: that entry would then be
// replaced. No portable call closes that last gap.
// Where a claim's create fails for another reason than the name existing
// (fusefat, after a rename over an empty file, fails later creates with
// ENOENT), the entry is moved as mv -n moves it, under the lock: the name
// is looked at, then renamed to. Another program making that name in the
// instant between the two would see it replaced.
BOOL MoveAsMvDoes(const char* existing, const char* newName) {
    int error = errno;
    struct stat found;
    if (lstat(newName, &found) == 0) {
        errno = EEXIST;
        return 0;
    }
    if (errno != ENOENT) {
        errno = error;
        return 0;
    }
    return rename(existing, newName) == 0;
}

BOOL MoveOverClaim(const char* existing, const char* newName) {
    struct stat source, claim, found;
    if (lstat(existing, &source) != 0) return 0;
    // Nothing is claimed where something already is: the claim is for a
    // free name only, and the record says so.
    if (lstat(newName, &found) == 0) {
        errno = EEXIST;
        return 0;
    }
    if (!ClaimsAreRecorded() || !ExclusiveCreatesWork()) {
        NoSafeRenameHere = true;
        errno = ENOTSUP;
        return 0;
    }
    bool folder = S_ISDIR(source.st_mode);
    int index = RecordClaim(existing, newName);
    if (index < 0) return 0;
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
        if (fd < 0) return errno == EEXIST ? 0 : MoveAsMvDoes(existing, newName);
    }
    if (fstat(fd, &claim) != 0) {
        int error = errno;
        close(fd);
        RemoveClaim(newName, index);
        errno = error;
        return 0;
    }
    if (!folder && claim.st_size != 0) {
        // An exclusive create that opened a file with something in it: not
        // ours, and no claim can be trusted again.
        close(fd);
        ClaimsDistrusted = true;
        NoSafeRenameHere = true;
        errno = EEXIST;
        return 0;
    }
    bool ours = lstat(newName, &found) == 0 && found.st_dev == claim.st_dev && found.st_ino == claim.st_ino &&
                (folder || found.st_size == 0);
    // Closed before the rename: libfuse hides a file that is open when it is
    // replaced under a name of its own until it is closed.
    close(fd);
    if (ours && rename(existing, newName) == 0) return 1;
    int error = ours ? errno : EEXIST;
    // Only what is still the empty claim is removed.
    RemoveClaim(newName, index);
    errno = error;
    return 0;
}

// The folder (its device and inode) whose file system was found to refuse
// no-replace renames, so that each later rename there goes straight to the
// claim: on FUSE exFAT each refused call costs the file system two look-ups
// of a name in the whole folder. Known is false until a refusal.
bool RefusingFolderKnown = false;
dev_t RefusingDevice;
ino_t RefusingInode;

bool InRefusingFolder() {
    struct stat here;
    return RefusingFolderKnown && stat(".", &here) == 0 && here.st_dev == RefusingDevice &&
           here.st_ino == RefusingInode;
}

BOOL MoveNoReplace(const char* existing, const char* newName) {
    // The seam stands for a refusal, and is not remembered as one.
    if (!NoReplaceRenameFails && !InRefusingFolder()) {
        if (RenameNoReplace(existing, newName) == 0) return 1;
        if (!NoReplaceUnsupported(errno)) return 0;
        struct stat here;
        RefusingFolderKnown = stat(".", &here) == 0;
        RefusingDevice = here.st_dev;
        RefusingInode = here.st_ino;
    }
    return MoveOverClaim(existing, newName);
}

}  // namespace

bool NoReplaceRenameFails = false;

bool NoSafeRename() {
    return NoSafeRenameHere;
}

BOOL MoveFileA(const char* existing, const char* newName) {
    NoSafeRenameHere = false;
    return MoveNoReplace(existing, newName);
}

BOOL DeleteFileA(const char* path) {
    return unlink(path) == 0;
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
    std::string other = OtherCaseOf(name);
    struct stat one, two;
    if (other == name || lstat(name, &one) != 0 || lstat(other.c_str(), &two) != 0 || one.st_dev != two.st_dev)
        return false;
    if (one.st_ino == two.st_ino) return true;
    // FUSE file systems such as exFAT number each spelling that is looked up
    // apart, so one entry shows two inodes; only the listing tells it from
    // a second entry of its own.
    return !FolderListsExactly(other.c_str());
}

}  // namespace os
