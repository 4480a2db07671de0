// SPDX-License-Identifier: Apache-2.0
// The pool of temporary strings and the string functions built on it: the
// walk's names and the pieces a short name is cut from are temporaries;
// what lives longer (the catalogue, the journal's fields) is std::string.
#pragma once

// Number of temporaries alive at once: a temporary stays valid while at most
// TempPoolSize - 1 further ones are taken, then the pool takes it back.
constexpr int TempPoolSize = 64;

// Extra zero bytes past the requested length of every temporary.
constexpr int TempSlack = 256;

// A zero-filled buffer of length + TempSlack bytes, owned by the pool. The
// caller never releases it. length must be at least 0. Throws
// std::bad_alloc when the heap is exhausted.
char* TempString(int length);

// The first min(n, strlen(text)) characters. Valid for 0 <= n <= len + 255.
char* LeftOf(const char* text, int n);

// The last min(n, strlen(text)) characters. Valid for 0 <= n <= len + 255.
char* RightOf(const char* text, int n);
