// SPDX-License-Identifier: Apache-2.0
// Windows message boxes, with text where no box can be shown, and the report
// of an error.
#include "win32.h"

#include <cstdio>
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

// True unless romlist was started from a console, which shows text.
bool BoxesAreDialogs() {
    return !StartedFromConsole;
}

// Writes text to standard error exactly as given; without a console, also
// shows it in an error box, as nobody would read standard error.
void ReportError(const char* text) {
    ReportError(text, "");
}

void ReportError(const char* text, const char* detail) {
    std::fflush(stdout);
    std::fputs(text, stderr);
    std::fflush(stderr);
    if (StartedFromConsole) return;
    ::MessageBoxA(::GetActiveWindow(), BoxTextOf(text, detail).c_str(), "romlist", MB_OK | MB_ICONERROR);
}

}  // namespace os
