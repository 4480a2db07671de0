// SPDX-License-Identifier: Apache-2.0
// The helpers that the POSIX and the Windows files of the platform layer
// share, defined once in platform.cpp; nothing outside src/support/ uses
// them.
#pragma once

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

}  // namespace os
