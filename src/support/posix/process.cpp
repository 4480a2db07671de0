// SPDX-License-Identifier: Apache-2.0
// POSIX process set-up and end, the current folder, the system's error
// text, and memory straight from the system.
#include "../platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace os {

void* MapPages(std::size_t size) {
    // Every page of a block is soon written: one populating call costs less
    // than a fault per page.
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void UnmapPages(void* pages, std::size_t size) {
    if (pages) munmap(pages, size);
}

void PrepareProcess() {
    std::signal(SIGXFSZ, SIG_IGN);
    // A reader that went away (romlist -v | head -1) makes the write fail
    // with EPIPE, told as the output lost once the run is done.
    std::signal(SIGPIPE, SIG_IGN);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Opened read-only, a write to it fails with EBADF, as to a closed one.
        int filler = open("/dev/null", O_RDONLY);
        if (filler >= 0 && filler != fd) {
            dup2(filler, fd);
            close(filler);
        }
    }
}

// The streams write straight to where they lead: what FinishOutput's flush
// told is all there is.
bool DeliverOutput() {
    return true;
}

std::vector<std::string> FolderOperands(const char* operand) {
    return {operand};
}

// A POSIX name is its bytes, which romlist keeps as they are.
std::string NamesUnreadable() {
    return "";
}

bool OutputIsTerminal() {
    return isatty(STDOUT_FILENO);
}

BOOL SetCurrentDirectoryA(const char* path) {
    return chdir(path) == 0;
}

const char* LastErrorText() {
    return std::strerror(errno);
}

void ExitProcess(UINT status) {
    std::fflush(stdout);
    _exit(static_cast<int>(status));
}

}  // namespace os
