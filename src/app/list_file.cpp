// SPDX-License-Identifier: Apache-2.0
// The list file "Roms.lst": its line format, its writing and the finishing
// note.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "romlist.h"
#include "support/platform.h"
#include "support/scan.h"

const char* const ListFileName = "Roms.lst";

// The longest line, of a name of os::NameCapacity - 1 bytes (its title four
// bytes shorter, a colon and a line feed), fits the buffer it is copied into.
static_assert(2 * (os::NameCapacity - 1) - 4 + 2 < FixedBufferSize);

namespace {

// How many of the name's length bytes its title keeps: all but the last
// four, less the first bytes of a character those four would split. A name
// of three or four bytes keeps them all, so 'smc' is titled 'Smc'.
std::size_t TitleLengthOf(const char* name, std::size_t length) {
    return length >= 5 ? static_cast<std::size_t>(SplitCharacterStart(name, static_cast<int>(length) - 4)) : length;
}

}  // namespace

char* TitleOf(const char* name, std::size_t length, char* out) {
    std::size_t kept = TitleLengthOf(name, length);
    if (kept > 0) {  // else the name's only character would be split
        *out = static_cast<char>(os::AsciiUpper(static_cast<unsigned char>(name[0])));
        std::memcpy(out + 1, name + 1, kept - 1);
    }
    out[kept] = '\0';
    return out + kept;
}

namespace {

// The length of the line ListLineOf made last, so that writing it needs no
// second pass over it.
std::size_t LineLength = 0;

}  // namespace

// Formed in one pass over the name and one over its title: the list makes
// one line per ROM.
const char* ListLineOf(const char* name) {
    std::size_t length = std::strlen(name);
    char* line = WorkBuffer;
    for (std::size_t i = 0; i < length; ++i)
        line[i] = static_cast<char>(os::AsciiUpper(static_cast<unsigned char>(name[i])));
    char* out = line + length;
    *out++ = ':';
    out = TitleOf(name, length, out);
    *out++ = '\n';
    *out = '\0';
    LineLength = static_cast<std::size_t>(out - line);
    return static_cast<char*>(std::memcpy(CurrentName, line, LineLength + 1));
}

namespace {

// The lines from index from on; with hash, also hashes them as written, for
// the journal of a run that renamed something: its undo must tell whether
// Roms.lst still holds what this run wrote.
bool WriteLines(std::FILE* file, int from, std::uint64_t* hash) {
    for (int index = from; index < RomCount(); ++index) {
        const char* line = ListLineOf(RomSlot(index));
        if (std::fwrite(line, 1, LineLength, file) != LineLength) return false;
        if (hash) *hash = os::HashOfBytes(line, LineLength, *hash);
    }
    return true;
}

// The old list, read a block at a time as the new one's lines are formed.
struct OldList {
    std::FILE* file = nullptr;
    std::size_t at = 0, end = 0;
};
char OldListBlock[1 << 16];

// Whether the old list's next bytes are the length bytes of line; they are
// taken either way.
bool OldListGoesOn(OldList& old, const char* line, std::size_t length) {
    while (length > 0) {
        if (old.at == old.end) {
            old.at = 0;
            old.end = std::fread(OldListBlock, 1, sizeof OldListBlock, old.file);
            if (old.end == 0) return false;
        }
        std::size_t size = std::min(length, old.end - old.at);
        if (std::memcmp(OldListBlock + old.at, line, size) != 0) return false;
        old.at += size;
        line += size;
        length -= size;
    }
    return true;
}

// How far the new list is the old one, found as its lines are formed, so
// that a list that is the same costs one reading and no writing, and one
// that differs is written from where it first differs.
struct Sameness {
    bool whole = false;                  // the old list is a plain file holding exactly the new one
    std::uint64_t kept = 0;              // the bytes of the old list's first lines that the new one begins with
    int from = 1;                        // the first line beyond those
    std::uint64_t hash = os::HashStart;  // of those lines
};

Sameness CompareWithOldList(bool hashing) {
    Sameness same;
    OldList old;
    old.file = os::OpenOldListFile(ListFileName);
    if (!old.file) return same;
    for (; same.from < RomCount(); ++same.from) {
        const char* line = ListLineOf(RomSlot(same.from));
        if (!OldListGoesOn(old, line, LineLength)) break;
        same.kept += LineLength;
        if (hashing) same.hash = os::HashOfBytes(line, LineLength, same.hash);
    }
    // The old list must end with the new one, and have been read without
    // fault.
    same.whole = same.from == RomCount() && old.at == old.end && std::fread(OldListBlock, 1, 1, old.file) == 0 &&
                 !std::ferror(old.file);
    if (std::ferror(old.file)) same = Sameness{};
    std::fclose(old.file);
    return same;
}

void ShowPlannedList() {
    // A list that would stay as it is needs no writing.
    if (!os::CanWriteListFile(ListFileName)) {
        std::string text = std::string("romlist: cannot write '") + ListFileName + "': " + os::LastErrorText() + "\n";
        if (!CompareWithOldList(false).whole) FailRun(text.c_str());
    }
    std::printf("%s would hold:\n", ListFileName);
    for (int index = 1; index < RomCount(); ++index) std::fputs(ListLineOf(RomSlot(index)), stdout);
    TellCounts();
    ShowWarnings();
}

// What an error box adds to a failure of the list file: which file, in
// which folder, and reason, the failed call's own.
std::string ListFailure(const char* what, const std::string& reason) {
    std::string folder, identity;
    // One of several is named as typed.
    std::string where = !FolderInTurn.empty()                    ? " in '" + FolderInTurn + "'"
                        : os::FolderIdentity(&folder, &identity) ? " in '" + folder + "'"
                                                                 : "";
    return std::string("romlist could not ") + what + " '" + ListFileName + "'" + where + ": " + reason +
           os::ListFileAdvice(ListFileName);
}

// Closes the list file and says why it is not in place, if it is not: a
// write that failed set the reason just now; closing may set another.
os::ListClose CloseAndTell(std::FILE* file, bool written, std::string* reason) {
    if (!written) *reason = os::LastErrorText();
    os::ListClose closed = os::CloseListFile(file, written);
    if (written && closed != os::ListClose::Placed) *reason = os::LastErrorText();
    return closed;
}

}  // namespace

void ReplaceListFile(std::size_t kept, const std::function<bool(std::FILE*)>& write) {
    // The new file beside the old list first; where it finds no room, or
    // cannot be moved over the old list, the old list rewritten in place.
    // A retry that cannot even begin is told as what failed first: writing
    // the list.
    std::string reason;
    for (bool inPlace : {false, true}) {
        std::FILE* file = nullptr;
        os::ListOpen opened = os::OpenListFile(ListFileName, kept, inPlace, &file);
        if (opened == os::ListOpen::OutOfMemory) throw std::bad_alloc();
        if (opened != os::ListOpen::Opened) {
            if (inPlace) FailRun("Can't write file", ListFailure("write", reason));
            FailRun("Can't open file", ListFailure("create", os::LastErrorText()));
        }
        bool written;
        try {
            written = write(file);
        } catch (...) {
            os::CloseListFile(file, false);
            throw;
        }
        os::ListClose closed = CloseAndTell(file, written, &reason);
        if (closed == os::ListClose::Placed) return;
        if (closed == os::ListClose::Failed || inPlace) FailRun("Can't write file", ListFailure("write", reason));
    }
}

void WriteRomList() {
    if (DryRun) {
        ShowPlannedList();
        if (!FolderInTurn.empty()) {
            ListedFolders.push_back(FolderInTurn);
            ListedCounts.emplace_back();
        }
        return;
    }
    bool journaling = Journaling();
    Sameness same = CompareWithOldList(journaling);
    if (!same.whole) {
        TakeLockBeforeChange();
        CheckLockBeforeChange(Counts.renamed + Counts.companionsRenamed, nullptr);
        bool journalled = false;
        ReplaceListFile(same.kept, [&](std::FILE* file) {
            std::uint64_t hash = same.hash;
            bool written = WriteLines(file, same.from, journaling ? &hash : nullptr);
            if (written && journaling && !journalled) {
                JournalWrittenList(hash);
                journalled = true;
                // The journal is on the disk whole before the new list
                // takes the old one's place, so that an undo after a crash
                // knows either list.
                FinishJournal();
            }
            return written;
        });
    } else if (journaling) {
        JournalWrittenList(same.hash);
    }
    FinishJournal();
    // The run is done with the folder: no other run waits behind its boxes.
    os::UnlockFolder();
    TellCounts();
    ShowWarnings();
    if (!FileExists(ListFileName)) return;
    if (FolderInTurn.empty()) return ShowFinishingNote();
    ListedFolders.push_back(FolderInTurn);
    ListedCounts.push_back(CountsSaid);
}

bool WriteListAsItStands(const std::function<bool(std::uint64_t)>& record) {
    CollectRomNames();
    if (os::SearchFailed()) return false;
    SortCatalogue();
    std::uint64_t hash = os::HashStart;
    for (int index = 1; index < RomCount(); ++index) {
        const char* line = ListLineOf(RomSlot(index));  // sets LineLength
        hash = os::HashOfBytes(line, LineLength, hash);
    }
    if (!record(hash)) return false;
    ReplaceListFile(0, [](std::FILE* file) { return WriteLines(file, 1, nullptr); });
    return true;
}

std::vector<std::string> ListedFolders, ListedCounts;

void ShowFinishingNote() {
    JoinInto(WorkBuffer, {"Roms.lst successfully built.", "\r\n", "\r\n", "  Another semi-useful tool", "\r\n",
                          "  from your friend Tamblix", "\r\n", ""});
    std::strcpy(MessageText, WorkBuffer);
    // Who reads a dialog saw no counts line: the dialog says what changed.
    if (ListedFolders.empty()) {
        ShowBoxOrFuller(MessageText, CountsSaid.empty() ? "" : MessageText + ("\r\nThis run " + CountsSaid + ".\r\n"),
                        "Finished :: 4417R6", os::BoxOk);
        return;
    }
    // The folders after the note's own lines, so that it still reads as it
    // stands.
    std::size_t count = ListedFolders.size();
    std::string text =
        std::string(MessageText) + (count == 1 ? std::string("\r\nIn 1 folder:\r\n")
                                               : "\r\nIn each of these " + std::to_string(count) + " folders:\r\n");
    std::string counted = text;
    for (const std::string& folder : ListedFolders) text += "  " + folder + "\r\n";
    for (std::size_t at = 0; at < ListedFolders.size(); ++at)
        counted += "  " + ListedFolders[at] + (ListedCounts[at].empty() ? "" : ": " + ListedCounts[at]) + "\r\n";
    ShowBoxOrFuller(text, counted == text ? "" : counted, "Finished :: 4417R6", os::BoxOk);
}
