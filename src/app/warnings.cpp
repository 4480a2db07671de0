// SPDX-License-Identifier: Apache-2.0
// The run's warnings: what it tells besides its boxes and its failures,
// gathered by kind so that a folder of thousands of ROMs gives a few lines,
// and, where nobody reads standard error, one warning box.
#include <cstdio>
#include <string>
#include <vector>

#include "romlist.h"
#include "support/platform.h"

namespace {

// One kind of warning, in the order its first one came.
struct WarningKind {
    std::string kind;
    std::string first;  // its first warning, for a kind that had only one
    int count = 0;
};

std::vector<WarningKind> Kinds;
// The first warnings of all kinds, for the box.
std::vector<std::string> FirstWarnings;
constexpr std::size_t WarningsShown = 10;
int WarningCount = 0;

std::string Counted(int count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A warning's line as the box shows it: without the program's name, which
// the caption gives, and without its line end.
std::string InBox(const std::string& text) {
    std::string line = text.rfind("romlist: ", 0) == 0 ? text.substr(9) : text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Standard error after a run that was not verbose: a warning of a kind of
// its own as it stands, and one line for each kind that came more often.
void TellKinds() {
    for (const WarningKind& kind : Kinds) {
        if (kind.count == 1)
            std::fputs(kind.first.c_str(), stderr);
        else
            std::fprintf(stderr, "romlist: %s: %d warnings; romlist --verbose tells each\n", kind.kind.c_str(),
                         kind.count);
    }
}

bool ShowWarningBox() {
    std::string text = "romlist has " + Counted(WarningCount, "warning", "warnings") + ":\r\n";
    for (const WarningKind& kind : Kinds) text += "    " + std::to_string(kind.count) + ": " + kind.kind + "\r\n";
    text += "\r\n";
    for (const std::string& warning : FirstWarnings) text += InBox(warning) + "\r\n";
    if (static_cast<std::size_t>(WarningCount) > FirstWarnings.size())
        text += "... and " + std::to_string(WarningCount - static_cast<int>(FirstWarnings.size())) + " more.\r\n";
    text += "\r\nTo see each warning as it arises, run romlist --verbose in a terminal in the folder.";
    return os::ShowDialog(text.c_str(), "romlist", os::BoxExclamation | os::BoxOk);
}

}  // namespace

void Warn(const char* kind, const std::string& text) {
    // A verbose run tells each warning as it comes, beside the renames.
    if (Verbose) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
    ++WarningCount;
    if (FirstWarnings.size() < WarningsShown) FirstWarnings.push_back(text);
    for (WarningKind& known : Kinds) {
        if (known.kind == kind) {
            ++known.count;
            return;
        }
    }
    Kinds.push_back({kind, text, 1});
}

void ShowWarnings() {
    if (WarningCount == 0) return;
    // The box takes the place of the lines; where it cannot be shown, the
    // lines are said after all.
    if (!ShowWarningBox() && !Verbose) TellKinds();
    std::fflush(stderr);
    Kinds.clear();
    FirstWarnings.clear();
    WarningCount = 0;
}
