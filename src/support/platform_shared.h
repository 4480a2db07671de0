// SPDX-License-Identifier: Apache-2.0
// The helpers that the POSIX and the Windows files of the platform layer
// share, defined once in platform.cpp; nothing outside src/support/ uses
// them.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "platform.h"

namespace os {

// The bytes that end a folder's name in a path: '/' on POSIX; '\', '/' and
// a drive's ':' on Windows. Defined by each platform's search.cpp.
extern const char* const PathSeparators;

// Whether a search pattern is "*.*", the walk of the whole folder, rather
// than one literal name.
bool SearchesWholeFolder(const char* pattern);

// The entry's own name in path: what follows its last separator.
const char* EntryNameOf(const char* path);

// The folder part of path, up to and with its last separator: "" for a
// name of the current folder, so that FolderOf(path) + name names name
// beside path.
std::string FolderOf(const char* path);

// The name of the new list written beside path and then moved over it:
// ".Roms.lst.romlist-new" for "Roms.lst", "sub/.Roms.lst.romlist-new" for
// "sub/Roms.lst". A dot-name (hidden on POSIX; Windows gets no hidden
// attribute, which the move would carry over to the list) ending in no ROM
// ending, so that no walk takes it for a ROM.
std::string NewListNameOf(const char* path);

// The name the new list takes instead when something that is no file (a
// folder) holds NewListNameOf(path): ".Roms.lst.romlist-new-2".
std::string SecondNewListNameOf(const char* path);

// name with the case of every ASCII letter turned over; equal to name when
// it holds no ASCII letter.
std::string OtherCaseOf(const char* name);

// Whether a box of this style is a warning.
bool IsExclamation(UINT style);

// The box's text with each CR LF as a plain line end.
std::string LinesOf(const char* text);

// The text of an error box: text without its line end, and when detail is
// not empty, an empty line and detail; CR LF between the lines.
std::string BoxTextOf(const char* text, const char* detail);

// The box as text, as on a terminal: the caption on a line of its own, then
// the text, each CR LF a line end (which Windows' text mode writes back as
// CR LF), ending in a line end; on standard error for BoxExclamation, on
// standard output otherwise. Returns the stream written to, unflushed.
std::FILE* ShowAsText(const char* text, const char* caption, UINT style);

// Appends to print, for EntryFingerprint, a dot and the hash of the
// contents of the regular file name of size bytes. False, with errno set,
// when it cannot be read whole.
bool AddContentsHash(const char* name, unsigned long long size, std::string* print);

// ---- The folder lock: lock.cpp, with each system's lock.cpp ---------------

// Takes the system's own lock of the current folder (an flock on POSIX, a
// named mutex on Windows), exclusive or shared, waiting for it until
// deadline at most. False when it could not be had in time, or does not
// work here: the run then goes on, serialised by the lock folder alone.
bool TakeSystemLock(bool exclusive, std::chrono::steady_clock::time_point deadline);

// Releases the system's lock, if held.
void ReleaseSystemLock();

// What the system does once a run that changes the folder holds it, before
// anything else: on Windows, removes the new list a run that died left (on
// POSIX the list's own open does).
void TidyLockedFolder();

// How MakeFolder ended: made; something of that name exists; the folder
// takes no new entry (no permission, read-only, no room); another failure,
// which LastErrorText() tells.
enum class Made { Made, Exists, Refused, Failed };

// Makes the folder path, with the mode a plain mkdir gives it; hidden on
// Windows.
Made MakeFolder(const char* path);

// Calls refresh every milliseconds on a thread of its own, until
// StopRefresher; false when no thread can be had.
bool StartRefresher(void (*refresh)(), int milliseconds);

// Stops that thread and waits for it to end; nothing when none runs.
void StopRefresher();

// Reads at most size - 1 bytes of the file path into buffer, terminated;
// returns how many, or -1 when it cannot be read. Takes no memory.
int ReadSmallFile(const char* path, char* buffer, int size);

// Removes the file or empty folder path. Takes no memory.
bool RemoveEntry(const char* path);

// This machine's name; this process's number; an identity of this boot of
// the machine, so that a process number is never taken for one that ran
// before a restart ("" where the system gives none).
std::string HostName();
unsigned long ProcessNumber();
std::string BootIdentity();

// True only when the process of this number surely no longer runs on this
// machine.
bool ProcessIsGone(unsigned long process);

// Records, in the lock folder this run holds, that claimed is about to be
// claimed for existing, before the claim is made; returns the claim's
// number, or -1 when nothing could be recorded (no lock folder held, or a
// failed write): no claim may then be made.
int RecordClaim(const char* existing, const char* claimed);

// Whether this run holds the lock folder, where its claims are recorded.
bool ClaimsAreRecorded();

// A path in the lock folder for the probe of exclusive creates.
std::string ClaimProbePath();

// Removes the claim claimed, number index of its record, only while it is
// still an empty file or folder: a file is first moved into the lock
// folder, under a name nobody else uses, and looked at there; what is not
// empty goes back under its name, if that is still free. True when it was
// removed.
bool RemoveClaim(const char* claimed, int index);

}  // namespace os
