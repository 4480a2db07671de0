// SPDX-License-Identifier: Apache-2.0
// The list file "Roms.lst": its line format, its writing and the finishing
// note.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "romlist.h"
#include "support/platform.h"
#include "support/scan.h"
#include "support/temp_strings.h"

const char* const ListFileName = "Roms.lst";

char* TitleOf(const char* name) {
    int middle = static_cast<int>(std::strlen(name)) - 5;
    // Below five characters the middle length goes negative; -1 makes MidOf
    // run to the end, so 'smc' keeps its whole name as 'Smc'.
    if (middle < 0) middle = -1;
    char* title = TempString(static_cast<int>(std::strlen(name)));
    return JoinInto(title, {UpperOf(LeftOf(name, 1)), MidOf(name, 2, middle)});
}

const char* ListLineOf(const char* name) {
    JoinInto(WorkBuffer, {UpperOf(name), ":", TitleOf(name), CharsOf(10, 0, 0, 0, 0, 0, 0, 0, 0, 0)});
    return std::strcpy(CurrentName, WorkBuffer);
}

namespace {

// glibc's fclose can return 0 after a flush that failed, so every step is
// checked on its own.
bool WriteLines(std::FILE* file) {
    for (int index = 1; index < RomCount(); ++index) {
        const char* line = ListLineOf(RomSlot(index));
        std::size_t length = std::strlen(line);
        if (std::fwrite(line, 1, length, file) != length) return false;
    }
    return std::fflush(file) == 0 && !std::ferror(file);
}

}  // namespace

void WriteRomList() {
    if (DryRun) {
        std::printf("%s would hold:\n", ListFileName);
        for (int index = 1; index < RomCount(); ++index) std::fputs(ListLineOf(RomSlot(index)), stdout);
        return;
    }
    if (FileExists(ListFileName)) os::DeleteFileA(ListFileName);
    std::FILE* file = os::OpenListFile(ListFileName);
    if (!file) {
        std::fputs("Can't open file", stderr);
        std::exit(1);
    }
    bool written = WriteLines(file);
    if (std::fclose(file) != 0) written = false;
    if (!written) {
        os::DeleteFileA(ListFileName);
        std::fputs("Can't write file", stderr);
        std::exit(1);
    }
    if (FileExists(ListFileName)) {
        JoinInto(WorkBuffer, {"Roms.lst successfully built.", "\r\n", "\r\n", "  Another semi-useful tool", "\r\n",
                              "  from your friend Tamblix", "\r\n", ""});
        std::strcpy(MessageText, WorkBuffer);
        os::MessageBoxA(nullptr, MessageText, "Finished :: 4417R6", os::BoxOk);
    }
}
