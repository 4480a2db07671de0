// SPDX-License-Identifier: Apache-2.0
// The platform calls that need no operating system: the C run-time's ASCII
// case functions, shared by every platform's build.
#include "platform.h"

namespace os {

namespace {

constexpr unsigned char FoldLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

constexpr unsigned char FoldUpper(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

int _stricmp(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && FoldLower(*x) == FoldLower(*y)) ++x, ++y;
    return FoldLower(*x) - FoldLower(*y);
}

char* _strupr(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(FoldUpper(static_cast<unsigned char>(*p)));
    return text;
}

char* _strlwr(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(FoldLower(static_cast<unsigned char>(*p)));
    return text;
}

}  // namespace os
