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
#define FUZZ_CHECK(condition)                                                      \
    do {                                                                           \
        if (!(condition)) {                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                          \
        }                                                                          \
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

// Whether text is a sequence of whole UTF-8 characters: each lead byte
// followed by as many continuation bytes as it announces.
inline bool IsValidUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        if (lead < 0x80) extra = 0;
        else if ((lead & 0xE0) == 0xC0) extra = 1;
        else if ((lead & 0xF0) == 0xE0) extra = 2;
        else if ((lead & 0xF8) == 0xF0) extra = 3;
        else return false;
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
