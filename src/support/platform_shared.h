// SPDX-License-Identifier: Apache-2.0
// The helpers that the POSIX and the Windows files of the platform layer
// share, defined once in platform.cpp; nothing outside src/support/ uses
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

// What the system does once a run that changes the folder holds it, before
// anything else: on Windows, removes the new list a run that died left (on
// POSIX the list's own open does).
void TidyLockedFolder();

// How making a folder ended: made; something of that name exists; the
// folder takes no new entry (no permission, read-only, no room); another
// failure, which LastErrorText() tells.
enum class Made { Made, Exists, Refused, Failed };

// Makes the lock folder FolderLockName in the current folder, with the
// mode a plain mkdir gives it (hidden on Windows), and opens it without
// following a link, for the calls "in the lock" below. In a folder shared
// by a group whose umask lets it write there, any member's run can take
// over the lock folder of a member's run that died.
Made MakeLockFolder();

// What OpenLockFolder found at FolderLockName: a folder, now open for the
// calls below; nothing; something else (a link, dangling or not, a file, a
// FIFO, a device), which LockNameKind() names and which nothing reads,
// follows or removes; or a failure, which LastErrorText() tells.
enum class LockName { Folder, Missing, Other, Failed };
LockName OpenLockFolder();

// Closes the lock folder that MakeLockFolder or OpenLockFolder opened.
void CloseLockFolder();

// Removes the lock folder, when it is empty and its name still names the
// folder that is open. Takes no memory.
bool RemoveLockFolder();

// Files of the open lock folder, named relative to it, never through a
// link. ReadInLock reads at most size - 1 bytes of a regular file into
// buffer, terminated, and returns how many, or -1 (taking no memory);
// ReadWholeInLock reads it all. WriteInLock makes or empties name and
// writes data whole (false, the file removed, when it cannot). CreateInLock
// makes or empties name and opens it to write. RenameInLock moves from over
// to (false when from is missing). RemoveInLock removes a file, or an empty
// folder (taking no memory). MakeFolderInLock makes a folder.
int ReadInLock(const char* name, char* buffer, int size);
bool ReadWholeInLock(const char* name, std::string* text);
bool WriteInLock(const char* name, const char* data, std::size_t size);
std::FILE* CreateInLock(const char* name);
bool RenameInLock(const char* from, const char* to);
bool RemoveInLock(const char* name);
Made MakeFolderInLock(const char* name);

// What name in the open lock folder is (a link is not followed).
enum class InLock { Missing, EmptyFile, EmptyFolder, Other };
InLock KindInLock(const char* name);

// Moves claimed, an entry of the current folder, to name in the open lock
// folder, and back (never over an entry of that name).
bool MoveIntoLock(const char* claimed, const char* name);
bool MoveOutOfLock(const char* name, const char* claimed);

// Runs body on a thread of its own (the lock's refresher), until
// JoinThread waits for it to end; false when no thread can be had. The
// system's own call rather than std::thread, whose start makes a virtual
// call that the sanitizers' type check cannot verify once the process has
// no descriptor left.
bool StartThread(void (*body)());
void JoinThread();

// Milliseconds on a clock that goes on while the process is stopped and
// while the machine sleeps (CLOCK_BOOTTIME; GetTickCount64 on Windows),
// so that a run resumed after a long stop knows its lock may have gone.
long long LockClockMilliseconds();

// This machine's name; this process's number; an identity of this boot of
// the machine, so that a process number is never taken for one that ran
// before a restart ("" where the system gives none); an identity of this
// process's PID namespace, so that a process number is never looked for in
// a container it was not given out in ("" on Windows).
std::string HostName();
unsigned long ProcessNumber();
std::string BootIdentity();
std::string ProcessNamespace();

// True only when the process of this number surely no longer runs on this
// machine: one that exists but may not be signalled or opened (another
// user's) lives.
bool ProcessIsGone(unsigned long process);

// Set while a stop signal must wait for the next step: from the making of
// the lock folder until it is let go.
extern std::atomic<int> DeferStopSignals;

// Catches SIGINT, SIGTERM and SIGHUP (on Windows a console's Ctrl-C,
// Ctrl-Break and close): while DeferStopSignals, one is kept for
// StopSignalCaught; else the process dies of it at once, as it would have.
void CatchStopSignals();

// The stop signal caught and kept, or 0.
int StopSignalCaught();

// Ends the process by signal, as though the signal had not been caught.
[[noreturn]] void DieOfStopSignal(int signal);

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
