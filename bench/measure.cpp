// SPDX-License-Identifier: Apache-2.0
// Runs one command and prints its wall time in seconds, its peak resident
// memory in KiB, and its user and system processor time in seconds, from
// wait4: what wall time the two leave is time spent waiting (on the disk,
// for a sync, or for the processor on a busy machine). A small C++ parent keeps its own footprint out
// of the child's figure, which a fork of the Python driver would not.
#include <cstdio>
#include <ctime>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: measure COMMAND [ARGUMENT]...\n");
        return 2;
    }
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child;
    if (posix_spawnp(&child, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    int status;
    rusage usage;
    if (wait4(child, &status, 0, &usage) != child) return 2;
    clock_gettime(CLOCK_MONOTONIC, &end);
    double wall =
        static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    std::printf("%.6f %ld %.6f %.6f\n", wall, usage.ru_maxrss, seconds(usage.ru_utime), seconds(usage.ru_stime));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
