// SPDX-License-Identifier: Apache-2.0
// The floor of a run that shortens names: the reference's catalogue, written
// as plain C, with a no-replace rename of each ROM name over 31 bytes to its
// first 27 and last 4 bytes (cut where they fall). One readdir pass with
// strdup of each ROM name, a renameat2(RENAME_NOREPLACE) for each long one,
// its short name put in its place, qsort with romlist's comparison, and each line
// streamed through a stdio buffer. It keeps no journal, looks for no
// companion, never syncs and loads no C++ run-time (it is linked with
// --as-needed), so that it is a floor rather than a peer.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char Fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c;
}

static char Upper(char c) {
    return c >= 'a' && c <= 'z' ? (char)(c - 32) : c;
}

static int IsRom(const char* name, size_t length) {
    if (length < 3) return 0;
    unsigned char a = Fold((unsigned char)name[length - 3]), b = Fold((unsigned char)name[length - 2]),
                  c = Fold((unsigned char)name[length - 1]);
    return (a == 's' && b == 'm' && c == 'c') || (a == 'f' && b == 'i' && c == 'g') ||
           (a == 's' && b == 'f' && c == 'c');
}

static int Compare(const void* left, const void* right) {
    const char* a = *(const char* const*)left;
    const char* b = *(const char* const*)right;
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    while (*x && Fold(*x) == Fold(*y)) ++x, ++y;
    int folded = Fold(*x) - Fold(*y);
    return folded != 0 ? folded : strcmp(a, b);
}

int main(void) {
    DIR* dir = opendir(".");
    if (!dir) return 1;
    char** names = NULL;
    size_t count = 0, capacity = 0;
    struct dirent* entry;
    while ((entry = readdir(dir))) {
        if (!IsRom(entry->d_name, strlen(entry->d_name))) continue;
        if (count == capacity) {
            capacity = capacity ? 2 * capacity : 1024;
            names = (char**)realloc(names, capacity * sizeof *names);
            if (!names) return 1;
        }
        if (!(names[count++] = strdup(entry->d_name))) return 1;
    }
    closedir(dir);
    // After the walk, so that it never meets a name it made; the short name
    // takes the long one's place.
    char shortName[32];
    for (size_t i = 0; i < count; ++i) {
        size_t length = strlen(names[i]);
        if (length <= 31) continue;
        memcpy(shortName, names[i], 27);
        memcpy(shortName + 27, names[i] + length - 4, 5);
        if (renameat2(AT_FDCWD, names[i], AT_FDCWD, shortName, RENAME_NOREPLACE) == 0) strcpy(names[i], shortName);
    }
    qsort(names, count, sizeof *names, Compare);
    FILE* file = fopen("Roms.lst", "wb");
    if (!file) return 1;
    static char line[2 * 4096 + 2];
    for (size_t i = 0; i < count; ++i) {
        const char* name = names[i];
        size_t length = strlen(name), at = 0;
        for (size_t k = 0; k < length; ++k) line[at++] = Upper(name[k]);
        line[at++] = ':';
        size_t title = length >= 5 ? length - 4 : length;
        line[at++] = Upper(name[0]);
        memcpy(line + at, name + 1, title - 1);
        at += title - 1;
        line[at++] = '\n';
        if (fwrite(line, 1, at, file) != at) return 1;
    }
    return fclose(file) != 0;
}
