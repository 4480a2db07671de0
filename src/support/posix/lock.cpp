// SPDX-License-Identifier: Apache-2.0
// POSIX folder lock: an flock on the folder itself.
#include "../platform.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace os {

void LockFolder(bool exclusive) {
    // The descriptor stays open, and with it the lock, until the process ends.
    int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    while (flock(folder, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
}

}  // namespace os
