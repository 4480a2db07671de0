// SPDX-License-Identifier: Apache-2.0
// What the platform layer does alike on every system: the C run-time's
// ASCII case functions, and the helpers that posix/ and win32/ share.
#include "platform.h"

#include <cstring>

#include "platform_shared.h"

namespace os {

int _stricmp(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && AsciiLower(*x) == AsciiLower(*y)) ++x, ++y;
    return AsciiLower(*x) - AsciiLower(*y);
}

char* _strlwr(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(AsciiLower(static_cast<unsigned char>(*p)));
    return text;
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
