// SPDX-License-Identifier: Apache-2.0
// The list file "Roms.lst": its line format, its writing and the finishing
// note.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "romlist.h"
#include "support/platform.h"
#include "support/scan.h"
#include "support/temp_strings.h"

const char* const ListFileName = "Roms.lst";

// The longest line, of a name of os::NameCapacity - 1 bytes (its title four
// bytes shorter, a colon and a line feed), fits the buffer it is copied into.
static_assert(2 * (os::NameCapacity - 1) - 4 + 2 < FixedBufferSize);

char* TitleOf(const char* name) {
    int length = static_cast<int>(std::strlen(name));
    char* title = TempString(length);
    // Below five bytes the middle length goes negative; -1 makes MidOf run
    // to the end, so 'smc' keeps its whole name as 'Smc'.
    int middle = -1;
    if (length >= 5) {
        int cut = SplitCharacterStart(name, length - 4);
        if (cut == 0) return title;  // the name's only character would be split
        middle = cut - 1;
    }
    return JoinInto(title, {UpperOf(LeftOf(name, 1)), MidOf(name, 2, middle)});
}

const char* ListLineOf(const char* name) {
    JoinInto(WorkBuffer, {UpperOf(name), ":", TitleOf(name), CharsOf(10, 0, 0, 0, 0, 0, 0, 0, 0, 0)});
    return std::strcpy(CurrentName, WorkBuffer);
}

namespace {

bool WriteLines(std::FILE* file) {
    for (int index = 1; index < RomCount(); ++index) {
        const char* line = ListLineOf(RomSlot(index));
        std::size_t length = std::strlen(line);
        if (std::fwrite(line, 1, length, file) != length) return false;
    }
    return true;
}

// The whole list, for the journal of a run that renamed something: its
// undo must tell whether Roms.lst still holds what this run wrote.
std::string PlannedListContents() {
    std::string contents;
    for (int index = 1; index < RomCount(); ++index) contents += ListLineOf(RomSlot(index));
    return contents;
}

void ShowPlannedList() {
    if (!os::CanWriteListFile(ListFileName)) {
        std::string text = std::string("romlist: cannot write '") + ListFileName + "': " + os::LastErrorText() + "\n";
        FailRun(text.c_str());
    }
    std::printf("%s would hold:\n", ListFileName);
    for (int index = 1; index < RomCount(); ++index) std::fputs(ListLineOf(RomSlot(index)), stdout);
}

}  // namespace

void WriteRomList() {
    if (DryRun) return ShowPlannedList();
    if (Journaling()) JournalListFile(ListFileName);
    std::FILE* file = nullptr;
    os::ListOpen opened = os::OpenListFile(ListFileName, &file);
    if (opened == os::ListOpen::OutOfMemory) throw std::bad_alloc();
    if (opened != os::ListOpen::Opened) FailRun("Can't open file");
    bool written;
    try {
        written = WriteLines(file);
        if (written && Journaling()) JournalWrittenList(PlannedListContents());
    } catch (...) {
        os::CloseListFile(file, false);
        throw;
    }
    if (!os::CloseListFile(file, written)) FailRun("Can't write file");
    FinishJournal();
    if (FileExists(ListFileName)) {
        JoinInto(WorkBuffer, {"Roms.lst successfully built.", "\r\n", "\r\n", "  Another semi-useful tool", "\r\n",
                              "  from your friend Tamblix", "\r\n", ""});
        std::strcpy(MessageText, WorkBuffer);
        os::MessageBoxA(nullptr, MessageText, "Finished :: 4417R6", os::BoxOk);
    }
}
