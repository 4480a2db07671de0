// SPDX-License-Identifier: Apache-2.0
// The operating-system calls the run is written in, under their Windows and
// C run-time names. platform_posix.cpp gives their effects on POSIX systems,
// platform_win32.cpp on Windows; nothing outside src/support/ talks to the
// operating system directly.
#pragma once

#include <cstdio>

// The names stay in a namespace: identifiers such as _stricmp are reserved at
// global scope in C++, and a real Windows header must never clash with ours.
namespace os {

using BOOL = int;
using UINT = unsigned int;
using DWORD = unsigned int;
using HANDLE = void*;
using HWND = void*;

inline HANDLE const NoSearch = reinterpret_cast<HANDLE>(-1);

constexpr int NameCapacity = 260;
constexpr DWORD NoAttributes = 0xFFFFFFFF;
constexpr DWORD AttributeDirectory = 0x10;
constexpr DWORD AttributeNormal = 0x80;
constexpr UINT BoxOk = 0x00;
constexpr UINT BoxExclamation = 0x30;

// The one field of the search record that the run reads.
struct FindRecord {
    char cFileName[NameCapacity];
};

// Starts a search of the current folder. "*.*" matches every entry, '.' and
// '..', sub-folders, dot-files and symbolic links (dangling ones too), in the
// order the file system returns them; another pattern with '*' or '?' is an
// fnmatch pattern; a pattern without wildcards matches the one entry of that
// exact name, whatever its type. Returns a handle and fills record with the
// first match, or NoSearch when nothing matches.
//
// A "*.*" search of the folder whose whole walk this process last completed,
// when this process has renamed, deleted or created nothing since through
// these calls, replays that walk's names rather than reading the folder
// again. Changes that other processes made in the meantime are then not seen,
// just as if they had come a moment after the second reading. (The replay
// is a speed measure; on Windows every search reads the folder.)
HANDLE FindFirstFileA(const char* pattern, FindRecord* record);

// Fills record with the next match of an open search and returns nonzero;
// returns 0 when none is left.
BOOL FindNextFileA(HANDLE search, FindRecord* record);

// Ends a search started by FindFirstFileA.
BOOL FindClose(HANDLE search);

// Renames an entry of the current folder, file or directory alike. Never
// replaces an existing entry: when newName exists the call fails and changes
// nothing. Returns nonzero on success.
BOOL MoveFileA(const char* existing, const char* newName);

// A seam for tests, never set by the program: when true, the kernel's
// no-replace rename is taken to answer EINVAL, as it does on file systems
// that cannot promise no-replace, so that MoveFileA's fallback runs.
// Windows' own rename never replaces and needs no fallback: there the seam
// changes nothing.
extern bool NoReplaceRenameFails;

// Removes a file or a symbolic link, never a directory. Returns nonzero on
// success.
BOOL DeleteFileA(const char* path);

// AttributeDirectory for a folder, AttributeNormal for any other
// entry (a link is not followed), NoAttributes when path names
// nothing. Unlike a search, path is taken literally.
DWORD GetFileAttributesA(const char* path);

// Makes path the current folder. Returns nonzero on success.
BOOL SetCurrentDirectoryA(const char* path);

// The system's text for why the last failed call failed.
const char* LastErrorText();

// A terminal program has no window of its own: always null.
HWND GetActiveWindow();

// Shows a box and returns once it is dismissed. Returns 1, the OK button.
// When neither standard output nor standard error is a terminal and a
// graphical session is present ($WAYLAND_DISPLAY or $DISPLAY), it is a modal
// dialog of kdialog (under KDE, when installed) or zenity: a warning for
// BoxExclamation, information otherwise. Else it is text: the caption on
// a line of its own, then the text with each CR LF written as a line end,
// ending in a line end; BoxExclamation goes to standard error, anything
// else to standard output. On Windows it is a MessageBoxA box, and the same
// text only when no box can be shown.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT style);

// Writes text to standard error exactly as given. On Windows, when romlist
// was not started from a console, it is also shown in an error box: nobody
// would read standard error.
void ReportError(const char* text);

// Flushes standard output and ends the process at once with status.
[[noreturn]] void ExitProcess(UINT status);

// The C run-time's case functions, over the ASCII letters only, whatever the
// locale: bytes above 127 are never folded.
int _stricmp(const char* a, const char* b);
char* _strupr(char* text);
char* _strlwr(char* text);

// Opens path as fopen's "wb+" does (create or truncate, read and write), but
// never through a symbolic link planted under that name. Returns null on
// failure.
std::FILE* OpenListFile(const char* path);

}  // namespace os
