// SPDX-License-Identifier: Apache-2.0
// Windows message boxes, with text where no box can be shown, and the report
// of an error.
#include "win32.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "../platform_shared.h"

static_assert(os::BoxOk == MB_OK);
static_assert(os::BoxExclamation == MB_ICONEXCLAMATION);

namespace os {

HWND GetActiveWindow() {
    return ::GetActiveWindow();
}

// Started from a console, romlist speaks in text there, as in a terminal:
// a box would make a batch file wait for a click. A box that cannot be
// shown (no desktop to show it on, as for a service, or Wine without a
// display) is given as text too, so that it still lands wherever the output
// goes.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT style) {
    if (!BoxesAreDialogs() || ::MessageBoxA(static_cast<::HWND>(owner), text, caption, style) <= 0)
        std::fflush(ShowAsText(text, caption, style));
    return 1;
}

bool ShowDialog(const char* text, const char* caption, UINT style) {
    return BoxesAreDialogs() && ::MessageBoxA(::GetActiveWindow(), text, caption, style) > 0;
}

void ShowBoxAsText(const char* text, const char* caption, UINT style) {
    std::fflush(ShowAsText(text, caption, style));
}

// True unless romlist was started from a console, which shows text.
bool BoxesAreDialogs() {
    return !StartedFromConsole;
}

// Writes text to standard error exactly as given; without a console, also
// shows it in an error box, as nobody would read standard error.
void ReportError(const char* text) {
    ReportError(text, "");
}

// On standard error (a console, or a file it was sent to) a fixed text's
// detail follows it on a line of its own, as a box would show it; a whole
// message, its line ended, has its detail in the box alone. A box bears no
// "romlist: ", which marks what romlist says among the lines of a console.
void ReportError(const char* text, const char* detail) {
    std::fflush(stdout);
    std::fputs(text, stderr);
    std::size_t length = std::strlen(text);
    if (*detail && (StartedFromConsole || (length > 0 && text[length - 1] != '\n'))) {
        if (length == 0 || text[length - 1] != '\n') std::fputc('\n', stderr);
        std::fprintf(stderr, "%s\n", detail);
    }
    std::fflush(stderr);
    if (StartedFromConsole) return;
    const char* prefix = "romlist: ";
    if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) text += std::strlen(prefix);
    ::MessageBoxA(::GetActiveWindow(), BoxTextOf(text, detail).c_str(), "romlist", MB_OK | MB_ICONERROR);
}

// romlist.com is not on the PATH (the installer puts it in a folder of
// the user's own, and a zip unpacks it anywhere), and a box wraps a long
// line at a blank or a hyphen: the path of the romlist.com beside the
// running program stands on a line of its own, in full, in quotes where cmd
// would split it or read a character of it as its own.
const char* WhereAdviceRuns() {
    static std::string advice;
    if (!advice.empty()) return advice.c_str();
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        ::DWORD length = ::GetModuleFileNameW(nullptr, self.data(), static_cast<::DWORD>(self.size()));
        if (length == 0) {
            self.clear();
            break;
        }
        if (length < self.size()) {
            self.resize(length);
            break;
        }
        self.resize(self.size() * 2);
    }
    std::string folder = AnsiOf(self.c_str());
    folder.resize(folder.find_last_of('\\') == std::string::npos ? 0 : folder.find_last_of('\\') + 1);
    std::string program = folder + "romlist.com";
    if (program.find_first_of(" &()[]{}^=;!'+,`~%") != std::string::npos) program = '"' + program + '"';
    advice = "Run these in a command prompt in the folder, romlist being:\r\n" + program;
    return advice.c_str();
}

std::string ListFileAdvice(const char* path) {
    ::DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY) ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "";
    return std::string(".\r\n") + path +
           " is read-only; to let romlist write it, run in a command prompt in the "
           "folder:\r\nattrib -r " +
           path;
}

}  // namespace os
