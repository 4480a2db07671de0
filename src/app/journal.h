// SPDX-License-Identifier: Apache-2.0
// What the journal (journal.cpp: its format, writer and reader) gives the
// undo (undo.cpp): a run's file read whole, once, and the records an undo
// appends to it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/platform.h"

// How a rename of a run went, as its records tell.
enum class Outcome : unsigned char { None, Done, Refused, Failed, Back };

// A companion's ROM, in a rename record: none (the entry is a ROM), or a
// ROM an earlier run shortened; otherwise the number of its ROM's rename.
constexpr std::uint64_t NoRomIndex = UINT64_MAX, EarlierRomIndex = UINT64_MAX - 1;

// A rename record: the runs' renames are numbered 0, 1, 2... in the file.
struct JournalledRename {
    std::uint64_t index = 0;
    std::uint64_t rom = NoRomIndex;
    std::string print, oldName, newName;
};

// A run's file, checked whole: every number within its bounds, every name
// an entry of the folder, every index one of its renames. Its renames are
// not kept (a run may have millions): ReadRun hands each to its caller.
struct JournalledRun {
    std::string name;            // N-K.journal
    std::string identity, path;  // of its folder (os::FolderIdentity)
    os::Fingerprints sort = os::Fingerprints::Stable;
    std::vector<Outcome> outcomes;  // of each rename, by its number
    bool listKnown = false, listExisted = false;
    std::uint64_t listHash = 0, listSize = 0;
    // Each list romlist wrote for it: the run's, then any an undo that gave
    // back only some names wrote anew.
    std::vector<std::uint64_t> wrote;
    long long whole = 0;  // bytes of the file in whole records
};

// The state folder's path, once opened, for messages.
extern std::string StateWhere;

// K of the folder of this identity (or, where it has none, path).
std::string FolderKeyOf(const std::string& identity, const std::string& path);

// The run files of the folder of key K in the open state folder, newest
// first; other folders' files are not looked at. False, with the reason,
// when the state folder cannot be read.
bool RunsOf(const std::string& key, std::vector<std::string>* names, std::string* problem);

// Reads the run file name, once, from start to end, handing each rename
// record to each as it comes (before the outcomes, which follow them).
// Unfinished when it ends within its head (its run was killed before its
// first rename); Refused, with the reason, when it is no journal of this
// version or a line in it is no record: what each was handed is then void.
enum class RunRead { Whole, Unfinished, Refused };
RunRead ReadRun(const std::string& name, JournalledRun* run, const std::function<void(const JournalledRename&)>& each,
                std::string* problem);

// Whether the run is of the folder of this identity and path (a K shared
// by another folder's is no match).
bool IsRunOf(const JournalledRun& run, const std::string& identity, const std::string& path);

// The hash (os::HashOfBytes) and size of file, read from where it is to its
// end; with copy, copies it there too. False on a read or write error.
bool HashFile(std::FILE* file, std::uint64_t* hash, std::uint64_t* size, std::FILE* copy = nullptr);

// The list file saved beside a run file: N-K.list for N-K.journal.
std::string ListNameOf(const std::string& runName);

// Whether something of the run file name stands in the current folder for
// an undo to give back (as the undo tells, an entry under its new name or
// the list it wrote); true for a damaged one, whose renames cannot be told.
bool RunStands(const std::string& name);

// How many runs of the folder of key K were dropped with names left to
// give back (see FinishJournal).
std::size_t DroppedRunsOf(const std::string& key);

// Opens the run's file to append an undo's records, its torn last record
// (cut short by a crash) cut off first, so that no record stands on it.
bool ReopenRun(const JournalledRun& run, std::string* problem);

// Records that rename index has its old name back; written at the next
// WriteBack or CloseRun.
void RecordBack(std::uint64_t index);

// Writes the records so far. False when they could not be written.
bool WriteBack();

// Writes what is left, forces it to the disk and closes the file. False,
// the reason in os::LastErrorText(), when that failed.
bool CloseRun();
