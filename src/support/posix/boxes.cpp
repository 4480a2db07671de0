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

// The characters of UTF-8 text: its bytes less its continuation bytes.
int CharactersOf(const std::string& text, std::size_t from, std::size_t to) {
    int count = 0;
    for (std::size_t i = from; i < to; ++i) count += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    return count;
}

// kdialog sizes its box to the text alone, and the window manager then cuts
// a caption longer than the text short ("Finished :…— KDialog"). So the
// longest line is padded with figure spaces (U+2007: blank, as wide as a
// digit) to about the caption's width. The estimate takes the usual sizes,
// in pixels: 8 a character of the title and 90 for kdialog's own " —
// KDialog" and the title bar's buttons; 6.5 a character of the text and 80
// for the box's icon and margins; 7 a figure space.
std::string PaddedForCaption(std::string lines, const char* caption) {
    std::size_t longestEnd = 0;
    int longest = 0;
    for (std::size_t start = 0; start <= lines.size();) {
        std::size_t end = std::min(lines.find('\n', start), lines.size());
        int characters = CharactersOf(lines, start, end);
        if (characters > longest) longest = characters, longestEnd = end;
        start = end + 1;
    }
    std::string title(caption);
    int needed = 8 * (CharactersOf(title, 0, title.size()) + 11) + 90;
    int has = 13 * longest / 2 + 80;
    if (needed <= has) return lines;
    std::string pad;
    for (int i = 0; i < (needed - has + 6) / 7; ++i) pad += "\xE2\x80\x87";
    return lines.insert(longestEnd, pad);
}

enum class DialogKind { Warning, Information, Error };

// Runs program (a full path) with arguments, the first its name, and waits
// for it to end. True when it exited with status 0. The dialog program gets
// the signals romlist ignores (PrepareProcess) back as they were.
bool RanAndSucceeded(const std::string& program, std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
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

// The command line of a kdialog box.
std::vector<std::string> KdialogBox(std::string lines, const std::string& caption, const std::string& icon,
                                    DialogKind kind) {
    const char* type = kind == DialogKind::Warning ? "--sorry" : kind == DialogKind::Error ? "--error" : "--msgbox";
    std::vector<std::string> arguments = {"kdialog", "--title", caption};
    if (!icon.empty()) arguments.insert(arguments.end(), {"--icon", icon});
    // kdialog reads backslash escapes in its text (a backslash and an n is
    // a line break): each backslash is doubled, so that a name's \n escape
    // shows as it is written.
    for (std::size_t at = lines.find('\\'); at != std::string::npos; at = lines.find('\\', at + 2))
        lines.insert(at, 1, '\\');
    arguments.insert(arguments.end(), {type, PaddedForCaption(lines, caption.c_str())});
    return arguments;
}

// The command line of a zenity box.
std::vector<std::string> ZenityBox(const std::string& lines, const std::string& caption, const std::string& icon,
                                   DialogKind kind) {
    const char* type = kind == DialogKind::Warning ? "--warning" : kind == DialogKind::Error ? "--error" : "--info";
    std::vector<std::string> arguments = {"zenity", type, "--title=" + caption};
    if (!icon.empty()) arguments.push_back("--window-icon=" + icon);
    arguments.insert(arguments.end(), {"--no-markup", "--text=" + lines});
    return arguments;
}

// The text of a notification's body: notification servers read it as
// markup, so the three characters markup gives a meaning are written as
// entities.
std::string AsNotificationBody(const std::string& lines) {
    std::string body;
    for (char c : lines) body += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return body;
}

// Shows a dialog and waits until it is dismissed: of the desktop's own
// dialog program (kdialog under KDE, else zenity), or where that one is
// missing or does not show the box (it cannot start, or exits other than 0,
// as when it cannot reach the display or refuses its text), of the other.
// The text is made valid UTF-8 first, which zenity demands. Where neither
// shows it, the text goes to a desktop notification (notify-send, when
// installed), which needs no click and may vanish, so that this still
// returns false: the caller then also writes the text, so that it lands in
// whatever log the session keeps.
bool ShowAsDialog(const char* text, const char* caption, DialogKind kind) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string lines = ValidUtf8(LinesOf(text).c_str());
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();  // a dialog needs no last line end
    std::string title = caption, icon = IconPath();
    const bool kde = desktop && std::strstr(desktop, "KDE");
    for (const char* name : {kde ? "kdialog" : "zenity", kde ? "zenity" : "kdialog"}) {
        std::string program = FindOnPath(name);
        if (program.empty()) continue;
        bool zenity = std::strcmp(name, "zenity") == 0;
        if (RanAndSucceeded(program,
                            zenity ? ZenityBox(lines, title, icon, kind) : KdialogBox(lines, title, icon, kind)))
            return true;
    }
    std::string notifier = FindOnPath("notify-send");
    if (!notifier.empty()) {
        std::vector<std::string> arguments = {
            "notify-send", "--app-name=romlist",
            kind == DialogKind::Information ? "--urgency=normal" : "--urgency=critical"};
        if (!icon.empty()) arguments.push_back("--icon=" + icon);
        arguments.insert(arguments.end(), {"--", title, AsNotificationBody(lines)});
        RanAndSucceeded(notifier, arguments);
    }
    return false;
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

bool ShowDialog(const char* text, const char* caption, UINT style) {
    return BoxesAreDialogs() &&
           ShowAsDialog(text, caption, IsExclamation(style) ? DialogKind::Warning : DialogKind::Information);
}

void ShowBoxAsText(const char* text, const char* caption, UINT style) {
    ShowAsText(text, caption, style);
}

const char* WhereAdviceRuns() {
    return "Run these in a terminal, in the folder.";
}

std::string ListFileAdvice(const char*) {
    return "";
}

void ReportError(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    if (BoxesAreDialogs()) ShowAsDialog(text, "romlist", DialogKind::Error);
}

void ReportError(const char* text, const char* detail) {
    std::fputs(text, stderr);
    // Whoever reads a fixed text, in a terminal, a log or a cron mail,
    // learns what failed and why: the text ends its line, and the detail
    // follows on a line of its own ("romlist could not ..." as "romlist:
    // could not ..."). A whole message, its line ended, is enough there;
    // its detail is for the box.
    if (*detail && *text && text[std::strlen(text) - 1] != '\n') {
        std::string line(detail);
        if (line.rfind("romlist ", 0) == 0) line.replace(0, 8, "romlist: ");
        std::fprintf(stderr, "\n%s\n", line.c_str());
    }
    std::fflush(stderr);
    if (BoxesAreDialogs()) ShowAsDialog(BoxTextOf(text, detail).c_str(), "romlist", DialogKind::Error);
}

}  // namespace os
