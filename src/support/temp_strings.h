// SPDX-License-Identifier: Apache-2.0
// The pool of temporary strings and the string functions built on it. Every
// substring, case conversion and scan result of the run is a temporary.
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

// At most n characters from position start, counted from 1; n == -1 runs to
// the end of the text; start past the end gives "". Valid for start >= 1 and
// n >= 0, or n == -1 with start <= len + 1.
char* MidOf(const char* text, int start, int n);

// text with its ASCII letters upper-cased; other bytes unchanged.
char* UpperOf(const char* text);

// text with its ASCII letters lower-cased; other bytes unchanged.
char* LowerOf(const char* text);

// The string of the byte codes c1..c10 up to the first zero code.
char* CharsOf(int c1, int c2, int c3, int c4, int c5, int c6, int c7, int c8, int c9, int c10);
