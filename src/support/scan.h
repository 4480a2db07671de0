// SPDX-License-Identifier: Apache-2.0
// One shared, resumable walk over the current folder's entries, and a test of
// whether a name exists. Names come back as temporaries; "" ends a walk.
#pragma once

#include "platform.h"

// Closes any open shared search, starts a new one over pattern, and returns
// the first matching name, or "" when nothing matches (no search stays open).
char* FindFirstName(const char* pattern);

// The next name of the shared search, or "" when none is left or no search is
// open. The search stays open at its end; further calls keep returning "".
char* FindNextName();

// 1 if path names an existing entry of any type, else 0. Uses a search of its
// own, so a walk in progress is not disturbed. path is a literal name, or
// "*.*" for any entry.
int FileExists(const char* path);
