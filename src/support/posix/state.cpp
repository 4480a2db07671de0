// SPDX-License-Identifier: Apache-2.0
// POSIX state folder, folder and entry identity, and the sync of a file.
#include "posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform_shared.h"

namespace os {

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
    *fingerprint = FingerprintOf(static_cast<unsigned long long>(info.st_size),
                                 static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull +
                                     static_cast<unsigned long long>(info.st_mtim.tv_nsec));
    return true;
}

const char* StateFolderDisplayName() {
    return "$XDG_STATE_HOME/romlist (by default ~/.local/state/romlist)";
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
