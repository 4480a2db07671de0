// SPDX-License-Identifier: Apache-2.0
// The run's warnings: what it tells besides its boxes and its failures,
// gathered by kind so that a folder of thousands of ROMs gives a few lines,
// and, where nobody reads standard error, one warning box.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "romlist.h"
#include "support/platform.h"

namespace {

// One warning: the entry it is about (quotes and all; empty when it
// quotes none), and what it says before and after the entry.
struct Said {
    std::string name, reason;
    std::size_t at;  // where in reason the name stands
};

// The warning as it was said.
std::string WholeOf(const Said& said) {
    return said.reason.substr(0, said.at) + said.name + said.reason.substr(said.at);
}

// One kind of warning, in the order its first one came.
struct WarningKind {
    std::string kind;
    std::string first;  // its first warning, told whole
    std::vector<Said> said;
};

std::vector<WarningKind> Kinds;
// The box names at most this many warnings in all, so that it fits a
// screen: each kind's first one whole, then the names of others.
constexpr std::size_t WarningsShown = 10;
int WarningCount = 0;

// The kinds that a dry run tells again, each as it comes, after the run
// that warned: they are about names still in the folder.
bool DryRunTellsAgain(const std::string& kind) {
    for (const char* again : {"long names kept", "names skipped", "names with a colon", "companions keep their names"})
        if (kind == again) return true;
    return false;
}

// The entry a warning is about: its first quoted text, which ends at a
// quote before a space, a colon, a semicolon, a comma or the end, so that
// a name holding an apostrophe ("Kirby's") is whole; empty when it quotes
// nothing.
std::string NameIn(const std::string& text) {
    std::size_t open = text.find('\'');
    for (std::size_t close = open; open != std::string::npos;) {
        close = text.find('\'', close + 1);
        if (close == std::string::npos) break;
        if (close + 1 == text.size() || std::string(" :;,\n").find(text[close + 1]) != std::string::npos)
            return text.substr(open, close - open + 1);
    }
    return "";
}

std::string Counted(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A warning's line as the box shows it: without the program's name, which
// the caption gives, and without its line end.
std::string InBox(const std::string& text) {
    std::string line = text.rfind("romlist: ", 0) == 0 ? text.substr(9) : text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// What to do to see each warning of kind after the run.
std::string AdviceFor(const std::string& kind) {
    return DryRunTellsAgain(kind) ? "romlist --dry-run --verbose in the folder names each"
                                  : "romlist --verbose tells each as it comes";
}

// Standard error after a run that was not verbose: a warning of a kind of
// its own as it stands, and one line for each kind that came more often:
// its count, its first warning and how to see the others.
void TellKinds() {
    for (const WarningKind& kind : Kinds) {
        if (kind.said.size() == 1)
            std::fputs(kind.first.c_str(), stderr);
        else
            std::fprintf(stderr, "romlist: %s: %d warnings, the first: %s; %s\n", kind.kind.c_str(),
                         static_cast<int>(kind.said.size()), InBox(kind.first).c_str(), AdviceFor(kind.kind).c_str());
    }
}

bool ShowWarningBox() {
    // The counts and the advice first, where kdialog shows them without
    // scrolling; then the warnings of each kind, names in the list's order,
    // each "also" under the reason that is its own.
    std::string text = "romlist has " + Counted(static_cast<std::size_t>(WarningCount), "warning", "warnings") + ":\r\n";
    for (const WarningKind& kind : Kinds) text += "    " + std::to_string(kind.said.size()) + ": " + kind.kind + "\r\n";
    text += "\r\nTo see each, run in a terminal in the folder: romlist --dry-run --verbose (for what is still there) or "
            "romlist --verbose.\r\n";
    std::size_t budget = WarningsShown;
    for (const WarningKind& kind : Kinds) {
        std::vector<Said> said = kind.said;
        std::stable_sort(said.begin(), said.end(), [](const Said& a, const Said& b) {
            return a.reason != b.reason ? a.reason < b.reason : CompareNoCase(a.name.c_str(), b.name.c_str()) < 0;
        });
        std::size_t shown = 0;
        text += "\r\n";
        for (std::size_t at = 0; at < said.size() && (shown == 0 || shown < budget); ++at, ++shown) {
            bool sameReason = at > 0 && !said[at].name.empty() && said[at].reason == said[at - 1].reason;
            if (sameReason)
                text += "    also " + said[at].name + "\r\n";
            else
                text += InBox(WholeOf(said[at])) + "\r\n";
        }
        budget -= std::min(budget, shown);
        if (shown < said.size()) text += "    ... and " + std::to_string(said.size() - shown) + " more.\r\n";
    }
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
    // The name and what follows it: warnings of one reason differ only in
    // their name.
    std::string name = NameIn(text);
    std::size_t at = name.empty() ? std::string::npos : text.find(name);
    Said said = at == std::string::npos ? Said{"", text, 0} : Said{name, text.substr(0, at) + text.substr(at + name.size()), at};
    for (WarningKind& known : Kinds) {
        if (known.kind == kind) {
            known.said.push_back(std::move(said));
            return;
        }
    }
    Kinds.push_back({kind, text, {std::move(said)}});
}

void ShowWarnings() {
    if (WarningCount == 0) return;
    // The box takes the place of the lines; where it cannot be shown, the
    // lines are said after all.
    if (!ShowWarningBox() && !Verbose) TellKinds();
    std::fflush(stderr);
    Kinds.clear();
    WarningCount = 0;
}
