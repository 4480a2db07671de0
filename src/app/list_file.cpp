// SPDX-License-Identifier: Apache-2.0
// The list file "Roms.lst": its line format, its writing and the finishing
// note.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "romlist.h"
#include "support/platform.h"
#include "support/scan.h"
#include "support/temp_strings.h"

const char* const ListFileName = "Roms.lst";

// The longest line, of a name of os::NameCapacity - 1 bytes (its title four
// bytes shorter, a colon and a line feed), fits the buffer it is copied into.
static_assert(2 * (os::NameCapacity - 1) - 4 + 2 < FixedBufferSize);

namespace {

// How many of the name's length bytes its title keeps: all but the last
// four, less the first bytes of a character those four would split. A name
// of three or four bytes keeps them all, so 'smc' is titled 'Smc'.
int TitleLengthOf(const char* name, int length) {
    return length >= 5 ? SplitCharacterStart(name, length - 4) : length;
}

}  // namespace

char* TitleOf(const char* name) {
    int length = static_cast<int>(std::strlen(name));
    char* title = TempString(length);
    int kept = TitleLengthOf(name, length);
    if (kept == 0) return title;  // the name's only character would be split
    return JoinInto(title, {UpperOf(LeftOf(name, 1)), MidOf(name, 2, kept - 1)});
}

namespace {

// The length of the line ListLineOf made last, so that writing it needs no
// second pass over it.
std::size_t LineLength = 0;

}  // namespace

// The same bytes as the temporaries of UpperOf and TitleOf would join to,
// formed in one pass: the list makes one line per ROM.
const char* ListLineOf(const char* name) {
    std::size_t length = std::strlen(name);
    char* line = WorkBuffer;
    for (std::size_t i = 0; i < length; ++i)
        line[i] = static_cast<char>(os::AsciiUpper(static_cast<unsigned char>(name[i])));
    char* out = line + length;
    *out++ = ':';
    int cut = TitleLengthOf(name, static_cast<int>(length));
    if (cut > 0) {
        *out = static_cast<char>(os::AsciiUpper(static_cast<unsigned char>(name[0])));
        std::memcpy(out + 1, name + 1, static_cast<std::size_t>(cut) - 1);
        out += cut;
    }
    *out++ = '\n';
    *out = '\0';
    LineLength = static_cast<std::size_t>(out - line);
    return static_cast<char*>(std::memcpy(CurrentName, line, LineLength + 1));
}

namespace {

// Writes every line; with hash, also hashes them as written, for the
// journal of a run that renamed something: its undo must tell whether
// Roms.lst still holds what this run wrote.
bool WriteLines(std::FILE* file, std::uint64_t* hash) {
    for (int index = 1; index < RomCount(); ++index) {
        const char* line = ListLineOf(RomSlot(index));
        if (std::fwrite(line, 1, LineLength, file) != LineLength) return false;
        if (hash) *hash = HashOfBytes(line, LineLength, *hash);
    }
    return true;
}

void ShowPlannedList() {
    if (!os::CanWriteListFile(ListFileName)) {
        std::string text = std::string("romlist: cannot write '") + ListFileName + "': " + os::LastErrorText() + "\n";
        FailRun(text.c_str());
    }
    std::printf("%s would hold:\n", ListFileName);
    for (int index = 1; index < RomCount(); ++index) std::fputs(ListLineOf(RomSlot(index)), stdout);
    TellCounts();
    ShowWarnings();
}

// What an error box adds to a failure of the list file: which file, in
// which folder, and reason, the failed call's own.
std::string ListFailure(const char* what, const std::string& reason) {
    std::string folder;
    unsigned long long device, inode;
    std::string where = os::CurrentFolderIdentity(&folder, &device, &inode) ? " in '" + folder + "'" : "";
    return std::string("romlist could not ") + what + " '" + ListFileName + "'" + where + ": " + reason;
}

}  // namespace

std::FILE* OpenListFileOrFail() {
    std::FILE* file = nullptr;
    os::ListOpen opened = os::OpenListFile(ListFileName, &file);
    if (opened == os::ListOpen::OutOfMemory) throw std::bad_alloc();
    if (opened != os::ListOpen::Opened) FailRun("Can't open file", ListFailure("create", os::LastErrorText()));
    return file;
}

void CloseListFileOrFail(std::FILE* file, bool written) {
    // A write that failed set the reason just now; closing may set another.
    std::string reason = written ? "" : os::LastErrorText();
    if (os::CloseListFile(file, written)) return;
    if (written) reason = os::LastErrorText();
    FailRun("Can't write file", ListFailure("write", reason));
}

void WriteRomList() {
    if (DryRun) {
        ShowPlannedList();
        if (!FolderInTurn.empty()) ListedFolders.push_back(FolderInTurn);
        return;
    }
    bool journaling = Journaling();
    if (journaling) JournalListFile(ListFileName);
    std::FILE* file = OpenListFileOrFail();
    bool written;
    try {
        std::uint64_t hash = HashStart;
        written = WriteLines(file, journaling ? &hash : nullptr);
        if (written && journaling) JournalWrittenList(hash);
    } catch (...) {
        os::CloseListFile(file, false);
        throw;
    }
    CloseListFileOrFail(file, written);
    FinishJournal();
    // The run is done with the folder: no other run waits behind its boxes.
    os::UnlockFolder();
    TellCounts();
    ShowWarnings();
    if (!FileExists(ListFileName)) return;
    if (FolderInTurn.empty()) return ShowFinishingNote();
    ListedFolders.push_back(FolderInTurn);
}

std::vector<std::string> ListedFolders;

void ShowFinishingNote() {
    JoinInto(WorkBuffer, {"Roms.lst successfully built.", "\r\n", "\r\n", "  Another semi-useful tool", "\r\n",
                          "  from your friend Tamblix", "\r\n", ""});
    std::strcpy(MessageText, WorkBuffer);
    if (ListedFolders.empty()) {
        os::MessageBoxA(nullptr, MessageText, "Finished :: 4417R6", os::BoxOk);
        return;
    }
    // The folders after the note's own lines, so that it still reads as it
    // stands.
    std::string text = std::string(MessageText) + "\r\nIn each of these folders:\r\n";
    for (const std::string& folder : ListedFolders) text += "  " + folder + "\r\n";
    os::MessageBoxA(nullptr, text.c_str(), "Finished :: 4417R6", os::BoxOk);
}
