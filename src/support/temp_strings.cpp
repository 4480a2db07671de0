// SPDX-License-Identifier: Apache-2.0
// The ring of temporaries behind every string function of the run.
#include "temp_strings.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform.h"

namespace {

// Each slot keeps its buffer when the ring comes round again, so a run makes
// no heap call per temporary once the ring is full. Past the bytes handed out
// last time a buffer is all zero, so only those need clearing on reuse.
char* TempPool[TempPoolSize];
std::size_t TempCapacity[TempPoolSize];
std::size_t TempHandedOut[TempPoolSize];
int TempIndex = 0;

}  // namespace

char* TempString(int length) {
    TempIndex = (TempIndex + 1) & (TempPoolSize - 1);
    std::size_t size = static_cast<std::size_t>(length) + TempSlack;
    char*& buffer = TempPool[TempIndex];
    if (size > TempCapacity[TempIndex]) {
        std::free(buffer);
        buffer = static_cast<char*>(std::calloc(size, 1));
        TempCapacity[TempIndex] = buffer ? size : 0;
        TempHandedOut[TempIndex] = 0;
        if (!buffer) throw std::bad_alloc();
    } else {
        std::memset(buffer, 0, TempHandedOut[TempIndex]);
    }
    TempHandedOut[TempIndex] = size;
    return buffer;
}

char* LeftOf(const char* text, int n) {
    int len = static_cast<int>(std::strlen(text));
    char* result = TempString(len);
    std::strncpy(result, text, static_cast<std::size_t>(n));
    result[n] = '\0';
    return result;
}

char* RightOf(const char* text, int n) {
    int len = static_cast<int>(std::strlen(text));
    char* result = TempString(len);
    int first = len - n < 0 ? 0 : len - n;
    std::strncpy(result, text + first, static_cast<std::size_t>(n));
    result[n] = '\0';
    return result;
}
