// SPDX-License-Identifier: Apache-2.0
// POSIX message boxes: text on the standard streams, or desktop dialogs of
// kdialog or zenity; and the report of an error.
#include "../platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../platform_shared.h"

extern char** environ;

namespace os {

HWND GetActiveWindow() {
    return nullptr;
}

namespace {

bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

// The full path of program in $PATH, or "" when it is not there. Only
// absolute folders count: the current folder is the user's ROM folder, and a
// file planted there must never run as the dialog program.
std::string FindOnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = std::min(folders.find(':', start), folders.size());
        std::string candidate = folders.substr(start, end - start) + "/" + program;
        struct stat info;
        if (candidate[0] == '/' && stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// romlist's icon for the dialogs, installed beside the executable's own
// prefix (PREFIX/bin/romlist, PREFIX/share/icons/...), wherever that is;
// "" when it is not there, as in a build tree.
std::string IconPath() {
    char self[NameCapacity];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "";
    std::string prefix(self, static_cast<std::size_t>(length));
    for (int up = 0; up < 2; ++up) {
        std::size_t slash = prefix.rfind('/');
        if (slash == std::string::npos) return "";
        prefix.resize(slash);
    }
    std::string icon = prefix + "/share/icons/hicolor/48x48/apps/romlist.png";
    return access(icon.c_str(), R_OK) == 0 ? icon : "";
}

enum class DialogKind { Warning, Information, Error };

// Shows a dialog of the desktop's own dialog program: kdialog under KDE,
// else zenity, and waits until it is dismissed. Returns false when there is
// no such program, or it did not show the box (it could not start, or exited
// other than 0, as when it cannot reach the display, or the user closed it
// some other way); the caller then also writes the text, so that it lands
// in whatever log the session keeps.
bool ShowAsDialog(const char* text, const char* caption, DialogKind kind) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string lines = LinesOf(text);
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();  // a dialog needs no last line end
    std::string icon = IconPath();
    std::vector<std::string> arguments;
    std::string program;
    if (desktop && std::strstr(desktop, "KDE") && !(program = FindOnPath("kdialog")).empty()) {
        const char* type = kind == DialogKind::Warning ? "--sorry" : kind == DialogKind::Error ? "--error" : "--msgbox";
        arguments = {"kdialog", "--title", caption};
        if (!icon.empty()) arguments.insert(arguments.end(), {"--icon", icon});
        arguments.insert(arguments.end(), {type, lines});
    } else if (!(program = FindOnPath("zenity")).empty()) {
        const char* type = kind == DialogKind::Warning ? "--warning" : kind == DialogKind::Error ? "--error" : "--info";
        arguments = {"zenity", type, std::string("--title=") + caption};
        if (!icon.empty()) arguments.push_back("--window-icon=" + icon);
        arguments.insert(arguments.end(), {"--no-markup", "--text=" + lines});
    } else {
        return false;
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The dialog program gets the signals romlist ignores (PrepareProcess)
    // back as they were.
    posix_spawnattr_t attributes;
    sigset_t restored;
    sigemptyset(&restored);
    sigaddset(&restored, SIGPIPE);
    sigaddset(&restored, SIGXFSZ);
    if (posix_spawnattr_init(&attributes) != 0) return false;
    posix_spawnattr_setsigdefault(&attributes, &restored);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t child;
    int spawned = posix_spawn(&child, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return false;
    int status;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Someone started from a file manager has no terminal to read text in; a
// terminal on any of the three streams means a person is there to read it,
// as in `romlist >log 2>&1`.
bool BoxesAreDialogs() {
    if (isatty(STDIN_FILENO) || isatty(STDOUT_FILENO) || isatty(STDERR_FILENO)) return false;
    return IsSet("WAYLAND_DISPLAY") || IsSet("DISPLAY");
}

int MessageBoxA(HWND, const char* text, const char* caption, UINT style) {
    DialogKind kind = IsExclamation(style) ? DialogKind::Warning : DialogKind::Information;
    if (!BoxesAreDialogs() || !ShowAsDialog(text, caption, kind)) ShowAsText(text, caption, style);
    return 1;
}

void ReportError(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    if (BoxesAreDialogs()) ShowAsDialog(text, "romlist", DialogKind::Error);
}

}  // namespace os
