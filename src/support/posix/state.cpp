// SPDX-License-Identifier: Apache-2.0
// POSIX state folder (the effective user's own, refused when another's),
// folder identity (with the volume's serial or UUID) and entry
// fingerprints, and the sync of a file.
#include "posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "../platform_shared.h"

namespace os {

const char* StateFolderDisplayName() {
    return "$XDG_STATE_HOME/romlist (by default ~/.local/state/romlist)";
}

namespace {

// File systems that number their entries afresh at each mount (or at each
// lookup), told by statfs: FAT (vfat, msdos), the kernel's exFAT, every
// FUSE file system (exfat-fuse, ntfs-3g, fusefat, sshfs...), SMB and CIFS.
bool NumbersAfresh(unsigned int type) {
    switch (type) {
        case 0x4d44:      // MSDOS_SUPER_MAGIC
        case 0x2011BAB0:  // EXFAT_SUPER_MAGIC
        case 0x65735546:  // FUSE_SUPER_MAGIC
        case 0x517B:      // SMB_SUPER_MAGIC
        case 0xFF534D42:  // CIFS_SUPER_MAGIC
        case 0xFE534D42:  // SMB2_SUPER_MAGIC
            return true;
        default:
            return false;
    }
}

// What statx tells of an entry, from lstat where the kernel has no statx.
struct EntryStat {
    unsigned long long device, inode, size;
    long long mtime;
    unsigned int mtimeNanoseconds;
    bool birth;
    long long btime;
    unsigned int btimeNanoseconds;
};

bool StatOf(const char* name, EntryStat* entry) {
    struct statx info;
    if (statx(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME, &info) == 0) {
        *entry = {makedev(info.stx_dev_major, info.stx_dev_minor),
                  info.stx_ino,
                  info.stx_size,
                  info.stx_mtime.tv_sec,
                  info.stx_mtime.tv_nsec,
                  (info.stx_mask & STATX_BTIME) != 0,
                  info.stx_btime.tv_sec,
                  info.stx_btime.tv_nsec};
        return true;
    }
    if (errno != ENOSYS && errno != EPERM) return false;
    struct stat plain;
    if (lstat(name, &plain) != 0) return false;
    *entry = {plain.st_dev,
              plain.st_ino,
              static_cast<unsigned long long>(plain.st_size),
              plain.st_mtim.tv_sec,
              static_cast<unsigned int>(plain.st_mtim.tv_nsec),
              false,
              0,
              0};
    return true;
}

// The identity of what entry is, with its inode: its birth time, or
// lacking one its size and last change.
std::string StableIdentityOf(const EntryStat& entry) {
    char text[128];
    if (entry.birth)
        std::snprintf(text, sizeof text, "i%llu.b%lld.%09u", entry.inode, entry.btime, entry.btimeNanoseconds);
    else
        std::snprintf(text, sizeof text, "i%llu.s%llu.m%lld.%09u", entry.inode, entry.size, entry.mtime,
                      entry.mtimeNanoseconds);
    return text;
}

// The state folder, open while the process runs.
int StateFd = -1;

// A home or state folder given by the environment counts only when it is
// the effective user's: run as root with another user's environment (sudo
// -E), romlist must not write into that user's home.
bool OwnedByUs(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && info.st_uid == geteuid();
}

// $XDG_STATE_HOME when it is an absolute path (as the base directory rules
// ask) and, if it exists, the effective user's; else ~/.local/state of
// $HOME when that is the effective user's, else of the home the password
// database gives the effective user.
std::string StateFolderPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        struct stat info;
        if (stat(state, &info) != 0 || info.st_uid == geteuid()) return std::string(state) + "/romlist";
    }
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/' || !OwnedByUs(home)) {
        const passwd* user = getpwuid(geteuid());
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
    return true;
}

// Why an entry of the state folder (or the folder) is not to be trusted:
// empty when it is the effective user's and no one else may write to it.
std::string DistrustOf(const struct stat& info) {
    if (info.st_uid != geteuid()) return "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return "others may write to it";
    return "";
}

// The volume's own serial number or UUID, for the file system device is
// the device of: as its boot sector or superblock holds it (FAT, exFAT,
// NTFS, ext2/3/4), where the device (or image) it is mounted from can be
// read; else as udev names it in /dev/disk/by-uuid. Empty when neither
// tells, as for a network share.
std::string SerialOf(const std::string& source) {
    std::string serial;
    int fd = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    unsigned char b[2048];
    if (fd >= 0 && fstat(fd, &info) == 0 && (S_ISBLK(info.st_mode) || S_ISREG(info.st_mode)) &&
        pread(fd, b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
        auto hex = [&](std::size_t at, std::size_t size) {
            char text[3];
            for (std::size_t i = size; i-- > 0;) {
                std::snprintf(text, sizeof text, "%02x", b[at + i]);
                serial += text;
            }
        };
        if (std::memcmp(b + 3, "EXFAT   ", 8) == 0)
            hex(100, 4);
        else if (std::memcmp(b + 82, "FAT32   ", 8) == 0)
            hex(67, 4);
        else if (std::memcmp(b + 54, "FAT1", 4) == 0)
            hex(39, 4);
        else if (std::memcmp(b + 3, "NTFS    ", 8) == 0)
            hex(72, 8);
        else if (b[1024 + 56] == 0x53 && b[1024 + 57] == 0xEF)
            hex(1024 + 104, 16);
    }
    if (fd >= 0) close(fd);
    if (!serial.empty()) return serial;
    char target[PATH_MAX], device[PATH_MAX];
    if (!realpath(source.c_str(), device)) return "";
    DIR* uuids = opendir("/dev/disk/by-uuid");
    while (dirent* entry = uuids ? readdir(uuids) : nullptr) {
        std::string link = std::string("/dev/disk/by-uuid/") + entry->d_name;
        if (entry->d_name[0] != '.' && realpath(link.c_str(), target) && std::strcmp(target, device) == 0) {
            serial = entry->d_name;
            break;
        }
    }
    if (uuids) closedir(uuids);
    return serial;
}

// A field of /proc/self/mountinfo with its octal escapes (\040 for a
// space) undone.
std::string MountField(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// The volume of the folder at path, on device: its serial (SerialOf) and
// path within the volume, "v SERIAL:PATH"; empty when it cannot be told.
// The mount of device whose mount point is the longest start of path is
// the one path is under (a bind mount shows its root within the volume).
std::string VolumeOf(const std::string& path, unsigned long long device) {
    std::string table, best, within, source;
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    char block[4096];
    for (ssize_t got; fd >= 0 && (got = read(fd, block, sizeof block)) > 0 && table.size() < (16u << 20);)
        table.append(block, static_cast<std::size_t>(got));
    if (fd >= 0) close(fd);
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    for (std::size_t start = 0, end; start < table.size(); start = end + 1) {
        end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        const std::string line = table.substr(start, end - start);
        std::vector<std::string> f;
        for (std::size_t start = 0, space; start <= line.size(); start = space + 1) {
            space = line.find(' ', start);
            if (space == std::string::npos) space = line.size();
            f.push_back(line.substr(start, space - start));
        }
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || f[2] != wanted || dash + 2 >= f.size()) continue;
        std::string point = MountField(f[4]);
        bool under = point == "/" || path == point || path.rfind(point + "/", 0) == 0;
        if (!under || point.size() < best.size()) continue;
        best = point;
        std::string rest = point == "/" ? path : path.substr(point.size());
        std::string root = MountField(f[3]);
        within = (root == "/" ? "" : root) + (rest.empty() ? "/" : rest);
        source = MountField(f[dash + 2]);
    }
    if (best.empty()) return "";
    std::string serial = SerialOf(source);
    return serial.empty() ? "" : "v" + serial + ":" + within;
}

}  // namespace

// Entries are known by inode and birth time where the file system numbers
// them for good and gives birth times; elsewhere by their contents.
Fingerprints FolderFingerprints() {
    struct statfs info;
    if (statfs(".", &info) != 0 || NumbersAfresh(static_cast<unsigned int>(info.f_type))) return Fingerprints::Contents;
    EntryStat folder;
    return StatOf(".", &folder) && folder.birth ? Fingerprints::Stable : Fingerprints::Contents;
}

bool EntryFingerprint(const char* name, Fingerprints sort, std::string* print, bool hashed) {
    EntryStat entry;
    if (!StatOf(name, &entry)) return false;
    if (sort == Fingerprints::Stable) {
        *print = StableIdentityOf(entry);
        return true;
    }
    struct stat kind;
    if (lstat(name, &kind) != 0) return false;
    *print = S_ISREG(kind.st_mode) ? "s" + std::to_string(entry.size) : S_ISDIR(kind.st_mode) ? "d" : "o";
    return !hashed || !S_ISREG(kind.st_mode) || AddContentsHash(name, entry.size, print);
}

bool FolderIdentity(std::string* path, std::string* identity) {
    char here[NameCapacity * 4];
    EntryStat folder;
    if (!getcwd(here, sizeof here) || !StatOf(".", &folder)) return false;
    *path = here;
    std::string volume = VolumeOf(*path, folder.device);
    if (FolderFingerprints() == Fingerprints::Stable) {
        // The volume's serial in place of the device number, which another
        // loop device or a new boot gives afresh.
        std::string serial = volume.substr(0, volume.find(':'));
        *identity = (serial.empty() ? "d" + std::to_string(folder.device) : serial) + "." + StableIdentityOf(folder);
    } else {
        *identity = volume;
    }
    return true;
}

bool IsEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

StateFolder OpenStateFolder(bool create, std::string* where, std::string* problem) {
    *where = StateFolderPath();
    if (where->empty()) {
        *problem = "the effective user has no home folder";
        return StateFolder::Refused;
    }
    if (create && !MakeFolders(*where)) {
        *problem = std::strerror(errno);
        return StateFolder::Refused;
    }
    int fd = open(where->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return StateFolder::Missing;
        struct stat info;
        *problem = errno == ENOTDIR && lstat(where->c_str(), &info) == 0 && S_ISLNK(info.st_mode)
                       ? "it is a symbolic link"
                       : std::strerror(errno);
        return StateFolder::Refused;
    }
    struct stat info;
    *problem = fstat(fd, &info) == 0 ? DistrustOf(info) : std::strerror(errno);
    if (!problem->empty()) {
        close(fd);
        return StateFolder::Refused;
    }
    if (StateFd >= 0) close(StateFd);
    StateFd = fd;
    return StateFolder::Opened;
}

bool ListStateFolder(std::vector<std::string>* names) {
    int fd = dup(StateFd);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        if (fd >= 0) close(fd);
        return false;
    }
    rewinddir(dir);
    errno = 0;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
    bool read = errno == 0;
    closedir(dir);
    return read;
}

std::FILE* OpenStateEntry(const char* name, StateOpen how, std::string* problem) {
    int fd;
    if (how == StateOpen::Create) {
        // Appending, so that what is written after TruncateFile follows on.
        fd = openat(StateFd, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else {
        // Looked at before it is opened: opening a device may do something.
        struct stat info;
        if (fstatat(StateFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            *problem = std::strerror(errno);
            return nullptr;
        }
        if (!S_ISREG(info.st_mode)) {
            *problem = S_ISLNK(info.st_mode) ? "it is a symbolic link" : "it is not a regular file";
            return nullptr;
        }
        fd = openat(
            StateFd, name,
            (how == StateOpen::Read ? O_RDONLY : O_WRONLY | O_APPEND) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !(*problem = DistrustOf(info)).empty())) {
            if (problem->empty()) *problem = "it is not a regular file";
            close(fd);
            return nullptr;
        }
    }
    if (fd < 0) {
        *problem = std::strerror(errno);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, how == StateOpen::Read ? "r" : "a");
    if (!file) {
        *problem = std::strerror(errno);
        close(fd);
    }
    return file;
}

bool RemoveStateEntry(const char* name) {
    return unlinkat(StateFd, name, 0) == 0 || errno == ENOENT;
}

bool SyncStateFolder() {
    return fsync(StateFd) == 0;
}

bool TruncateFile(std::FILE* file, long long size) {
    return std::fflush(file) == 0 && ftruncate(fileno(file), static_cast<off_t>(size)) == 0;
}

bool SeekFile(std::FILE* file, long long offset) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::FILE* OpenRegularFile(const char* path, bool* notRegular) {
    *notRegular = false;
    struct stat info;
    if (lstat(path, &info) != 0) return nullptr;
    int fd = S_ISREG(info.st_mode) ? open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    if (S_ISREG(info.st_mode) && fd < 0) return nullptr;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) close(fd);
        *notRegular = true;
        errno = EINVAL;
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "r");
    if (!file) close(fd);
    return file;
}

BOOL SyncFile(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

}  // namespace os
