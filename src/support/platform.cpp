// SPDX-License-Identifier: Apache-2.0
// What the platform layer does alike on every system: the C run-time's
// case-blind comparison, the hash of an entry's contents for its
// fingerprint, paths joined, text made valid UTF-8, and the helpers that
// posix/ and win32/ share.
#include "platform.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>
#include <vector>

#include "platform_shared.h"

namespace os {

int _stricmp(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && AsciiLower(*x) == AsciiLower(*y)) ++x, ++y;
    return AsciiLower(*x) - AsciiLower(*y);
}

namespace {

// A file this small is hashed whole; a bigger one by the pages below.
constexpr unsigned long long WholeUpTo = 256 << 10;
constexpr std::size_t PageSize = 4096, HeadSize = 0x11000;

}  // namespace

std::uint64_t HashOfBytes(const char* bytes, std::size_t size, std::uint64_t hash) {
    for (const char* end = bytes + size; bytes != end; ++bytes)
        hash = (hash ^ static_cast<unsigned char>(*bytes)) * 0x100000001b3;
    return hash;
}

bool AddContentsHash(const char* name, unsigned long long size, std::string* print) {
    bool notRegular = false;
    std::FILE* file = OpenRegularFile(name, &notRegular);
    if (!file) return false;
    // Regional dumps of a game may differ in their header alone, at 0x7FC0
    // (LoROM) or 0xFFC0 (HiROM), each 0x200 on behind a copier's header:
    // all four lie in the first 0x11000 bytes, read at once (with a copier's
    // header). Then a page at each quarter and the last page: five reads in
    // all, as a card answers each read slowly, however short.
    std::vector<std::pair<unsigned long long, std::size_t>> parts = {{0, size}};
    if (size > WholeUpTo) {
        parts = {{0, HeadSize}};
        for (unsigned long long k = 1; k < 4; ++k) parts.push_back({size / 4 * k / PageSize * PageSize, PageSize});
        parts.push_back({size - PageSize, PageSize});
    }
    std::vector<char> block(1 << 16);
    std::uint64_t hash = HashStart;
    bool read = true;
    for (const auto& [at, length] : parts) {
        read = read && SeekFile(file, static_cast<long long>(at));
        for (std::size_t left = length, got; read && left > 0; left -= got) {
            got = std::fread(block.data(), 1, left < block.size() ? left : block.size(), file);
            hash = HashOfBytes(block.data(), got, hash);
            read = got > 0;
        }
    }
    // A file that grew since its size was had is hashed to that size.
    std::fclose(file);
    if (!read) {
        errno = EIO;
        return false;
    }
    char text[24];
    std::snprintf(text, sizeof text, ".h%016" PRIx64, hash);
    *print += text;
    return true;
}

bool SearchesWholeFolder(const char* pattern) {
    return std::strcmp(pattern, "*.*") == 0;
}

const char* EntryNameOf(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (std::strchr(PathSeparators, *p)) name = p + 1;
    return name;
}

std::string FolderOf(const char* path) {
    return std::string(path, static_cast<std::size_t>(EntryNameOf(path) - path));
}

std::string NewListNameOf(const char* path) {
    return FolderOf(path) + "." + EntryNameOf(path) + ".romlist-new";
}

std::string SecondNewListNameOf(const char* path) {
    return NewListNameOf(path) + "-2";
}

std::string OtherCaseOf(const char* name) {
    std::string other(name);
    for (char& c : other) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return other;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    // The first separator is the system's own.
    if (folder.empty() || std::strchr(PathSeparators, folder.back())) return folder + name;
    return folder + PathSeparators[0] + name;
}

int Utf8CharacterLength(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    unsigned char low = 0x80, high = 0xBF;
    int length;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        length = 3;
        if (p[0] == 0xE0) low = 0xA0;
        if (p[0] == 0xED) high = 0x9F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4;
        if (p[0] == 0xF0) low = 0x90;
        if (p[0] == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high) return 0;
    for (int i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return length;
}

std::string ValidUtf8(const char* text) {
    std::string valid;
    for (const char* p = text; *p;) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            valid += *p++;
        } else if (int length = Utf8CharacterLength(p)) {
            valid.append(p, static_cast<std::size_t>(length));
            p += length;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(*p++));
            valid += escape;
        }
    }
    return valid;
}

bool IsExclamation(UINT style) {
    return (style & BoxExclamation) == BoxExclamation;
}

std::string LinesOf(const char* text) {
    std::string lines;
    for (const char* p = text; *p; ++p)
        if (!(p[0] == '\r' && p[1] == '\n')) lines += *p;
    return lines;
}

std::string BoxTextOf(const char* text, const char* detail) {
    std::string shown(text);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    if (*detail) shown = shown + "\r\n\r\n" + detail;
    return shown;
}

std::FILE* ShowAsText(const char* text, const char* caption, UINT style) {
    std::FILE* out = IsExclamation(style) ? stderr : stdout;
    std::string lines = LinesOf(text);
    if (lines.empty() || lines.back() != '\n') lines += '\n';
    std::fprintf(out, "%s\n%s", caption, lines.c_str());
    // Standard output is flushed where the platform chooses: on POSIX once,
    // as the run ends, where a failure can still be told with its reason (a
    // failed flush here would empty the buffer and leave only the error flag
    // behind); standard error has no buffer.
    return out;
}

}  // namespace os
