// SPDX-License-Identifier: Apache-2.0
// Faults that no file system or limit can provoke on demand, for trust.py:
// loaded with LD_PRELOAD into romlist, it makes readdir fail with EIO, or
// malloc, calloc and realloc fail, at a chosen moment. It is set up by the
// environment of the process:
//
//   ROMLIST_SHIM_READDIR_WALK=K   fail the K-th walk of a folder (the K-th
//                                 opendir)...
//   ROMLIST_SHIM_READDIR_AFTER=N  ...after it has handed out N entries
//   ROMLIST_SHIM_MALLOC_AFTER=N   let N allocations of the main thread
//                                 succeed, fail the rest
//   ROMLIST_SHIM_FLOCK_ERROR=E    fail every flock with errno E (a number),
//                                 appending a byte to the file named by
//                                 ROMLIST_SHIM_FLOCK_LOG, if set, each time
//   ROMLIST_SHIM_NO_EXCL=1        drop O_EXCL from every open that creates,
//                                 as a network file system that passes no
//                                 O_EXCL on does
//   ROMLIST_SHIM_NO_EXCL_IN=DIR   the same for creates in the folder DIR (an
//                                 absolute path, as the current folder is
//                                 named) and below it alone
//   ROMLIST_SHIM_CLAIM_ERROR=E    fail with errno E every exclusive create
//                                 of a ROM name in the current folder (a
//                                 claim), as fusefat fails creates after a
//                                 rename over an empty file
//   ROMLIST_SHIM_CLAIM_FILLED=K   make the K-th claim's create open a file
//                                 that another program has just written,
//                                 as a racing writer would on a file system
//                                 that passes no O_EXCL on
//   ROMLIST_SHIM_RENAME_EIO=PATTERN
//                                 make every rename, renameat and renameat2
//                                 whose source's last name matches the
//                                 fnmatch PATTERN, then fail it with EIO, as
//                                 a card pulled or a share dropping loses
//                                 the reply of a rename that reached the disk
//   ROMLIST_SHIM_MALLOC_COUNT=F   count the main thread's allocations in
//                                 file F, which must
//                                 exist and hold at least 24 bytes: three
//                                 native 64-bit numbers, the allocations
//                                 made so far, those made before the
//                                 program's own code began (the C and C++
//                                 run-times' start-up), and those made
//                                 before its last rename() (which commits
//                                 the list). A mapped counter survives _exit
//                                 and SIGKILL alike
//
// Unset, each hook only forwards. Allocation hooks forward to glibc's own
// __libc_* entry points, never through dlsym, which may itself allocate.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
}

namespace {

// Reads a decimal variable; -1 when unset or empty.
long NumberFrom(const char* variable) {
    const char* text = getenv(variable);
    if (!text || !*text) return -1;
    return strtol(text, nullptr, 10);
}

// Allocation settings are read once the environment exists: glibc may
// allocate before it has set up environ, and those early calls only count.
bool AllocationsConfigured = false;
long AllocationsAllowed = -1;
// The three numbers of ROMLIST_SHIM_MALLOC_COUNT.
enum { Made, BeforeProgram, BeforeRename, Counters };
volatile uint64_t* MappedCount = nullptr;
uint64_t AllocationsMade = 0;

void ConfigureAllocations() {
    if (AllocationsConfigured || !environ) return;
    AllocationsConfigured = true;
    AllocationsAllowed = NumberFrom("ROMLIST_SHIM_MALLOC_AFTER");
    if (const char* path = getenv("ROMLIST_SHIM_MALLOC_COUNT")) {
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            void* map = mmap(nullptr, Counters * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            if (map != MAP_FAILED) MappedCount = static_cast<volatile uint64_t*>(map);
        }
    }
}

// Counts one allocation of the main thread; false when it must fail. The
// lock's renewal thread allocates each time it wakes, every 2 s, so that
// how many allocations it has made, and where they fall among the main
// thread's, depends on how long the run takes: its own are neither counted
// nor failed, and the main thread's count is the same for every run.
bool AllocationAllowed() {
    if (gettid() != getpid()) return true;
    ConfigureAllocations();
    ++AllocationsMade;
    if (MappedCount) MappedCount[Made] = AllocationsMade;
    return AllocationsAllowed < 0 || AllocationsMade <= static_cast<uint64_t>(AllocationsAllowed);
}

void NoteAllocationsBefore(int counter) {
    ConfigureAllocations();
    if (MappedCount) MappedCount[counter] = AllocationsMade;
}

// The walk being counted: romlist has one folder open at a time, so the
// last opendir's stream is the only one that can fail.
long WalksStarted = 0;
DIR* FailingWalk = nullptr;
long EntriesHandedOut = 0;

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// True when this call on dir must fail rather than return an entry.
bool ReadMustFail(DIR* dir) {
    if (dir != FailingWalk) return false;
    if (EntriesHandedOut >= NumberFrom("ROMLIST_SHIM_READDIR_AFTER")) return true;
    ++EntriesHandedOut;
    return false;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    if (!AllocationAllowed()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if (!AllocationAllowed()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    if (!AllocationAllowed()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(pointer, size);
}

// The program's _start calls this, which runs the static initialisers and
// then main. What was allocated by the time main starts, the run-times'
// start-up and initialisers made: among it libstdc++'s reserve for throwing
// when memory is short, which a statically linked libstdc++ takes in the
// program's own initialisers, without which nothing can be thrown at all.
using Main = int (*)(int, char**, char**);
Main RealMain = nullptr;

int CountedMain(int argc, char** argv, char** envp) {
    NoteAllocationsBefore(BeforeProgram);
    return RealMain(argc, argv, envp);
}

int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtld_fini)(),
                      void* stack_end) {
    static auto real = Next<int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*)>("__libc_start_main");
    RealMain = main;
    return real(CountedMain, argc, argv, init, fini, rtld_fini, stack_end);
}

// Whether a rename from path, made, must then fail with EIO.
bool ReplyLost(const char* path, int result) {
    const char* pattern = getenv("ROMLIST_SHIM_RENAME_EIO");
    if (result != 0 || !pattern || !*pattern) return false;
    const char* slash = strrchr(path, '/');
    if (fnmatch(pattern, slash ? slash + 1 : path, 0) != 0) return false;
    errno = EIO;
    return true;
}

// romlist calls rename() only to put the new list in place (and, on file
// systems without a no-replace rename, to move a ROM over its claim).
int rename(const char* from, const char* to) {
    static auto real = Next<int (*)(const char*, const char*)>("rename");
    NoteAllocationsBefore(BeforeRename);
    int result = real(from, to);
    return ReplyLost(from, result) ? -1 : result;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    static auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
    int result = real(fromFolder, from, toFolder, to);
    return ReplyLost(from, result) ? -1 : result;
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    static auto real = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    int result = real(fromFolder, from, toFolder, to, flags);
    return ReplyLost(from, result) ? -1 : result;
}

int flock(int fd, int operation) {
    static auto real = Next<int (*)(int, int)>("flock");
    long error = NumberFrom("ROMLIST_SHIM_FLOCK_ERROR");
    if (error < 0) return real(fd, operation);
    if (const char* log = getenv("ROMLIST_SHIM_FLOCK_LOG")) {
        int out = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (out >= 0) {
            if (write(out, "f", 1) != 1) {
            }
            close(out);
        }
    }
    errno = static_cast<int>(error);
    return -1;
}

// Whether path is a ROM name of the current folder, as a claim is.
bool IsClaim(const char* path) {
    size_t length = strlen(path);
    if (strchr(path, '/') || length < 4) return false;
    const char* tail = path + length - 4;
    return strcasecmp(tail, ".smc") == 0 || strcasecmp(tail, ".sfc") == 0 || strcasecmp(tail, ".fig") == 0;
}

// The claims' exclusive creates so far.
long ClaimsMade = 0;

// Whether path, from the current folder, is in the folder that
// ROMLIST_SHIM_NO_EXCL_IN names, or below it. Stack buffers only: malloc is
// hooked too.
bool InFolderWithoutExcl(const char* path) {
    const char* folder = getenv("ROMLIST_SHIM_NO_EXCL_IN");
    if (!folder || !*folder) return false;
    char full[8192];
    if (path[0] == '/') {
        if (strlen(path) >= sizeof full) return false;
        strcpy(full, path);
    } else {
        if (!getcwd(full, sizeof full) || strlen(full) + 1 + strlen(path) >= sizeof full) return false;
        strcat(full, "/");
        strcat(full, path);
    }
    size_t length = strlen(folder);
    return strncmp(full, folder, length) == 0 && (full[length] == '\0' || full[length] == '/');
}

// open and open64, with O_EXCL dropped from a create when asked, and a
// claim's create failed when asked.
#define ROMLIST_SHIM_OPEN(name)                                                                          \
    int name(const char* path, int flags, ...) {                                                         \
        static auto real = Next<int (*)(const char*, int, ...)>(#name);                                  \
        mode_t mode = 0;                                                                                 \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                             \
            va_list arguments;                                                                           \
            va_start(arguments, flags);                                                                  \
            mode = static_cast<mode_t>(va_arg(arguments, int));                                          \
            va_end(arguments);                                                                           \
        }                                                                                                \
        if ((flags & O_CREAT) && (NumberFrom("ROMLIST_SHIM_NO_EXCL") == 1 || InFolderWithoutExcl(path))) \
            flags &= ~O_EXCL;                                                                            \
        if ((flags & O_CREAT) && (flags & O_EXCL) && IsClaim(path)) {                                    \
            if (long error = NumberFrom("ROMLIST_SHIM_CLAIM_ERROR"); error > 0) {                        \
                errno = static_cast<int>(error);                                                         \
                return -1;                                                                               \
            }                                                                                            \
            if (++ClaimsMade == NumberFrom("ROMLIST_SHIM_CLAIM_FILLED")) {                               \
                int racer = real(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);                              \
                if (racer >= 0 && write(racer, "racer", 5) == 5 && close(racer) == 0) flags &= ~O_EXCL;  \
            }                                                                                            \
        }                                                                                                \
        return real(path, flags, mode);                                                                  \
    }
ROMLIST_SHIM_OPEN(open)
ROMLIST_SHIM_OPEN(open64)

DIR* opendir(const char* name) {
    static auto real = Next<DIR* (*)(const char*)>("opendir");
    DIR* dir = real(name);
    if (!dir) return dir;
    long walk = NumberFrom("ROMLIST_SHIM_READDIR_WALK");
    ++WalksStarted;
    if (walk == WalksStarted) {
        FailingWalk = dir;
        EntriesHandedOut = 0;
    }
    return dir;
}

int closedir(DIR* dir) {
    static auto real = Next<int (*)(DIR*)>("closedir");
    if (dir == FailingWalk) FailingWalk = nullptr;
    return real(dir);
}

struct dirent* readdir(DIR* dir) {
    static auto real = Next<struct dirent* (*)(DIR*)>("readdir");
    if (ReadMustFail(dir)) {
        errno = EIO;
        return nullptr;
    }
    return real(dir);
}

struct dirent64* readdir64(DIR* dir) {
    static auto real = Next<struct dirent64* (*)(DIR*)>("readdir64");
    if (ReadMustFail(dir)) {
        errno = EIO;
        return nullptr;
    }
    return real(dir);
}

}  // extern "C"
