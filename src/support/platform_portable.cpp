// SPDX-License-Identifier: Apache-2.0
// The platform calls that need no operating system: the C run-time's ASCII
// case functions, shared by every platform's build.
#include "platform.h"

namespace os {

int _stricmp(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && AsciiLower(*x) == AsciiLower(*y)) ++x, ++y;
    return AsciiLower(*x) - AsciiLower(*y);
}

char* _strupr(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(AsciiUpper(static_cast<unsigned char>(*p)));
    return text;
}

char* _strlwr(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(AsciiLower(static_cast<unsigned char>(*p)));
    return text;
}

}  // namespace os
