// SPDX-License-Identifier: Apache-2.0
// The run of romlist: its stages, the ROM-name test, the catalogue, the list
// file and the shortening of long names. It reaches the operating system only
// through src/support/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace os {
enum class Fingerprints;  // support/platform.h
}

// Capacity of each fixed string buffer: room for the list line of the
// longest name any system hands out (see os::NameCapacity) and its
// terminator.
constexpr int FixedBufferSize = 8192;

// The last name the scan returned; while the list is written, each line just
// before it goes out.
extern char CurrentName[FixedBufferSize];
// The text of the finishing note.
extern char MessageText[FixedBufferSize];
// Target of every formatted concatenation, copied out at once.
extern char WorkBuffer[1048576];

// True for a dry run: the run renames nothing and writes nothing, but shows
// on standard output the renames and the list it would make.
extern bool DryRun;

// True for a verbose run: each rename made, and each long name kept and
// why, is told on standard output.
extern bool Verbose;

// True (unless --no-companions) when the files that share a shortened ROM's
// stem (its save, patches, cheats) are renamed with it.
extern bool WithCompanions;

// True for --undo: the run reverses the last journalled run in its folder
// instead of cataloguing it.
extern bool Undo;

// Says text (a whole message, line end included where it has one) as a
// failure, on standard error and, where the boxes are dialogs, in an error
// dialog, the folder let go first (os::UnlockFolder); then ends the
// process with status 1, or, in a run of several folders (FolderInTurn not
// empty), throws FolderFailed, so that the others go on.
[[noreturn]] void FailRun(const char* text);

// Says text (a fixed message, said on standard error exactly as given) as a
// failure; detail (what failed and the system's reason) follows it where
// os::ReportError shows it, and in a run of several folders. Otherwise as
// FailRun(text).
[[noreturn]] void FailRun(const char* text, const std::string& detail);

// What FailRun throws in a run of several folders: the one in turn failed,
// its failure told.
struct FolderFailed {};

// What an undo throws in a run of several folders when the one in turn has
// nothing to undo, as told: no failure of that folder.
struct NothingUndone {};

// Takes the current folder for this run (os::LockFolder): exclusive for a
// run that changes it, shared for one that only looks. Ends the run, saying
// who holds the folder and how to free it of a lock that a run which died
// left, when another run holds it for the whole wait; where the lock folder
// cannot be made, says so and goes on.
void LockFolderOrFail(bool exclusive);

// Called by a run before its first change (a leftover removed, the first
// rename, a list written): while BuildRomList reads its folder unlocked,
// takes the lock folder (LockFolderOrFail), then throws, so that
// BuildRomList reads the folder again under the lock. Does nothing
// otherwise (a dry run, an undo, a run that holds it).
void TakeLockBeforeChange();

// Called before each change (a rename, the list's replacement): returns
// while this run still holds its lock folder (os::CheckFolderLock). Else
// calls finish (which puts every change made in the journal), then ends
// the run: by the stop signal that came, the folder let go first; or, when
// another run took the lock over, with status 1 after saying "romlist: the
// lock of 'FOLDER' was taken over by HOST, process PID, at TIME; stopped
// after N renames, all journalled", N being changes.
void CheckLockBeforeChange(int changes, void (*finish)());

// Says a warning: text is one whole line, "romlist: " to its line end;
// kind names the sort of warning it is ("companions keep their names",
// "names skipped"), so that warnings of one sort can be told together. In
// a run of several folders the line ends by naming the folder in turn,
// unless it names it already. A verbose run says each at once on standard
// error; any other run keeps them for ShowWarnings.
void Warn(const char* kind, const std::string& text);

// Tells the warnings said since the last call, if any: where the boxes are
// dialogs, in one warning box: the count of each kind, the first ten
// warnings and where to see them all; else (or when the box cannot be
// shown) on standard error, unless the run is verbose (which said each
// already): the first ten of each kind whole, then how many more and how to
// see them. The run calls it before each of its boxes and its failures, so
// that the box comes before the finishing note.
void ShowWarnings();

// Marks where the warnings of a reading of the current folder begin.
void MarkWarnings();

// Drops the warnings said since MarkWarnings (or, when ShowWarnings came
// since, since then), untold: a run that reads its folder again says them
// anew. Those of the folders before it in a run of several stay, to be
// told at the end.
void ForgetWarnings();

// True while BuildRomList reads its folder before it holds the lock folder
// (see TakeLockBeforeChange): what it finds then may be read again, so a
// verbose run keeps its warnings for ShowWarnings rather than say them twice.
bool ReadingBeforeLock();

// What a run did, or (in a dry run) would do, for the counts that a verbose
// run and a dry run end with.
struct RunCounts {
    int renamed = 0;            // long ROM names shortened
    int kept = 0;               // long ROM names kept: the rename failed
    int refused = 0;            // renames the system refused (not a taken name)
    int companionsRenamed = 0;  // companions that followed their ROM
    int companionsKept = 0;     // companions left under the old stem
    int skipped = 0;            // names not listed at all
    int listed = 0;             // ROMs in the list
};
extern RunCounts Counts;

// In a verbose run or a dry run, writes Counts as one line on standard
// output: "Renamed 3 ROMs, ..." or "Would rename 3 ROMs, ...". A plain run
// that renamed or kept anything, ROMs or companions alone, keeps
// "renamed 3 ROMs and 2 companions; 1 long name kept; ..." in CountsSaid
// for the finishing note, and where its standard output is a terminal
// writes it there after "romlist: " (and, in a run of several folders, the
// folder in turn).
void TellCounts();
extern std::string CountsSaid;

// Flushes standard output; false when what waited there was lost, the
// reason of the first such loss kept for FinishOutput.
bool FlushOutput();

// Flushes standard output and returns status, or 1 after saying
// "romlist: write error: REASON" when anything written there was lost; or
// 1 when text could not reach the console it was for. The run's last word.
int FinishOutput(int status);

// Reads the command line in full, then works in its folder operands (the
// current folder when there is none), each in turn, and runs BuildRomList
// in each; or shows the help or the version; or, for a usage error, says so
// on standard error and returns 2 having touched nothing. Every folder,
// and with --recursive every folder below each that holds a ROM, is found
// before any is touched; one that cannot be worked in, or fails, is told,
// the others go on, and the run ends with status 1.
int RunCommandLine(int argc, char** argv, char** envp);

// Shows text in a box as os::MessageBoxA does; where fuller is not empty,
// a dialog of fuller instead (text and what whoever reads a box, not the
// lines before it, needs told), and where no dialog can show it, text as
// text. True when the fuller dialog was shown.
bool ShowBoxOrFuller(const std::string& text, const std::string& fuller, const char* caption, unsigned style);

// Reads the current folder once: puts in below each folder --recursive
// enters from it, and returns whether it holds a ROM name. Folders whose
// name begins with a dot are not entered (a card's .Trash-1000 holds
// deleted files, whose names the trash needs as they are), nor links
// (os::GetFileAttributesA reads one as a file). A walk that failed is left
// for os::SearchFailed to tell.
bool ReadFoldersBelow(std::vector<std::string>* below);

// Set when several folders are catalogued in one run (several named, or
// --recursive): the one in turn, as the command line named it or below
// one it named; empty for a run of one folder. In a run of
// several, a folder without ROMs is a warning rather than the end of the
// run, and one note at the end names the folders listed.
extern std::string FolderInTurn;

// The folders of a run of several that got their list, each as the note
// names it, and what changed in each (its CountsSaid).
extern std::vector<std::string> ListedFolders, ListedCounts;

// Shows the finishing note; in a run of several folders, naming those
// listed. Shown as a dialog, the note says what changed too (CountsSaid),
// in each folder of several; where no dialog can be shown, it is given as
// it stands.
void ShowFinishingNote();

// Writes pieces one after another into out, which must have room for them
// all and a terminator, and returns out. Lines are joined for every name, so
// this is a plain copy rather than a formatted print.
char* JoinInto(char* out, std::initializer_list<const char*> pieces);

// The ROM name endings, in the order they are tried.
extern const char* const RomSuffixes[3];

// The catalogue. The names' bytes lie in blocks of RomBlockSize bytes,
// RomNameBytes[b] the start of block b; each name is whole, terminator and
// all, within one block. RomCatalogue[i] is where slot i's name starts: its
// block times RomBlockSize plus its offset in that block, four bytes for a
// slot where a pointer would take eight. Slot 0 is the empty name and is
// never written; the ROM names occupy slots 1 to RomCount() - 1, so a count
// of 1 means there are none. It grows with the folder, a block at a time,
// never copying what it holds: no ROM name is ever dropped for want of room
// (past 4 GiB of names, which no folder holds, adding one throws
// std::bad_alloc). It holds no slot at all until the first ResetCatalogue.
constexpr std::size_t RomBlockSize = std::size_t{1} << 16;
extern std::vector<char*> RomNameBytes;
extern std::vector<std::uint32_t> RomCatalogue;

// The number of slots in use, slot 0 included.
int RomCount();

// The name in slot index, 0 <= index < RomCount().
const char* RomSlot(int index);

// Empties the catalogue down to slot 0.
void ResetCatalogue();

// Copies name, of length bytes, and its terminator into the next slot.
void AddToCatalogue(const char* name, std::size_t length);

// Puts name, at most as long as the name in slot index, in its place.
void RenameSlot(int index, const char* name);

// The run in the current folder, called once by RunCommandLine, which has
// read the command line: it takes the process arguments and ignores them.
// Returns 0 once the list is written (in a dry run, shown). Otherwise ends
// the process itself: with status 0 after the empty-folder warning, with
// status 1 after a message when the folder cannot be read in full or the
// list file cannot be created or written. When memory runs out it throws
// std::bad_alloc, which RunCommandLine reports with status 1. Returns 1, the
// list written, when the journal lost a record (see JournalFailed) or the
// system refused a rename for a reason other than a taken name.
int BuildRomList(int argc, char** argv, char** envp);

// True when the last three bytes of name, of length bytes, their ASCII
// letters lower-cased (bytes above 127 never folded), are suffix; a name of
// fewer than three bytes never is. It copies nothing.
bool IsRomName(const char* name, std::size_t length, const char* suffix);

// True when name, of length bytes, passes IsRomName for one of RomSuffixes.
// The walks know each name's length; without it, name is measured first.
bool IsRom(const char* name, std::size_t length);
bool IsRom(const char* name);

// True when name holds a line feed or a carriage return. Such a name cannot
// stand on one line of the list, so the run neither renames nor lists it;
// other control bytes (a tab, an escape, DEL) break no line and are listed
// as they are.
bool HoldsLineBreak(const char* name);

// name with every control character and backslash written as an escape
// (\n, \r, \t, \\, \xHH), for a warning on one line. Formed in WorkBuffer.
const char* EscapedNameOf(const char* name);

// EscapedNameOf as a string of its own: a name as a line of output shows
// it, a control byte in it never sent to the terminal as it is.
std::string Shown(const std::string& name);

// count and the noun that goes with it: "1 ROM", "3 ROMs".
std::string Counted(std::size_t count, const char* one, const char* many);

// Fills the catalogue from one full walk of the current folder, in the
// order the walk finds the names; with WithCompanions, puts in
// LongOtherNames each other name long enough to be a long ROM's companion
// (its stem, over ShortHeadLength bytes, a dot and an ending) and free of
// line breaks.
void CollectRomNames();
extern std::vector<std::string> LongOtherNames;

// Warns that listed, a name the list is to hold, holds a colon, when it does.
void WarnOfColon(const char* listed);

// Orders slots 1 to RomCount() - 1 as CompareNoCase orders them: by keys of
// their folded bytes, eight at a time, where those differ, and by
// CompareNoCase itself for names the keys find equal.
void SortCatalogue();

// Compares a and b with ASCII letters folded to lower case and bytes taken as
// unsigned; names equal that way are ordered by their bytes, so a folder
// always gives the same list whatever order its entries come in.
int CompareNoCase(const char* a, const char* b);

// The list file's name, in the current folder.
extern const char* const ListFileName;

// Replaces the list file with one line per catalogued name, then shows the
// finishing note; in a dry run, shows the lines instead and touches nothing.
// The new list is compared with the old one as its lines are formed: when
// they are the same and the old one is a plain file (os::OpenOldListFile),
// it is left as it is, not written, synced or moved. Otherwise the list file
// changes at once from the old list to the whole new one, or not at all,
// wherever the folder takes a new file and lets it be moved over the old
// list; where it does not (no room for a second list, a shared folder that
// lets only the list's owner replace it), the old list is rewritten in place
// (see os::OpenListFile). Ends the process with status 1, after a message,
// when the file cannot be created or written in full, the old list kept; a
// dry run foresees the first and fails likewise.
void WriteRomList();

// Writes the list file anew, as a run would, for the names of the current
// folder as they stand (one walk of it), for an undo that gave back only
// some names: record is handed the new list's hash first, and returns
// whether it is recorded; false when it is not, or the folder could not
// be read whole, the list then left as it is. Ends the run as
// ReplaceListFile does when the list cannot be put in place.
bool WriteListAsItStands(const std::function<bool(std::uint64_t)>& record);

// Replaces the list file with what write writes into the file it is given
// (returning whether it wrote it all), its first kept bytes being the old
// list's own (see os::OpenListFile): to a new file moved over the old list,
// or where that finds no room or is refused, by rewriting the old list in
// place, write then being called a second time. Ends the run with "Can't
// open file" or "Can't write file" when neither puts the list in place
// whole, the old list kept; throws std::bad_alloc when memory ran out.
void ReplaceListFile(std::size_t kept, const std::function<bool(std::FILE*)>& write);

// The list line of name: its upper-cased form, ':', its TitleOf, a line
// feed. Formed in WorkBuffer and copied into CurrentName, which it returns.
const char* ListLineOf(const char* name);

// Writes into out the display title of name, of length bytes, and a
// terminator: name less its last four bytes with its first byte
// upper-cased; where that cut would split a UTF-8 character, the
// character's first bytes go too. A name of three or four bytes keeps them
// all. Returns the title's end, its terminator. out has room for length + 1
// bytes.
char* TitleOf(const char* name, std::size_t length, char* out);

// A ROM name longer than this is shortened.
constexpr int ShortNameLength = 31;
// The shortened name keeps at most this many leading and trailing bytes.
constexpr int ShortHeadLength = 27;
constexpr int ShortTailLength = 4;

// Catalogues the current folder (CollectRomNames, the run's one walk of it),
// then renames every ROM name there longer than ShortNameLength to
// ShortenedNameOf it, in the order the walk found them, each after the
// journal holds it (see StartJournal), and leaves the catalogue holding the
// names as the renames left them (in a dry run, as they would). A rename
// never replaces an existing entry, nor gives a ROM the stem of another ROM
// (of the folder, or one a rename of the run made), in any letter case, as
// the cartridge keeps one save per stem and ignores case; each ROM that
// keeps its long name is named in a warning with why, and one the system
// refused counts in Counts.refused. With WithCompanions, each companion of a
// shortened ROM (another entry named its stem, a dot and an ending: its
// save, patches, cheats) follows it to the short stem, or is named in a
// warning; so do the companions of ROMs that an earlier journalled run
// shortened. A companion whose ROM keeps its name keeps its own, unsaid. A
// run none of whose renames can be made (every short name taken) takes no
// lock and keeps no journal.
void ShortenLongNames();

// The stem of a ROM name: its length less the last four bytes, when those
// are a dot and the suffix; 0 when the name has no stem.
int StemLengthOf(const char* name);

// Into key, the first length bytes of name, ASCII letters folded to lower
// case when fold: a look-up key made without a new allocation once key has
// grown to fit.
const std::string& KeyOf(std::string& key, const char* name, std::size_t length, bool fold);

// Whose companion name is (a save, patch or cheats named a ROM's stem, a
// dot and an ending of at least one byte): the length of the longest stem
// before one of its dots for which owned, given the stem's KeyOf (folded
// when fold), is true; 0 when it is true for none. Emulators find a game's
// files so, and a run and an undo take them with their ROM alike.
std::size_t CompanionStemOf(const std::string& name, bool fold, const std::function<bool(const std::string&)>& owned);

// For a name longer than ShortNameLength: its first ShortHeadLength and last
// ShortTailLength bytes, each cut moved inwards off a UTF-8 character that
// it would split, so that a shortened name is never invalid where the long
// one was valid: at most ShortNameLength bytes. Bytes that are no UTF-8 are
// cut exactly. Formed in WorkBuffer, which it returns.
const char* ShortenedNameOf(const char* name);

// Where a cut of name before offset cut (0 < cut <= strlen(name)) would
// split a valid UTF-8 character: the offset of that character's first byte.
// Otherwise cut itself.
int SplitCharacterStart(const char* name, int cut);

// For a dry run: shows the rename of existing to newName, or that it would
// fail because newName exists. Returns true when it would be made.
bool PlanRename(const char* existing, const char* newName);

// One rename of a run, planned before any is made so that the journal can
// hold them all first: a long ROM name to its short one, or a companion to
// its ROM's new stem.
struct PlannedRename {
    std::string oldName, newName;
    // For a companion: the index in RenamePlan of its ROM's rename, which
    // must have been made first, or EarlierRom when an earlier run shortened
    // the ROM; NoRom for a ROM's own rename.
    int rom;
    // The entry's fingerprint (os::EntryFingerprint), for the journal.
    std::string print;
    // Left out of the run: its entry could not be fingerprinted.
    bool kept = false;
};
constexpr int NoRom = -1;
constexpr int EarlierRom = -2;

// The renames of this run, in the order they are made: the ROMs' in the
// order the walk found them, then their companions'.
extern std::vector<PlannedRename> RenamePlan;

// How a rename went, as the journal records it.
enum class RenameOutcome { Done, Refused, Failed };

// Whether a rename from -> to whose call failed reached the disk all the
// same (a card pulled, a share dropping after the fact): from is gone and
// to holds the entry of fingerprint print, of the given sort.
bool MovedAfterAll(const char* from, const char* to, const std::string& print, os::Fingerprints sort);

// The sort of fingerprint this run's journal knows its entries by.
os::Fingerprints JournalFingerprints();

// The journal. Before its first rename, a run writes every rename it
// means to make, and the Roms.lst it will replace, to a journal file of its
// own in romlist's state folder (os::OpenStateFolder), and forces them to
// the disk; then the outcome of each rename, and what it wrote to Roms.lst,
// forced to the disk once more before the new list takes the old one's
// place. Where no journal can be begun, the run renames nothing and says
// why; where the journal cannot be written on part-way, no further rename
// is made. Either way the list is written and the run ends with status 1.

// Fingerprints RenamePlan's entries and journals the plan (a dry run
// journals nothing). Returns how many of its renames, from the first, may
// be made: all in a dry run, none when no journal can be begun, fewer than
// all when the journal took only part of the plan (in both of these the
// reason said, and JournalFailed() then true). Entries that cannot be known
// again after a rename are marked kept, with a warning naming them.
std::size_t StartJournal();

// Records how RenamePlan[index] went. False when the record could not be
// written: no further rename may then be made.
bool JournalOutcome(std::size_t index, RenameOutcome outcome);

// Ends the renames: writes their outcomes on. A run none of whose renames
// was made is forgotten, so that it leaves nothing to undo.
void EndRenames();

// True while this run keeps a journal of renames that were made.
bool Journaling();

// True when the journal could not be begun or lost a record of this run,
// which then ends with status 1, the reason told.
bool JournalFailed();

// Records what the run is about to put in the list file, by its hash
// (os::HashOfBytes of its lines, hashed as they are written).
void JournalWrittenList(std::uint64_t hash);

// Forces the journal to the disk and closes it, before the new list is put
// in place. The folder's last RunsKept runs stay; an older one is dropped
// once nothing of it stands for an undo to give back, or, past RunsBound
// runs of the folder, all the same, a mark left for each such one that
// still had (DroppedRunsOf).
void FinishJournal();
constexpr int RunsKept = 20, RunsBound = 200;

// The ROMs that earlier journalled runs in this folder shortened and whose
// short names still hold them (known by their size alone on a card, as
// every run would read them all again): each long name with its short one.
std::vector<std::pair<std::string, std::string>> EarlierShortenedRoms();

// Reverses the newest journalled run of the current folder (of its
// identity: see os::FolderIdentity) of which something stands: an entry
// under its new name, or the list it wrote. Every rename made whose entry
// is still recognised goes back, newest first, never over anything; each
// other one is named with why (gone, another entry, its long name taken);
// a companion changed since follows its ROM back. Then Roms.lst as it was
// before that run, while it holds what that run wrote and no short name of
// it stays. The run is kept, so that the next undo takes up what is left
// and a clone of the card its own. In a dry run, shows what it would do,
// and ends likewise when it would leave any name.
// Returns 0 when every name made was given back, having said so; ends the
// run with status 1, the reason told, when there is nothing to undo (as
// information), a journal is refused, or any name was left (each listed);
// in a run of several folders each of these throws instead (NothingUndone
// for nothing to undo, FolderFailed otherwise), so that the others go on.
int UndoLastRun();
