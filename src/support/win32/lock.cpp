// SPDX-License-Identifier: Apache-2.0
// Windows folder lock: a named mutex named by the folder's identity.
#include "win32.h"

#include <cstdio>

#include "../platform_shared.h"

namespace os {

namespace {

// The folder's lock, held until the process ends; Windows then releases it
// as abandoned, which the next run takes as free.
::HANDLE FolderLock = nullptr;

}  // namespace

// Serialises romlist runs in the current folder: waits until no other run
// holds the folder, then holds it until this process ends. Windows locks no
// byte ranges of a folder, and a folder opened without sharing would refuse
// this run's own renames, so the lock is a named mutex, named by the
// folder's volume and file index. It serialises the runs of one machine,
// shared and exclusive alike: two dry runs wait for each other too. Where
// there is no such identity or mutex, the run goes on unlocked. An
// exclusive lock then removes the new list a run that died left behind.
void LockFolder(bool exclusive) {
    Identity folder;
    if (!FolderLock && IdentityOf(".", &folder)) {
        char name[80];
        for (const char* scope : {"Global", "Local"}) {
            std::snprintf(name, sizeof name, "%s\\romlist-folder-%08lx-%08lx%08lx", scope, folder.volume, folder.high,
                          folder.low);
            if ((FolderLock = ::CreateMutexA(nullptr, FALSE, name))) break;
        }
        if (FolderLock) {
            ::DWORD waited = ::WaitForSingleObject(FolderLock, INFINITE);
            if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
                ::CloseHandle(FolderLock);
                FolderLock = nullptr;
            }
        }
    }
    if (exclusive) ::DeleteFileA(NewListNameOf("Roms.lst").c_str());
}

}  // namespace os
