// SPDX-License-Identifier: Apache-2.0
// What the floors of the bench (reference.cpp, rename_floor.cpp) share,
// written as plain C: the suffix test, romlist's comparison, the walk that
// gathers the ROM names and the writing of the list.
#pragma once

#include <dirent.h>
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

// One readdir pass over the current folder with the suffix test, strdup of
// each ROM name into *names (null while there are none), *count of them.
// 0 on success, 1 when the folder cannot be read or memory runs out.
static int ReadRomNames(char*** names, size_t* count) {
    DIR* dir = opendir(".");
    if (!dir) return 1;
    char** found = NULL;
    size_t used = 0, capacity = 0;
    struct dirent* entry;
    while ((entry = readdir(dir))) {
        if (!IsRom(entry->d_name, strlen(entry->d_name))) continue;
        if (used == capacity) {
            capacity = capacity ? 2 * capacity : 1024;
            found = (char**)realloc(found, capacity * sizeof *found);
            if (!found) return 1;
        }
        if (!(found[used++] = strdup(entry->d_name))) return 1;
    }
    closedir(dir);
    *names = found;
    *count = used;
    return 0;
}

// Writes Roms.lst, each line streamed through a stdio buffer as it is
// formed: the name in capitals, a colon, the title (the name less its last
// four bytes, first byte capitalised; a name under five bytes whole), a
// line feed. Names that are no UTF-8 cut where they fall. 0 once written
// whole, 1 otherwise.
static int WriteList(char* const* names, size_t count) {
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
