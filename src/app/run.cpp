// SPDX-License-Identifier: Apache-2.0
// The run sequence, the ROM-name test and the catalogue: collection and sort.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "romlist.h"
#include "support/platform.h"
#include "support/scan.h"

char CurrentName[FixedBufferSize];
char MessageText[FixedBufferSize];
char WorkBuffer[1048576];

bool DryRun = false;
bool Verbose = false;
bool WithCompanions = true;

const char* const RomSuffixes[3] = {"smc", "fig", "sfc"};

namespace {

// Block 0 is the program's own, so that slot 0's empty name needs no
// allocation; the others come straight from the system (os::MapPages), so
// that a catalogue grows without ever copying itself, and is given back
// whole when emptied. A name longer than a block gets a block of its own,
// as large as it needs.
char FirstRomBlock[RomBlockSize];
// Empty until ResetCatalogue: an allocation in a static initialiser runs
// before main, where no handler could report that memory ran out.
std::vector<std::size_t> RomBlockBytes;
std::size_t RomBlockUsed = 1;  // of the last block
constexpr std::size_t MaxRomBlocks = (std::size_t{1} << 32) / RomBlockSize;

}  // namespace

std::vector<char*> RomNameBytes;
std::vector<std::uint32_t> RomCatalogue;

char* JoinInto(char* out, std::initializer_list<const char*> pieces) {
    char* end = out;
    for (const char* piece : pieces) {
        std::size_t length = std::strlen(piece);
        std::memcpy(end, piece, length);
        end += length;
    }
    *end = '\0';
    return out;
}

int RomCount() {
    return static_cast<int>(RomCatalogue.size());
}

namespace {

// The name at at, a place as RomCatalogue holds it.
const char* NameAt(std::uint32_t at) {
    return RomNameBytes[at / RomBlockSize] + at % RomBlockSize;
}

}  // namespace

const char* RomSlot(int index) {
    return NameAt(RomCatalogue[static_cast<std::size_t>(index)]);
}

void ResetCatalogue() {
    for (std::size_t block = 1; block < RomNameBytes.size(); ++block)
        os::UnmapPages(RomNameBytes[block], RomBlockBytes[block]);
    RomNameBytes.assign(1, FirstRomBlock);
    RomBlockBytes.assign(1, RomBlockSize);
    RomBlockUsed = 1;
    std::vector<std::uint32_t>(1, 0).swap(RomCatalogue);
}

void AddToCatalogue(const char* name, std::size_t length) {
    const std::size_t size = length + 1;  // the terminator too
    if (RomBlockUsed + size > RomBlockBytes.back()) {
        if (RomNameBytes.size() == MaxRomBlocks) throw std::bad_alloc();
        RomNameBytes.reserve(RomNameBytes.size() + 1);
        RomBlockBytes.reserve(RomBlockBytes.size() + 1);
        std::size_t bytes =
            std::max(RomBlockSize, (size + os::PageBlockSize - 1) / os::PageBlockSize * os::PageBlockSize);
        char* block = static_cast<char*>(os::MapPages(bytes));
        if (!block) throw std::bad_alloc();
        RomNameBytes.push_back(block);
        RomBlockBytes.push_back(bytes);
        RomBlockUsed = 0;
    }
    RomCatalogue.push_back(static_cast<std::uint32_t>((RomNameBytes.size() - 1) * RomBlockSize + RomBlockUsed));
    std::memcpy(RomNameBytes.back() + RomBlockUsed, name, size);
    RomBlockUsed += size;
    // A block's offsets end at RomBlockSize: a block that holds a longer name
    // holds nothing else.
    if (RomBlockUsed > RomBlockSize) RomBlockUsed = RomBlockBytes.back();
}

namespace {

// A failure of one folder of several, naming the folder as typed unless
// text does already.
[[noreturn]] void FailFolderInTurn(std::string text) {
    const std::string prefix = "romlist: ", named = "'" + FolderInTurn + "'";
    if (text.rfind(prefix, 0) == 0 && text.find(named) == std::string::npos) text.insert(prefix.size(), named + ": ");
    os::ReportError(text.c_str());
    throw FolderFailed();
}

}  // namespace

void RenameSlot(int index, const char* name) {
    std::strcpy(const_cast<char*>(RomSlot(index)), name);
}

void FailRun(const char* text) {
    os::UnlockFolder();
    if (!FolderInTurn.empty()) FailFolderInTurn(text);
    ShowWarnings();
    os::ReportError(text);
    std::exit(1);
}

void LockFolderOrFail(bool exclusive) {
    const std::string lock = std::string("'") + os::FolderLockName + "'";
    switch (os::LockFolder(exclusive)) {
        case os::FolderLock::Taken:
        case os::FolderLock::Refused:  // nothing else can be made there either
            return;
        case os::FolderLock::Failed:
            Warn("folder not locked", "romlist: cannot make the lock folder " + lock + ": " + os::LastErrorText() +
                                          "; runs from other mounts or machines are not kept out\n");
            return;
        case os::FolderLock::NotAFolder:
            FailRun(("romlist: " + lock + " is " + os::LockNameKind() +
                     ", not romlist's lock folder; nothing was changed: move it away and run again\n")
                        .c_str());
        case os::FolderLock::Busy:
            break;
    }
    std::string holder = os::FolderLockHolder();
    std::string text = "romlist: another run is working in this folder (its lock folder " + lock +
                       (holder.empty() ? std::string() : " was made by " + holder) +
                       "); if no run is going on, remove the folder " + lock + " and run again\n";
    FailRun(text.c_str());
}

namespace {

// Set while BuildRomList reads its folder before it holds the lock
// folder, which it takes at its first change.
bool LockDeferred = false;

// Thrown when the run takes the lock folder at its first change: what it
// read before may be another run's half-done work, so it starts again.
struct ReadAgain {};

}  // namespace

bool ReadingBeforeLock() {
    return LockDeferred;
}

void TakeLockBeforeChange() {
    if (!LockDeferred) return;
    LockDeferred = false;
    LockFolderOrFail(true);
    throw ReadAgain{};
}

void CheckLockBeforeChange(int changes, void (*finish)()) {
    os::LockCheck check = os::CheckFolderLock();
    if (check == os::LockCheck::Held) return;
    if (finish) finish();
    if (check == os::LockCheck::Stopped) os::UnlockFolder();  // which ends the process by the signal
    std::string folder = FolderInTurn, identity;
    if (folder.empty() && !os::FolderIdentity(&folder, &identity)) folder = ".";
    std::string taker = os::FolderLockTaker();
    std::string text = "romlist: the lock of '" + folder + "' was taken over by " +
                       (taker.empty() ? std::string("another run") : taker) + "; stopped after " +
                       Counted(static_cast<std::size_t>(changes), "rename", "renames") + ", all journalled\n";
    FailRun(text.c_str());
}

void FailRun(const char* text, const std::string& detail) {
    os::UnlockFolder();
    // The fixed text on a line of its own, then what failed and why: the
    // next folder's messages follow.
    const std::string own = "romlist ";
    if (!FolderInTurn.empty())
        FailFolderInTurn(std::string(text) + "\n" +
                         (detail.rfind(own, 0) == 0 ? "romlist: " + detail.substr(own.size()) : detail) + "\n");
    ShowWarnings();
    os::ReportError(text, detail.c_str());
    std::exit(1);
}

RunCounts Counts;

std::string CountsSaid;

void TellCounts() {
    CountsSaid.clear();
    if (!Verbose && !DryRun) {
        // A plain run tells a person what it changed, before the note: one
        // line, its parts that are not nought after the first; in a box, the
        // note carries it (see ShowFinishingNote).
        if (Counts.renamed + Counts.kept + Counts.companionsRenamed + Counts.companionsKept + Counts.skipped == 0)
            return;
        CountsSaid = "renamed " + Counted(Counts.renamed, "ROM", "ROMs") + " and " +
                     Counted(Counts.companionsRenamed, "companion", "companions");
        if (Counts.kept) CountsSaid += "; " + Counted(Counts.kept, "long name", "long names") + " kept";
        if (Counts.companionsKept)
            CountsSaid += "; " + Counted(Counts.companionsKept, "companion", "companions") + " left under the old stem";
        if (Counts.skipped) CountsSaid += "; " + Counted(Counts.skipped, "name", "names") + " not listed";
        if (os::OutputIsTerminal())
            std::fputs(("romlist: " + (FolderInTurn.empty() ? "" : "'" + FolderInTurn + "': ") + CountsSaid +
                        "\n")
                           .c_str(),
                       stdout);
        return;
    }
    // In a dry run the verbs are conditional: each is the first of its
    // clause, after "Would".
    std::string line = std::string(DryRun ? "Would rename " : "Renamed ") + Counted(Counts.renamed, "ROM", "ROMs") +
                       (DryRun ? ", keep " : ", kept ") + Counted(Counts.kept, "long name", "long names") +
                       (DryRun ? ", rename " : ", renamed ") +
                       Counted(Counts.companionsRenamed, "companion", "companions") +
                       (DryRun ? ", leave " : ", left ") + Counted(Counts.companionsKept, "companion", "companions") +
                       (DryRun ? " behind, skip " : " behind, skipped ") + Counted(Counts.skipped, "name", "names") +
                       (DryRun ? " and list " : " and listed ") + Counted(Counts.listed, "ROM", "ROMs") + ".\n";
    std::fputs(line.c_str(), stdout);
}

namespace {

// The reason the first flush of standard output failed, or 0.
int OutputError = 0;

}  // namespace

bool FlushOutput() {
    errno = 0;
    if (std::fflush(stdout) == 0) return true;
    if (OutputError == 0) OutputError = errno;
    return false;
}

int FinishOutput(int status) {
    bool lost = !FlushOutput();
    // A failed flush empties the buffer, so the reason is only known by the
    // flush that met it; a loss that no flush met (a write the stream made
    // of itself as its buffer filled) shows as I/O error.
    int error = OutputError ? OutputError : EIO;
    if (lost || std::ferror(stdout)) {
        std::fprintf(stderr, "romlist: write error: %s\n", std::strerror(error));
        status = 1;
    }
    // Text for a console can be lost on its way there, after the streams
    // took it; there is then nowhere left to say so but the status.
    return os::DeliverOutput() ? status : 1;
}

namespace {

// A walk that could not read the whole folder must not pass for the folder:
// it would list some ROMs as all of them, or none as an empty folder.
void StopIfUnreadable() {
    if (const char* reason = os::SearchFailed()) {
        std::string text = std::string("romlist: cannot read the folder: ") + reason + "\n";
        FailRun(text.c_str());
    }
}

}  // namespace

std::string FolderInTurn;

bool ShowBoxOrFuller(const std::string& text, const std::string& fuller, const char* caption, unsigned style) {
    if (fuller.empty()) {
        os::MessageBoxA(os::GetActiveWindow(), text.c_str(), caption, style);
        return false;
    }
    if (os::ShowDialog(fuller.c_str(), caption, style)) return true;
    os::ShowBoxAsText(text.c_str(), caption, style);
    return false;
}

bool ReadFoldersBelow(std::vector<std::string>* below) {
    bool holdsRom = false;
    os::FindRecord record;
    os::HANDLE search = os::FindFirstFileA("*.*", &record);
    for (bool more = search != os::NoSearch; more; more = os::FindNextFileA(search, &record)) {
        holdsRom = holdsRom || IsRom(record.cFileName);
        if (record.cFileName[0] != '.' && os::GetFileAttributesA(record.cFileName) == os::AttributeDirectory)
            below->push_back(record.cFileName);
    }
    if (search != os::NoSearch) os::FindClose(search);
    return holdsRom;
}

namespace {

// True when a folder below the current one, here, holds a ROM, as
// --recursive finds them (ReadFoldersBelow). The current folder is here
// again at the end.
bool RomsBelow(const std::string& here, bool top) {
    std::vector<std::string> below;
    bool found = ReadFoldersBelow(&below) && !top;
    os::ForgetSearchFailure();  // a folder that cannot be read holds no ROM that a hint could name
    for (const std::string& name : below) {
        if (found) break;
        if (!os::SetCurrentDirectoryA(name.c_str())) continue;
        std::string path, identity;
        found = os::FolderIdentity(&path, &identity) && RomsBelow(path, false);
        os::SetCurrentDirectoryA(here.c_str());
    }
    return found;
}

// The empty folder's warning; then, when folders below it hold ROMs, what
// lists them: in the warning's box, after its text, the file managers'
// action; as text, on a line of its own, the option.
void WarnOfNoRoms() {
    const std::string warning = "No roms are present in this directory.";
    std::string here, identity;
    bool below = os::FolderIdentity(&here, &identity) && RomsBelow(here, true);
    std::string fuller = warning +
                         "\r\n\r\nThe folders below this one hold ROMs: choose \"Build ROM lists in this folder and "
                         "every folder below\" to give each of them its own list.";
    if (!ShowBoxOrFuller(warning, below ? fuller : "", "Error Starting Program", os::BoxExclamation | os::BoxOk) &&
        below)
        std::fputs("romlist: the folders below this one hold ROMs: romlist --recursive gives each of them its own list\n",
                   stderr);
}

int BuildRomListOnce() {
    Counts = {};
    // A new list a killed run left is removed by the next run that may
    // change the folder, whether or not it finds ROMs to list; a dry run
    // changes nothing: it leaves it, and says that a run would remove it.
    if (std::string leftover = os::LeftoverListFile(ListFileName); leftover.empty()) {
    } else if (!DryRun) {
        TakeLockBeforeChange();
        os::RemoveLeftoverListFile(ListFileName);
    } else {
        std::printf("remove '%s': a new list that a stopped run left\n", EscapedNameOf(leftover.c_str()));
    }
    ShortenLongNames();  // the folder's one walk, its catalogue and renames
    StopIfUnreadable();
    Counts.listed = RomCount() - 1;
    if (RomCount() == 1 && !FolderInTurn.empty()) {
        // One of several: the others go on, and the run ends with their note.
        os::UnlockFolder();
        TellCounts();
        Warn("folders without ROMs", "romlist: no ROM in '" + FolderInTurn + "', so it gets no list\n");
        return 0;
    }
    if (RomCount() == 1) {
        os::UnlockFolder();
        TellCounts();
        ShowWarnings();
        WarnOfNoRoms();
        os::ExitProcess(FinishOutput(0));
    }
    SortCatalogue();
    WriteRomList();
    return JournalFailed() || Counts.refused ? 1 : 0;
}

}  // namespace

int BuildRomList(int, char**, char**) {
    // A run waits for another one in the same folder to end, then sees
    // what it did; it takes the lock folder only before its first change
    // (see TakeLockBeforeChange), so that a run that changes nothing, or a
    // dry run, writes nothing to the folder.
    LockDeferred = !DryRun;
    MarkWarnings();
    for (;;) {
        try {
            return BuildRomListOnce();
        } catch (const ReadAgain&) {
            ForgetWarnings();
        }
    }
}

// Every ending has three bytes: a shorter name ends in none of them. The
// name's last three bytes are folded one at a time as they are compared, so
// that the test, which runs for every entry of the folder's walk, copies
// nothing.
bool IsRomName(const char* name, std::size_t length, const char* suffix) {
    if (length < 3) return false;
    const unsigned char* tail = reinterpret_cast<const unsigned char*>(name) + length - 3;
    const unsigned char* want = reinterpret_cast<const unsigned char*>(suffix);
    return os::AsciiLower(tail[0]) == want[0] && os::AsciiLower(tail[1]) == want[1] &&
           os::AsciiLower(tail[2]) == want[2] && want[3] == '\0';
}

// Flattened: the three tests, inlined, compare the name's bytes with the
// endings as constants.
[[gnu::flatten]] bool IsRom(const char* name, std::size_t length) {
    return std::any_of(std::begin(RomSuffixes), std::end(RomSuffixes),
                       [name, length](const char* suffix) { return IsRomName(name, length, suffix); });
}

bool IsRom(const char* name) {
    return IsRom(name, std::strlen(name));
}

bool HoldsLineBreak(const char* name) {
    return std::strpbrk(name, "\n\r") != nullptr;
}

std::string Shown(const std::string& name) {
    return EscapedNameOf(name.c_str());
}

std::string Counted(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

const char* EscapedNameOf(const char* name) {
    char* out = WorkBuffer;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        const char* escape = *p == '\n'   ? "\\n"
                             : *p == '\r' ? "\\r"
                             : *p == '\t' ? "\\t"
                             : *p == '\\' ? "\\\\"
                                          : nullptr;
        if (escape)
            out += std::sprintf(out, "%s", escape);
        else if (*p < 0x20 || *p == 0x7F)
            out += std::sprintf(out, "\\x%02x", *p);
        else
            *out++ = static_cast<char>(*p);
    }
    *out = '\0';
    return WorkBuffer;
}

namespace {

// Copies name, a name the scan returned, into CurrentName; returns its
// length, which the collection then needs to measure no more.
std::size_t TakeName(const char* name) {
    std::size_t length = std::strlen(name);
    std::memcpy(CurrentName, name, length + 1);
    return length;
}

}  // namespace

void WarnOfColon(const char* listed) {
    // Windows and FAT forbid ':' in names; elsewhere it makes the line's
    // split into name and title ambiguous.
    if (std::strchr(listed, ':'))
        Warn("names with a colon", std::string(DryRun ? "romlist: would list '" : "romlist: listing '") +
                                       EscapedNameOf(listed) +
                                       "': the name holds a colon, which also ends the name in its line\n");
}

std::vector<std::string> LongOtherNames;

void CollectRomNames() {
    ResetCatalogue();
    LongOtherNames.clear();
    std::size_t length = TakeName(FindFirstName("*.*"));
    while (CurrentName[0] != '\0') {
        if (IsRom(CurrentName, length)) {
            if (HoldsLineBreak(CurrentName)) {
                ++Counts.skipped;
                Warn("names skipped", std::string(DryRun ? "romlist: would skip '" : "romlist: skipping '") +
                                          EscapedNameOf(CurrentName) + "': the name holds a line break\n");
            } else {
                // A long name is listed as the renames leave it (see
                // ShortenLongNames), and told then.
                if (length <= ShortNameLength) WarnOfColon(CurrentName);
                AddToCatalogue(CurrentName, length);
            }
        } else if (WithCompanions && length >= ShortHeadLength + 3 && !HoldsLineBreak(CurrentName)) {
            LongOtherNames.emplace_back(CurrentName, length);
        }
        length = TakeName(FindNextName());
    }
}

int CompareNoCase(const char* a, const char* b) {
    int folded = os::_stricmp(a, b);
    return folded != 0 ? folded : std::strcmp(a, b);
}

namespace {

// Eight bytes of the name at at (see RomCatalogue) from depth on (depth at
// most its length), ASCII letters folded to lower case, as one big-endian
// number, zero-padded past its end: comparing two of these compares those
// bytes as CompareNoCase does, and a zero last byte means the name ends
// within them. Where the block goes on for eight bytes more, they are read
// and folded at once; what they hold past the name's end is masked off.
std::uint64_t FoldedWordAt(std::uint32_t at, std::size_t depth) {
    std::size_t block = at / RomBlockSize, offset = at % RomBlockSize + depth;
    const unsigned char* from = reinterpret_cast<const unsigned char*>(RomNameBytes[block]) + offset;
    std::uint64_t key = 0;
    if (offset + 8 > RomBlockBytes[block]) {
        int length = 0;
        for (; length < 8 && from[length]; ++length) key = key << 8 | os::AsciiLower(from[length]);
        return length == 0 ? 0 : key << (8 * (8 - length));
    }
    // Spelt out, so that compilers make it one load and a byte swap.
    key = std::uint64_t{from[0]} << 56 | std::uint64_t{from[1]} << 48 | std::uint64_t{from[2]} << 40 |
          std::uint64_t{from[3]} << 32 | std::uint64_t{from[4]} << 24 | std::uint64_t{from[5]} << 16 |
          std::uint64_t{from[6]} << 8 | std::uint64_t{from[7]};
    constexpr std::uint64_t high = 0x8080808080808080;
    // High bits where the bytes are zero, exactly: no borrow marks another.
    std::uint64_t zeros = ~(((key & ~high) + ~high) | key) & high;
    if (zeros) {
        int end = std::countl_zero(zeros) / 8;  // the terminator's place
        key = end == 0 ? 0 : key & ~std::uint64_t{0} << (64 - 8 * end);
    }
    return os::AsciiLowerEach(key);
}

// A slot of the sort, twelve bytes: eight folded bytes of its name (from
// the depth its group has reached) and where the name lies.
struct SortRecord {
    std::uint32_t high, low;
    std::uint32_t at;
};
static_assert(sizeof(SortRecord) == 12);

std::uint64_t KeyOf(const SortRecord& record) {
    return std::uint64_t{record.high} << 32 | record.low;
}

void SetKey(SortRecord& record, std::uint64_t key) {
    record.high = static_cast<std::uint32_t>(key >> 32);
    record.low = static_cast<std::uint32_t>(key);
}

// Orders [first, last), whose names agree without regard to case on their
// first depth bytes and whose keys hold the next eight. Comparing keys
// settles most comparisons without reaching into the names; names whose
// keys tie are ordered by their next eight bytes in turn, so that names
// sharing a long head (whole series of games do) cost a few integer
// comparisons more rather than a walk over that head each time.
void SortByKeys(SortRecord* first, SortRecord* last, std::size_t depth) {
    std::sort(first, last, [](const SortRecord& a, const SortRecord& b) { return KeyOf(a) < KeyOf(b); });
    for (SortRecord* group = first; group != last;) {
        SortRecord* end = group + 1;
        while (end != last && KeyOf(*end) == KeyOf(*group)) ++end;
        if (end - group > 1) {
            if (group->low & 0xFF) {
                for (SortRecord* record = group; record != end; ++record)
                    SetKey(*record, FoldedWordAt(record->at, depth + 8));
                SortByKeys(group, end, depth + 8);
            } else {
                // Ended within these bytes, the names are equal but for case:
                // CompareNoCase orders them by their bytes.
                std::sort(group, end, [](const SortRecord& a, const SortRecord& b) {
                    return CompareNoCase(NameAt(a.at), NameAt(b.at)) < 0;
                });
            }
        }
        group = end;
    }
}

}  // namespace

void SortCatalogue() {
    std::size_t count = RomCatalogue.size() - 1;
    if (count < 2) return;
    // From the system rather than the heap, so that its pages are given
    // back as soon as the order is known.
    std::size_t bytes = (count * sizeof(SortRecord) + os::PageBlockSize - 1) / os::PageBlockSize * os::PageBlockSize;
    auto* records = static_cast<SortRecord*>(os::MapPages(bytes));
    if (!records) throw std::bad_alloc();
    for (std::size_t i = 0; i < count; ++i) {
        records[i].at = RomCatalogue[i + 1];
        SetKey(records[i], FoldedWordAt(records[i].at, 0));
    }
    SortByKeys(records, records + count, 0);
    for (std::size_t i = 0; i < count; ++i) RomCatalogue[i + 1] = records[i].at;
    os::UnmapPages(records, bytes);
}
