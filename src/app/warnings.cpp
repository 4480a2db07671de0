// SPDX-License-Identifier: Apache-2.0
// The run's warnings: what it tells besides its boxes and its failures,
// gathered by kind so that a folder of thousands of ROMs gives a few lines,
// and, where nobody reads standard error, one warning box.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "romlist.h"
#include "support/platform.h"

namespace {

// One warning: the entry it is about (quotes and all; empty when it
// quotes none), and what it says before and after the entry.
struct Said {
    std::string name, reason;
    std::size_t at;     // where in reason the name stands
    std::string shape;  // the reason's ShapeOf
};

// The warning as it was said.
std::string WholeOf(const Said& said) {
    return said.reason.substr(0, said.at) + said.name + said.reason.substr(said.at);
}

// One kind of warning, in the order its first one came.
struct WarningKind {
    std::string kind;
    std::vector<Said> said;
};

std::vector<WarningKind> Kinds;
// The box names at most this many warnings in all, so that it fits a
// screen: each kind's first one whole, then the names of others; standard
// error tells at most this many of each kind whole.
constexpr std::size_t WarningsShown = 10;
int WarningCount = 0;
// A verbose run's warnings said while it reads its folder before taking the
// lock, to be told at ShowWarnings: a run that takes the lock reads its
// folder again and says them anew (see ReadingBeforeLock).
std::vector<std::string> HeldBack;
// The index in Kinds of each warning said since the last ShowWarnings, in
// the order said; and where MarkWarnings found it and HeldBack.
std::vector<std::size_t> Order;
std::size_t Mark = 0, HeldMark = 0;

// The kinds that a dry run tells again, each as it comes, after the run
// that warned: they are about names still in the folder.
bool DryRunTellsAgain(const std::string& kind) {
    for (const char* again : {"long names kept", "names skipped", "names with a colon", "companions keep their names",
                              "folders without ROMs"})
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

// A warning's reason without the names it quotes: warnings of one shape
// say one thing of different entries.
std::string ShapeOf(std::string reason) {
    for (std::size_t from = 0; from < reason.size();) {
        std::string name = NameIn(reason.substr(from));
        if (name.empty()) break;
        std::size_t at = reason.find(name, from);
        reason.replace(at, name.size(), "''");
        from = at + 2;
    }
    return reason;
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
    return DryRunTellsAgain(kind) ? "romlist --dry-run --verbose names each"
                                  : "romlist --verbose tells each as it comes";
}

// The warnings of kind in the order the box shows them: by name, as the
// list orders names, those of one shape of reason together, in the order
// of the first name of each.
std::vector<Said> InShownOrder(const WarningKind& kind) {
    std::vector<Said> byName = kind.said;
    std::stable_sort(byName.begin(), byName.end(),
                     [](const Said& a, const Said& b) { return CompareNoCase(a.name.c_str(), b.name.c_str()) < 0; });
    std::vector<std::vector<Said>> groups;
    for (Said& said : byName) {
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const std::vector<Said>& g) { return g[0].shape == said.shape; });
        if (group == groups.end())
            groups.push_back({std::move(said)});
        else
            group->push_back(std::move(said));
    }
    std::vector<Said> shown;
    for (std::vector<Said>& group : groups)
        for (Said& said : group) shown.push_back(std::move(said));
    return shown;
}

// Standard error after a run that was not verbose: each kind's first
// warnings whole, in the box's order, up to WarningsShown of them, and for
// a kind that came more often, how many more and how to see them all: a
// count never stands in for the names a player needs to put right.
void TellKinds() {
    std::string text;  // formed whole, then told: see ShowWarnings
    for (const WarningKind& kind : Kinds) {
        std::vector<Said> said = InShownOrder(kind);
        std::size_t shown = std::min(said.size(), WarningsShown);
        for (std::size_t at = 0; at < shown; ++at) text += WholeOf(said[at]);
        if (shown < said.size())
            text += "romlist: " + kind.kind + ": " + std::to_string(said.size() - shown) + " more, " +
                    std::to_string(said.size()) + " in all; " +
                    (DryRunTellsAgain(kind.kind) ? "romlist --dry-run --verbose in the folder names each"
                                                 : "romlist --verbose tells each as it comes") +
                    "\n";
    }
    std::fputs(text.c_str(), stderr);
}

// TellKinds for a run whose memory ran out, which the failure then tells:
// every warning in the order it came, written piece by piece, so that
// telling them needs no memory.
void TellKindsAsSaid() {
    for (const WarningKind& kind : Kinds) {
        for (const Said& said : kind.said) {
            std::fwrite(said.reason.data(), 1, said.at, stderr);
            std::fputs(said.name.c_str(), stderr);
            std::fputs(said.reason.c_str() + said.at, stderr);
        }
    }
}

bool ShowWarningBox() {
    // The counts and how to see each first, where kdialog shows them
    // without scrolling; then each kind's warnings, ten lines in all: a
    // warning whole, then as "also" the names of others that say the same
    // of their entry (ShapeOf), and
    // how many of the kind are left unshown.
    std::string text =
        "romlist has " + Counted(static_cast<std::size_t>(WarningCount), "warning", "warnings") + ":\r\n";
    for (const WarningKind& kind : Kinds)
        // The advice on a line of its own: a box wraps a long line at a
        // hyphen, which would cut an option in two.
        text += "    " + std::to_string(kind.said.size()) + ": " + kind.kind + "\r\n        " + AdviceFor(kind.kind) +
                "\r\n";
    text += std::string(os::WhereAdviceRuns()) + "\r\n";
    std::size_t budget = WarningsShown;
    for (const WarningKind& kind : Kinds) {
        std::vector<Said> said = InShownOrder(kind);
        std::size_t shown = 0;
        text += "\r\n";
        for (; shown < said.size() && (shown == 0 || shown < budget); ++shown) {
            if (shown > 0 && !said[shown].name.empty() && said[shown].shape == said[shown - 1].shape)
                text += "    also " + said[shown].name + "\r\n";
            else
                text += InBox(WholeOf(said[shown])) + "\r\n";
        }
        budget -= std::min(budget, shown);
        if (shown < said.size()) text += "    ... and " + std::to_string(said.size() - shown) + " more of these\r\n";
    }
    return os::ShowDialog(text.c_str(), "romlist", os::BoxExclamation | os::BoxOk);
}

}  // namespace

void Warn(const char* kind, const std::string& given) {
    // In a run of several folders, each line names its folder, unless it
    // does already.
    std::string text = given;
    if (!FolderInTurn.empty() && text.find("'" + FolderInTurn + "'") == std::string::npos) {
        std::size_t end = text.size() - (!text.empty() && text.back() == '\n');
        text.insert(end, " (in '" + FolderInTurn + "')");
    }
    // A verbose run tells each warning as it comes, beside the renames.
    if (Verbose && ReadingBeforeLock()) {
        HeldBack.push_back(text);
    } else if (Verbose) {
        FlushOutput();  // what was said before it, first
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
    ++WarningCount;
    // The name and what follows it: warnings of one reason differ only in
    // their name.
    std::string name = NameIn(text);
    std::size_t at = name.empty() ? std::string::npos : text.find(name);
    Said said = at == std::string::npos ? Said{"", text, 0, text}
                                        : Said{name, text.substr(0, at) + text.substr(at + name.size()), at, ""};
    said.shape = ShapeOf(said.reason);
    for (std::size_t index = 0; index < Kinds.size(); ++index) {
        if (Kinds[index].kind == kind) {
            Kinds[index].said.push_back(std::move(said));
            Order.push_back(index);
            return;
        }
    }
    Order.push_back(Kinds.size());
    Kinds.push_back({kind, {std::move(said)}});
}

void ShowWarnings() {
    if (WarningCount == 0) return;
    // The box takes the place of the lines; where it cannot be shown, the
    // lines are said after all.
    FlushOutput();
    for (const std::string& text : HeldBack) std::fputs(text.c_str(), stderr);
    HeldBack.clear();
    try {
        if (!ShowWarningBox() && !Verbose) TellKinds();
    } catch (const std::bad_alloc&) {
        // Nothing was told yet: the box and the lines are formed first.
        if (!Verbose) TellKindsAsSaid();
    }
    std::fflush(stderr);
    Kinds.clear();
    Order.clear();
    WarningCount = 0;
    Mark = HeldMark = 0;
}

void MarkWarnings() {
    Mark = Order.size();
    HeldMark = HeldBack.size();
}

void ForgetWarnings() {
    // Newest first: a kind whose warnings all go came after every kind that
    // keeps one, and is the last of Kinds when its first one goes.
    while (Order.size() > Mark) {
        WarningKind& kind = Kinds[Order.back()];
        Order.pop_back();
        kind.said.pop_back();
        if (kind.said.empty()) Kinds.pop_back();
        --WarningCount;
    }
    HeldBack.resize(std::min(HeldBack.size(), HeldMark));
}
