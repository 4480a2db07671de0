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
    std::string first;  // its first warning, told whole
    std::vector<std::string> names;  // the names of the next ones, for the box
    int count = 0;
};

std::vector<WarningKind> Kinds;
// The box names at most this many warnings in all, so that it fits a
// screen: each kind's first one whole, then the names of the next.
constexpr int WarningsShown = 10;
int WarningsNamed = 0;
int WarningCount = 0;

// The entry a warning is about: its first quoted text, which ends at a
// quote before a space, a colon, a semicolon, a comma or the end, so that
// a name holding an apostrophe ("Kirby's") is whole; the warning itself
// when it quotes nothing.
std::string NameIn(const std::string& text) {
    std::size_t open = text.find('\'');
    for (std::size_t close = open; open != std::string::npos;) {
        close = text.find('\'', close + 1);
        if (close == std::string::npos) break;
        if (close + 1 == text.size() || std::string(" :;,\n").find(text[close + 1]) != std::string::npos)
            return text.substr(open, close - open + 1);
    }
    return text;
}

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
    int named = 0;
    for (const WarningKind& kind : Kinds) {
        if (named == WarningsShown) break;
        text += "\r\n" + InBox(kind.first) + "\r\n";
        ++named;
        for (const std::string& name : kind.names) text += "    also " + name + "\r\n";
        named += static_cast<int>(kind.names.size());
    }
    if (WarningCount > named) text += "... and " + std::to_string(WarningCount - named) + " more.\r\n";
    text += std::string("\r\nTo see each warning as it arises, ") + os::VerboseAdvice();
    return os::ShowDialog(text.c_str(), "romlist", os::BoxExclamation | os::BoxOk);
}

}  // namespace

void Warn(const char* kind, const std::string& text) {
    // A verbose run tells each warning as it comes, beside the renames.
    if (Verbose) {
        std::fflush(stdout);  // what was said before it, first
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
    ++WarningCount;
    for (WarningKind& known : Kinds) {
        if (known.kind == kind) {
            ++known.count;
            if (WarningsNamed < WarningsShown) {
                known.names.push_back(NameIn(text));
                ++WarningsNamed;
            }
            return;
        }
    }
    Kinds.push_back({kind, text, {}, 1});
    if (WarningsNamed < WarningsShown) ++WarningsNamed;
}

void ShowWarnings() {
    if (WarningCount == 0) return;
    // The box takes the place of the lines; where it cannot be shown, the
    // lines are said after all.
    std::fflush(stdout);
    if (!ShowWarningBox() && !Verbose) TellKinds();
    std::fflush(stderr);
    Kinds.clear();
    WarningsNamed = 0;
    WarningCount = 0;
}
