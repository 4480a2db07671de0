// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets share: turning libFuzzer's bytes into names, and the
// checks they assert with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Aborts, which libFuzzer reports as a crash with the input that caused it.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// The bytes up to the first NUL, at most limit of them.
inline std::string TextOf(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    std::string text;
    for (std::size_t i = 0; i < size && i < limit && data[i] != 0; ++i) text += static_cast<char>(data[i]);
    return text;
}

// A file name as the platform gives one: 1 to 255 bytes, no NUL, no '/'.
inline std::string NameOf(const std::uint8_t* data, std::size_t size) {
    std::string name;
    for (std::size_t i = 0; i < size && name.size() < 255; ++i)
        if (data[i] != 0 && data[i] != '/') name += static_cast<char>(data[i]);
    return name.empty() ? "x" : name;
}

// Whether text is a sequence of well-formed UTF-8 characters: each lead
// byte followed by as many continuation bytes as it announces, with no
// overlong form, no surrogate and nothing past U+10FFFF.
inline bool IsValidUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80)
            extra = 0;
        else if (lead >= 0xC2 && lead <= 0xDF)
            extra = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            extra = 2, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        else if (lead >= 0xF0 && lead <= 0xF4)
            extra = 3, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        else
            return false;
        if (i + extra >= text.size() && extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (k == 1 ? c < low || c > high : (c & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// Where a cut of text before offset cut falls inside one well-formed UTF-8
// character: that character's first offset; otherwise cut.
inline std::size_t SplitStartOf(const std::string& text, std::size_t cut) {
    for (std::size_t start = cut >= 3 ? cut - 3 : 0; start < cut; ++start)
        for (std::size_t length = 2; length <= 4; ++length)
            if (start + length > cut && start + length <= text.size() &&
                static_cast<unsigned char>(text[start]) >= 0xC2 && IsValidUtf8(text.substr(start, length)) &&
                (static_cast<unsigned char>(text[start]) >= 0xF0   ? 4
                 : static_cast<unsigned char>(text[start]) >= 0xE0 ? 3
                                                                   : 2) == length)
                return start;
    return cut;
}

inline char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
inline char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
