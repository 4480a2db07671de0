// SPDX-License-Identifier: Apache-2.0
// The floor of a run that shortens names: the reference's catalogue, written
// as plain C, with a no-replace rename of each ROM name over 31 bytes to its
// first 27 and last 4 bytes (cut where they fall). One readdir pass with
// strdup of each ROM name, a renameat2(RENAME_NOREPLACE) for each long one,
// its short name put in its place, qsort with romlist's comparison, and each
// line streamed through a stdio buffer (floor.h). It keeps no journal, looks
// for no companion, never syncs and loads no C++ run-time (it is linked with
// --as-needed), so that it is a floor rather than a peer.
#include <fcntl.h>

#include "floor.h"

int main(void) {
    char** names;
    size_t count;
    if (ReadRomNames(&names, &count) != 0) return 1;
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
    return WriteList(names, count);
}
