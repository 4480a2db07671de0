// SPDX-License-Identifier: Apache-2.0
// The operating-system calls the run is written in, with the effects the run
// relies on: a few keep the names of the Windows and C run-time calls they
// stand for (FindFirstFileA, MoveFileA, MessageBoxA, _stricmp), the rest
// are named for what they do. Each system gives
// them in a folder of its own, one file per concern: posix/ and win32/ each
// hold search.cpp (the directory search), rename.cpp (renames, deletion,
// attributes, the case probe), list_file.cpp (the list file), lock.cpp (the
// folder lock), boxes.cpp (message boxes and error reports), state.cpp (the
// state folder and identities) and process.cpp (process set-up, errors,
// memory). platform.cpp holds, once, what is alike on every system;
// nothing outside src/support/ talks to the operating system directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The names stay in a namespace: identifiers such as _stricmp are reserved at
// global scope in C++, and the constants below carry names of their own, so
// that this header compiles beside <windows.h> and its macros.
namespace os {

using BOOL = int;
using UINT = unsigned int;
using DWORD = unsigned int;
using HANDLE = void*;
using HWND = void*;

inline HANDLE const NoSearch = reinterpret_cast<HANDLE>(-1);

// Room for any entry name and its terminator. No system passes a longer name
// to a program: a path of 4,096 bytes or more is refused outright on Linux.
constexpr int NameCapacity = 4096;
constexpr DWORD NoAttributes = 0xFFFFFFFF;
constexpr DWORD AttributeDirectory = 0x10;
constexpr DWORD AttributeNormal = 0x80;
// Message box styles, with the values MessageBoxA takes.
constexpr UINT BoxOk = 0x00;
constexpr UINT BoxExclamation = 0x30;
constexpr UINT BoxInformation = 0x40;

// The one field of the search record that the run reads: the whole name.
struct FindRecord {
    char cFileName[NameCapacity];
};

// Starts a search of the current folder. pattern is "*.*" or one literal
// name; no other wildcard is read. "*.*" matches every entry, '.' and '..',
// sub-folders, dot-files and symbolic links (dangling ones too), in the
// order the file system returns them; a literal name matches the one entry
// of that exact name, whatever its type, and the record gets the part of
// it after its last folder separator. Returns a handle and fills record with the
// first match, or NoSearch when nothing matches or the folder cannot be read
// (SearchFailed then tells which). Each search reads the folder afresh.
HANDLE FindFirstFileA(const char* pattern, FindRecord* record);

// Fills record with the next match of an open search and returns nonzero;
// returns 0 when none is left, or when the folder could not be read further
// (SearchFailed then tells which).
BOOL FindNextFileA(HANDLE search, FindRecord* record);

// Ends a search started by FindFirstFileA.
BOOL FindClose(HANDLE search);

// The system's text for the first failure to open or read a folder in a
// "*.*" search of this process, or null when every such search so far read
// its folder to the end. A walk that failed is not the whole folder, so the
// run must not act on it as if it were.
const char* SearchFailed();

// Makes SearchFailed() null again: each folder of a run of several is
// judged by its own walks.
void ForgetSearchFailure();

// Renames an entry of the current folder, file or directory alike. Never
// replaces an existing entry: when newName exists the call fails and changes
// nothing. Returns nonzero on success.
//
// Where the kernel has no no-replace rename (FUSE exFAT and NTFS, FAT,
// SMB), the new name is first claimed: an exclusive create of an empty file
// (an empty folder for a folder), recorded in the lock folder beforehand,
// so that a claim a killed run left is known for romlist's own and removed
// by the run that takes its lock over; the entry is then renamed over the
// claim, after a check that it is still the empty entry made here. A claim
// that fails is removed only when it still is: it is first moved to a name
// in the lock folder, then looked at, and what is not the empty claim is put
// back. No claim is made without a lock folder to record it in, nor where a
// probe finds that an exclusive create of a file that exists succeeds (it
// may then open another program's file): there the entry keeps its name
// (see NoSafeRename). What no call closes is another program replacing or
// filling the claim between the check and the rename. Where the exclusive
// create fails though the name is free (fusefat answers ENOENT once a file
// was renamed over an empty one), the entry is renamed as mv -n renames it,
// under the lock: the name is looked at, then renamed to. Once the kernel
// has refused a no-replace rename in a folder, later renames there go
// straight to the claim.
BOOL MoveFileA(const char* existing, const char* newName);

// True when the last MoveFileA that failed did so because no rename in this
// folder is sure never to replace an entry: the kernel has no no-replace
// rename there, and either this run holds no lock folder to record its
// claims in (see LockFolder) or the file system was found to let an
// exclusive create open a file that exists. The entry keeps its name.
bool NoSafeRename();

// A seam for tests, never set by the program: when true, the kernel's
// no-replace rename is taken to answer EINVAL, as it does on file systems
// that cannot promise no-replace, so that MoveFileA's fallback runs.
// Windows' own rename never replaces and needs no fallback: there the seam
// changes nothing.
extern bool NoReplaceRenameFails;

// Removes a file or a symbolic link, never a directory. Returns nonzero on
// success.
BOOL DeleteFileA(const char* path);

// AttributeDirectory for a folder, AttributeNormal for any other entry (a
// link is not followed), NoAttributes when path names nothing. Unlike a
// search, path is taken literally.
DWORD GetFileAttributesA(const char* path);

// True when the current folder finds the existing entry name under another
// letter case too, as case-insensitive file systems do; false when it does
// not, or when name holds no ASCII letter to tell by.
bool FolderIgnoresCase(const char* name);

// Readies the process before the run: fills each closed standard descriptor
// with one that cannot be written, so that no file the run opens takes its
// number (and receives what was meant for standard output), while writing
// to a closed standard output or error still fails as it would have; and
// makes a file-size limit (EFBIG) and a pipe whose reader has gone (EPIPE)
// write errors rather than signals that end the process half-way: the run
// goes on to its end, and the output lost is told then.
void PrepareProcess();

// Empty where names reach romlist whole; else the whole message of why they
// would not (on Windows, a process code page other than UTF-8, as before
// Windows 10 version 1903 or without the manifest's activeCodePage), for
// romlist to refuse the run rather than list garbled names.
std::string NamesUnreadable();

// Called once, after the run's last word: sees that the text given to
// standard output and standard error has reached where it leads, and is
// false when some of it could not. On Windows, text for a console goes by
// way of a relay that writes it there (PrepareProcess starts it), and ends
// here; on POSIX each stream writes where it leads itself, and this is true.
bool DeliverOutput();

// The folders one command-line operand names: on POSIX the operand itself.
// On Windows, where no name holds '"', each '"' in it is a backslash that
// stood before a closing quote, which the C run-time reads as an escaped
// quote: typed "D:\" the drive root arrives as D:", and "D:\" "E:\" as the
// one operand D:" E:", which names both roots.
std::vector<std::string> FolderOperands(const char* operand);

// True when standard output is a terminal (on Windows a console): a person
// reads it as it comes. Windows decides it as the process starts, before
// PrepareProcess points standard output at its relay to the console.
bool OutputIsTerminal();

// name below folder, as a path is shown to the user and taken by
// SetCurrentDirectoryA: "folder/name" on POSIX, "folder\name" on Windows
// ("E:\Hacks", ".\Hacks"); no separator is added after one that ends
// folder already (on Windows a drive's ':' too: "E:Hacks").
std::string JoinPath(const std::string& folder, const std::string& name);

// Makes path the current folder. Returns nonzero on success; an empty path
// names no folder and fails.
BOOL SetCurrentDirectoryA(const char* path);

// The system's text for why the last failed call failed.
const char* LastErrorText();

// The lock folder that runs which change a folder take in it, made with
// one mkdir, which every file system and share makes atomic for all of its
// clients alike. A dot-name, hidden, ending in no ROM ending.
inline constexpr const char* FolderLockName = ".romlist-lock";

// How LockFolder ended.
enum class FolderLock {
    Taken,       // this run holds the folder
    Busy,        // another run held the lock folder for the whole wait
    Refused,     // the folder takes no new entry (no permission, no room)
    Failed,      // the lock folder cannot be made (LastErrorText() says why)
    NotAFolder,  // something else stands at its name (see LockNameKind)
};

// How long LockFolder waits for another run, and how long a lock folder's
// record must stand unchanged, under the eyes of a waiting run, for its
// run to count as dead.
constexpr int FolderLockWaitSeconds = 20;
constexpr int FolderLockStaleSeconds = 10;

// Serialises runs in the current folder, across processes, mounts and
// machines. A run that changes the folder (exclusive) makes the lock folder
// FolderLockName (never through a link: anything but a folder at that name
// is refused at once, NotAFolder, and nothing of it is read or removed),
// with a record of who took it: host, boot, PID namespace, process, a
// token and a count. One thread replaces that record with the next count
// every two seconds, written whole and moved over the last, once it has
// found the last still its own; CheckFolderLock tells the run before each
// change whether it still holds the folder. The lock folder is the one
// lock: a run that only looks (not exclusive) takes nothing, as a stopped
// process's kernel lock (flock) would keep every other run out for good,
// and a share's clients do not see each other's. A run waits up
// to FolderLockWaitSeconds for another run's lock; a lock folder whose run
// has died is taken over: at once when the record names a process of this
// machine, boot and PID namespace that is gone, or when the lock folder
// holds no record and has not changed for twice FolderLockStaleSeconds;
// else once the waiting run has seen the record stand unchanged for
// FolderLockStaleSeconds. Taking over first makes a takeover folder in the
// lock folder, so that two runs that both find it stale cannot both take
// it, and moves the record into it, which a live run's refresh would find
// missing; it goes on only while that record is the one found stale, then
// removes what the dead run claimed and left empty (see MoveFileA), then
// the lock folder. Returns Busy, the lock folder left alone, when another
// run held it for the whole wait (FolderLockHolder then says who), Refused,
// Failed or NotAFolder, the run then holding nothing. A SIGINT, SIGTERM or
// SIGHUP during the wait ends the process at once.
FolderLock LockFolder(bool exclusive);

// Who took the lock folder that LockFolder found held, as its record
// tells: "HOST, process PID, at TIME"; "" when it holds no record.
std::string FolderLockHolder();

// What LockFolder found at the lock folder's name, for NotAFolder: "a
// symbolic link", "a file", "a FIFO", "a device", "a socket".
const char* LockNameKind();

// What CheckFolderLock found.
enum class LockCheck {
    Held,     // this run holds the folder, or holds no lock folder at all
    Lost,     // another run has taken its lock folder over (see FolderLockTaker)
    Stopped,  // a stop signal came (see CatchStopSignals): end the run
};

// Whether the run may make its next change. Costs a read of a clock while
// the thread found the record its own less than half the stale time ago;
// else finds it so itself, replacing it. Once lost, a lock stays lost, and
// UnlockFolder leaves the lock folder to the run that took it.
LockCheck CheckFolderLock();

// Who holds the lock folder that this run lost, as the record it found
// tells ("HOST, process PID, at TIME"), or "".
std::string FolderLockTaker();

// Lets the folder go: removes the lock folder, when it is still this run's
// own; then, when a stop signal was kept
// meanwhile, ends the process by it. Once the list is in place and the
// journal closed, a run lets the folder go before any box, so that no run
// waits behind a box left open. Does nothing more when nothing is held.
void UnlockFolder();

// The owner of romlist's boxes: on Windows the thread's active window, null
// when it has none, as romlist makes no window of its own; on POSIX, where
// a box is a terminal's text or a dialog of its own, always null.
HWND GetActiveWindow();

// Whether the boxes are shown as dialogs rather than text. On POSIX: when
// none of standard input, output and error is a terminal and a graphical
// session is present ($WAYLAND_DISPLAY or $DISPLAY). On Windows: when
// romlist was not started from a console.
bool BoxesAreDialogs();

// Shows a box and returns once it is dismissed. Returns 1, the OK button.
// When BoxesAreDialogs(), it is a modal dialog of kdialog (under KDE, when
// installed) or zenity: a warning for BoxExclamation, information otherwise;
// its text made valid UTF-8 (ValidUtf8); where the one program is missing or
// does not show it, the other; where neither does, a desktop notification
// (notify-send) and the text as well. Else it is text: the caption on a line of its own, then the text with each
// CR LF written as a line end, ending in a line end; BoxExclamation goes to
// standard error, anything else to standard output. On Windows, where
// BoxesAreDialogs(), it is a MessageBoxA box, and the text only when no box
// can be shown.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT style);

// MessageBoxA's dialog alone: where BoxesAreDialogs(), shows the box as a
// dialog and returns true once it is dismissed; returns false, having
// written nothing, where the boxes are not dialogs or this one could not be
// shown (on POSIX the text then went to a desktop notification, where one
// can be sent), so that the caller can say it another way.
bool ShowDialog(const char* text, const char* caption, UINT style);

// MessageBoxA's text alone, as it is given where no box can be shown: for
// what the caller says another way once ShowDialog returned false.
void ShowBoxAsText(const char* text, const char* caption, UINT style);

// Writes text to standard error exactly as given, and when BoxesAreDialogs()
// also shows it in an error dialog (or, failing that, the dialogs of
// MessageBoxA's chain), so that a failure is seen by whoever started the run.
void ReportError(const char* text);

// ReportError for a failure whose text is fixed: text goes to standard
// error as given, and the error dialog shows text, an empty line and detail
// (what failed and why). On standard error, a terminal or a file alike, the
// detail of a text that does not end its line (a fixed message) follows it
// on a line of its own, text's line ended first; a whole message, its line
// ended, has its detail in the box (on Windows, in a console, there too).
void ReportError(const char* text, const char* detail);

// The line that follows the commands the warnings' box advises, all of
// which begin "romlist": where to run them, so that they work where the box
// was shown (on Windows, romlist.com in full, as the install puts it on no
// PATH: the one in the folder the running romlist.exe was started from,
// quoted where cmd would split or read its path).
const char* WhereAdviceRuns();

// What the user can do about a list file path that cannot be written, to
// follow the reason in a box: on Windows, for a read-only file, the
// command that makes it writable; "" otherwise.
std::string ListFileAdvice(const char* path);

// Flushes standard output and ends the process at once with status.
[[noreturn]] void ExitProcess(UINT status);

// The granularity of MapPages: a multiple of the page size on every system,
// and of Windows' 64 KiB allocation granularity.
constexpr std::size_t PageBlockSize = 1 << 16;

// size bytes (a multiple of PageBlockSize) of zero-filled memory straight
// from the system, or null when it has none. The large tables of a run live
// in these, not on the C heap: UnmapPages gives them back to the system at
// once, whereas the heap keeps what it frees resident for reuse, and
// glibc's heap even stops mapping large blocks of their own once it has
// freed one. (VirtualAlloc and VirtualFree on Windows.)
void* MapPages(std::size_t size);

// Gives back to the system the pages MapPages returned, with the same size.
// A null pages does nothing.
void UnmapPages(void* pages, std::size_t size);

// The C run-time's case-blind comparison, over the ASCII letters only,
// whatever the locale: bytes above 127 are never folded.
int _stricmp(const char* a, const char* b);

// One byte with its ASCII letter lower-cased, and upper-cased, for loops
// that fold as they copy: the sort's keys, the ROM-name test, the stems
// companions are matched by and the list's lines.
constexpr unsigned char AsciiLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
constexpr unsigned char AsciiUpper(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// The length of the well-formed UTF-8 character that starts at text, or 0
// when none does (no lead byte, a missing continuation, an overlong form, a
// surrogate, or a code point past U+10FFFF). A terminator ends the test.
int Utf8CharacterLength(const char* text);

// text as valid UTF-8, which is all a dialog program or a notification
// takes: each byte that begins no well-formed character is written \xHH, as
// a name's control bytes are shown in a line of output.
std::string ValidUtf8(const char* text);

// FNV-1a, 64 bits, of size bytes, continued from hash: how the journal
// tells whether Roms.lst still holds what a run wrote there (hashed line by
// line as they are written) and whether a saved list is whole, and how a
// fingerprint knows a file by its contents (see EntryFingerprint).
constexpr std::uint64_t HashStart = 0xcbf29ce484222325;
std::uint64_t HashOfBytes(const char* bytes, std::size_t size, std::uint64_t hash = HashStart);

// Each of the eight bytes of bytes as AsciiLower changes it, all at once.
constexpr std::uint64_t AsciiLowerEach(std::uint64_t bytes) {
    constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    // Each byte's low seven bits, so that no sum below carries into the next.
    std::uint64_t low = bytes & ~high;
    std::uint64_t fromA = low + (0x80 - 'A') * ones;          // high bit set where low >= 'A'
    std::uint64_t pastZ = low + (0x80 - 'Z' - 1) * ones;      // high bit set where low > 'Z'
    std::uint64_t capitals = fromA & ~pastZ & ~bytes & high;  // and the byte itself below 0x80
    return bytes | capitals >> 2;                             // 0x80 >> 2 is the case bit, 0x20
}

// How an attempt to open the list file ended.
enum class ListOpen { Opened, Refused, OutOfMemory };

// Opens the list file that will replace path, for writing the new list from
// its byte kept on: the new list begins with the first kept bytes path holds
// now, which the caller found to be what it would write, and which are not
// written again. Or says why it cannot (refused: path is a folder, or
// neither a new file can be made in the current folder nor path rewritten
// in place).
//
// Without inPlace, nothing named path is opened for writing where the folder
// lets a new file be made: the list is written to a new hidden file beside
// it, which CloseListFile moves over path, so that a link, FIFO or device
// planted under that name is replaced as a name, never written through. The
// new file has one fixed name, and a second one for when something that is
// no file (a folder) holds the first; what a killed run left under either
// is removed (RemoveLeftoverListFile), so that at most one ever exists.
//
// Where the folder refuses new files or has no room for one, and with
// inPlace (after CloseListFile asked for it), path is rewritten in place,
// and then only when it is a regular file with one link, opened without
// following links or blocking (a file another program holds a lease on
// fails at once); its previous contents are kept in memory to be put back
// should the rewrite fail. Such a rewrite is no single step: while it runs,
// and after a crash in it, path holds part of the new list. A folder found
// unfit is refused before anything is written.
ListOpen OpenListFile(const char* path, std::uint64_t kept, bool inPlace, std::FILE** file);

// How putting the list in place ended: the list is in place (Placed); or the
// old one is kept, and either nothing more can be done (Failed) or path may
// still be rewritten in place (InPlaceNeeded): the new file found no room
// (while it was created, written, flushed or synced) or could not be moved
// over path (as in a shared folder with the sticky bit, where only the
// owner of path may replace it, or on Windows while another program holds
// path open without letting it be deleted), and was removed.
enum class ListClose { Placed, Failed, InPlaceNeeded };

// Ends the list file that OpenListFile opened. With keep, flushes it, forces
// it to the disk and puts it in place (on POSIX: write, fsync of the file,
// rename, fsync of the folder); Placed when path then holds exactly what was
// written, and (but for an in-place rewrite) at every moment before path
// held its old contents. Without keep, or when that fails, the old list
// stays as it was: the new file is removed, or an in-place rewrite puts the
// previous contents back (or, failing that too, leaves the file empty, never
// a list that looks whole).
ListClose CloseListFile(std::FILE* file, bool keep);

// Opens path for reading when it is a regular file with one link, without
// following a link or blocking: a list that may be left as it stands when a
// run would write the same bytes. Null otherwise.
std::FILE* OpenOldListFile(const char* path);

// Removes what a killed run left under the new list's names beside path
// (files only; a folder there is left, and the second name used).
void RemoveLeftoverListFile(const char* path);

// The name of the first file RemoveLeftoverListFile would remove, or "" when
// there is none: for a dry run to tell.
std::string LeftoverListFile(const char* path);

// The state folder as the help names it, for the user to find:
// "$XDG_STATE_HOME/romlist (by default ~/.local/state/romlist)" on POSIX,
// "%LOCALAPPDATA%\romlist" on Windows.
const char* StateFolderDisplayName();

// The whole contents of the regular file path (a link is not followed), or
// false, with the reason in LastErrorText(), when it cannot be read.
bool ReadWholeFile(const char* path, std::string* contents);

// Forces what was written to file to the disk. Returns nonzero on success.
BOOL SyncFile(std::FILE* file);

// Whether a run could write the list file path, for a dry run to foresee:
// false, with the reason in LastErrorText(), when OpenListFile would refuse.
bool CanWriteListFile(const char* path);

// ---- The journal: the state folder, entries known again, folders found again

// How the entries of the current folder are known again after a rename.
enum class Fingerprints {
    // By what the file system keeps for an entry as long as it lives: its
    // inode and birth time (POSIX, where the file system gives both); the
    // volume's serial number, the file index and, for a file, the creation
    // time (Windows).
    Stable,
    // By what no rename changes: a file's size and contents; on FAT, exFAT, NTFS-3G and other FUSE file systems and
    // network shares, which number their entries afresh at each mount (and
    // some give a renamed file a new time), and where birth times are
    // missing, as a reused inode with the same size and time is another file.
    Contents,
};

// The sort of fingerprint the current folder's file system allows.
Fingerprints FolderFingerprints();

// The fingerprint of the entry name of the current folder, of the given
// sort, as text (a link is not followed). For Stable, a rename keeps it and
// any other entry has another. For Contents: a regular file's size and,
// when hashed, a hash of its contents (whole when small; else the parts
// that tell ROMs apart: the start, both places of the SNES header with and
// without a 512-byte copier header, pages spread over the rest and the
// end), the hash after a dot, so that the print without it starts the print
// with it; "d" for a folder, "o" for anything else. False, with the reason
// in LastErrorText(), when there is no such entry or it cannot be read.
bool EntryFingerprint(const char* name, Fingerprints sort, std::string* print, bool hashed = true);

// The current folder's absolute path, and a text naming it wherever it is
// mounted: for Stable, the volume's serial or UUID (or lacking one the
// device) with the folder's inode and birth time (on Windows its file
// index); for Contents, "v", the volume's serial or UUID, ":" and the
// folder's path within the volume, or empty where the volume cannot be
// told (a network share), when only the path names it. False, with the
// reason in LastErrorText(), when the path cannot be had.
bool FolderIdentity(std::string* path, std::string* identity);

// Whether name can only name an entry of the current folder itself: not
// empty, not "." or "..", and holding no NUL and no separator ('/'; on
// Windows '\' and ':' too, so no drive either).
bool IsEntryName(const std::string& name);

// Opens romlist's state folder, outside every ROM folder, for the calls
// below: on POSIX $XDG_STATE_HOME/romlist, by default ~/.local/state/romlist,
// of the effective user (when $HOME or $XDG_STATE_HOME is another user's,
// as under sudo -E, the effective user's own home from the password
// database); %LOCALAPPDATA%\romlist on Windows. With create, makes it
// (readable by the user only) as needed. where receives its path. Missing
// when it is not there (and not made); Refused, with a reason of its own in
// problem, when it cannot be made or opened, is not a folder, is a link, or
// (POSIX) is owned by another user or writable by others.
enum class StateFolder { Opened, Missing, Refused };
StateFolder OpenStateFolder(bool create, std::string* where, std::string* problem);

// The names in the state folder, in no order. False, with the reason in
// LastErrorText(), when it cannot be read.
bool ListStateFolder(std::vector<std::string>* names);

// How OpenStateEntry opens a file of the state folder.
enum class StateOpen { Read, Create, Append };

// Opens the file name of the state folder: to read; to make it, new (never
// an existing one), and write to its end; or to append to it. An existing file is opened without
// following a link or blocking, and refused, with a reason in problem,
// unless it is a regular file (on POSIX of the effective user's, writable
// by no one else). Returns null on failure, with the reason in problem.
std::FILE* OpenStateEntry(const char* name, StateOpen how, std::string* problem);

// Removes the file name of the state folder. Returns false, with the reason
// in LastErrorText(), when it cannot (there being none is no failure).
bool RemoveStateEntry(const char* name);

// Forces the state folder's entries (files made or removed) to the disk.
bool SyncStateFolder();

// Cuts file, open for writing, to size bytes.
bool TruncateFile(std::FILE* file, long long size);

// Sets file, open for reading, to read on from offset, however large.
bool SeekFile(std::FILE* file, long long offset);

// Opens path (of the current folder) to read, when it is a regular file,
// without following a link or blocking on a FIFO or a device. Returns null
// otherwise, with the reason in LastErrorText() and, for an entry that is
// there but no regular file, notRegular set.
std::FILE* OpenRegularFile(const char* path, bool* notRegular);

}  // namespace os
