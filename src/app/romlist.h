// SPDX-License-Identifier: Apache-2.0
// The run of romlist: its stages, the ROM-name test, the catalogue, the list
// file and the shortening of long names. It reaches the operating system only
// through src/support/.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

// Capacity of each fixed string buffer: a string of at most 2047 bytes.
constexpr int FixedBufferSize = 2048;

// The last name the scan returned; while the list is written, each line just
// before it goes out.
extern char CurrentName[FixedBufferSize];
// The replacement name of the rename being made.
extern char NewName[FixedBufferSize];
// The text of the finishing note.
extern char MessageText[FixedBufferSize];
// Target of every formatted concatenation, copied out at once.
extern char WorkBuffer[1048576];

// True for a dry run: the run renames nothing and writes nothing, but shows
// on standard output the renames and the list it would make.
extern bool DryRun;

// Reads the command line in full, then works in its folder operand, if any,
// and runs BuildRomList; or shows the help or the version; or, for a usage
// error, says so on standard error and returns 2 having touched nothing.
int RunCommandLine(int argc, char** argv, char** envp);

// Writes pieces one after another into out, which must have room for them
// all and a terminator, and returns out. Lines are joined for every name, so
// this is a plain copy rather than a formatted print.
char* JoinInto(char* out, std::initializer_list<const char*> pieces);

// The ROM name endings, in the order they are tried.
extern const char* const RomSuffixes[3];

// The catalogue. RomCatalogue[i] is the offset in RomNameBytes of slot i's
// name. Slot 0 is the empty name and is never written; the ROM names occupy
// slots 1 to RomCount() - 1, so a count of 1 means there are none. It grows
// with the folder: no ROM name is ever dropped for want of room.
extern std::vector<char> RomNameBytes;
extern std::vector<std::size_t> RomCatalogue;

// The number of slots in use, slot 0 included.
int RomCount();

// The name in slot index, 0 <= index < RomCount().
const char* RomSlot(int index);

// Empties the catalogue down to slot 0.
void ResetCatalogue();

// Copies name into the next slot.
void AddToCatalogue(const char* name);

// The program's own run, called once by main with the process arguments,
// which it ignores. Returns 0; may also end the process itself: with status 0
// after the empty-folder warning, with status 1 when the list file cannot be
// created or written.
int BuildRomList(int argc, char** argv, char** envp);

// True when the last three characters of name, lower-cased, equal suffix.
bool IsRomName(const char* name, const char* suffix);

// True when name passes IsRomName for one of RomSuffixes.
bool IsRom(const char* name);

// True when name holds a byte below 0x20 or 0x7F. Such a name cannot stand on
// one line of the list, so the run neither renames nor lists it.
bool HasControlCharacter(const char* name);

// name with every control character and backslash written as an escape
// (\n, \r, \t, \\, \xHH), for a warning on one line. Formed in WorkBuffer.
const char* EscapedNameOf(const char* name);

// Fills the catalogue from one full walk of the current folder.
void CollectRomNames();

// Orders slots 1 to RomCount() - 1 with CompareNoCase.
void SortCatalogue();

// Compares a and b with ASCII letters folded to lower case and bytes taken as
// unsigned; names equal that way are ordered by their bytes, so a folder
// always gives the same list whatever order its entries come in.
int CompareNoCase(const char* a, const char* b);

// The list file's name, in the current folder.
extern const char* const ListFileName;

// Replaces the list file with one line per catalogued name, then shows the
// finishing note; in a dry run, shows the lines instead and touches nothing. Ends the process with status 1, after a message on
// standard error, when the file cannot be created or written in full; a file
// that failed is removed rather than left half written.
void WriteRomList();

// The list line of name: its upper-cased form, ':', TitleOf(name), a line
// feed. Formed in WorkBuffer and copied into CurrentName, which it returns.
const char* ListLineOf(const char* name);

// The display title: name less its last four characters with its first
// character upper-cased. A name of three or four characters keeps them all.
// Returns a temporary.
char* TitleOf(const char* name);

// A ROM name longer than this is shortened.
constexpr int ShortNameLength = 31;
// The shortened name keeps at most this many leading and trailing bytes.
constexpr int ShortHeadLength = 27;
constexpr int ShortTailLength = 4;

// Renames every ROM name of the current folder longer than ShortNameLength
// to ShortenedNameOf it. A rename never replaces an existing entry; one that
// fails leaves the entry under its long name, silently.
void ShortenLongNames();

// For a name longer than ShortNameLength: its first ShortHeadLength and last
// ShortTailLength bytes, each cut moved inwards so that no UTF-8 character is
// split: at most ShortNameLength bytes.
// Formed in WorkBuffer, which it returns.
const char* ShortenedNameOf(const char* name);

// For a dry run: shows the rename of existing to newName, or that it would
// fail because newName exists or an earlier planned rename claimed it, and
// remembers it for NameAfterPlannedRenames.
void PlanRename(const char* existing, const char* newName);

// name after the renames planned so far.
const char* NameAfterPlannedRenames(const char* name);
