// SPDX-License-Identifier: Apache-2.0
// The floor romlist is measured against: the same catalogue done by the
// leanest program, written as plain C. One readdir pass with the suffix test,
// strdup of each ROM name, qsort of the pointers with romlist's comparison,
// and each line streamed through a stdio buffer as it is formed (floor.h).
// It renames nothing, checks little, never syncs and loads no C++ run-time
// (it is linked with --as-needed), so that it is a floor rather than a peer.
#include "floor.h"

int main(void) {
    char** names;
    size_t count;
    if (ReadRomNames(&names, &count) != 0) return 1;
    qsort(names, count, sizeof *names, Compare);
    return WriteList(names, count);
}
