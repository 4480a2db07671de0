// SPDX-License-Identifier: Apache-2.0
// The shortening pass: ROM names longer than ShortNameLength are renamed in
// place, never over an existing entry.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "romlist.h"
#include "support/platform.h"
#include "support/scan.h"
#include "support/temp_strings.h"

namespace {

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 character that starts at text, or 0
// when none does (no lead byte, a missing continuation, an overlong form, a
// surrogate, or a code point past U+10FFFF). A terminator ends the test.
int CharacterLengthAt(const char* text) {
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
        if (!IsContinuationByte(text[i])) return 0;
    return length;
}

// The renames a dry run would make, old name to new, and the new names they
// claim, so that a second long name shortening to a claimed one would fail;
// folded too, for a folder that ignores letter case.
std::map<std::string, std::string> PlannedRenames;
std::set<std::string> ClaimedNames;
std::set<std::string> FoldedClaimedNames;

// Whether the folder ignores letter case: found once a run, at its first
// planned rename, as the probe may read the whole folder (on FUSE exFAT it
// does). -1 until then. Every long ROM name ends in letters, so the first
// rename planned, a ROM's, can tell.
int IgnoresCase = -1;

std::string Folded(const char* name) {
    std::string folded = name;
    os::_strlwr(folded.data());
    return folded;
}

// A name as a line of output shows it: a tab or another control byte in it
// is written as an escape, never sent to the terminal as it is.
std::string Shown(const char* name) {
    return EscapedNameOf(name);
}

}  // namespace

int SplitCharacterStart(const char* name, int cut) {
    if (!IsContinuationByte(name[cut])) return cut;
    for (int back = 1; back <= 3 && back <= cut; ++back) {
        if (IsContinuationByte(name[cut - back])) continue;
        return CharacterLengthAt(name + cut - back) > back ? cut - back : cut;
    }
    return cut;
}

bool PlanRename(const char* existing, const char* newName) {
    if (IgnoresCase < 0) IgnoresCase = os::FolderIgnoresCase(existing);
    bool ignoresCase = IgnoresCase == 1;
    bool taken = os::GetFileAttributesA(newName) != os::NoAttributes || ClaimedNames.count(newName) ||
                 (ignoresCase && FoldedClaimedNames.count(Folded(newName)));
    std::printf("rename '%s' -> '%s'%s\n", Shown(existing).c_str(), Shown(newName).c_str(),
                taken ? ": would fail, the new name exists" : "");
    if (taken) return false;
    PlannedRenames[existing] = newName;
    ClaimedNames.insert(newName);
    FoldedClaimedNames.insert(Folded(newName));
    return true;
}

const char* NameAfterPlannedRenames(const char* name) {
    auto planned = PlannedRenames.find(name);
    return planned == PlannedRenames.end() ? name : planned->second.c_str();
}

const char* ShortenedNameOf(const char* name) {
    int length = static_cast<int>(std::strlen(name));
    int head = SplitCharacterStart(name, ShortHeadLength);
    int tailCut = length - ShortTailLength;
    int split = SplitCharacterStart(name, tailCut);
    if (split != tailCut) tailCut = split + CharacterLengthAt(name + split);
    return JoinInto(WorkBuffer, {LeftOf(name, head), RightOf(name, length - tailCut)});
}

int StemLengthOf(const char* name) {
    int length = static_cast<int>(std::strlen(name));
    return length > 4 && name[length - 4] == '.' ? length - 4 : 0;
}

namespace {

// A shortened ROM whose stem its companions share: its names before and
// after the rename, which give a companion its new stem and the warnings
// their words.
struct ShortenedRom {
    std::string oldName, newName;
};

// Shortened ROMs by their old stem.
std::map<std::string, ShortenedRom> ShortenedStems;

// One rename of the pass: made (or, in a dry run, planned), and told.
// Returns true when it was made.
bool Rename(const char* existing, const char* newName) {
    if (DryRun) return PlanRename(existing, newName);
    JournalRename(existing, newName);
    if (os::MoveFileA(existing, newName)) {
        if (Verbose) std::printf("renamed '%s' -> '%s'\n", Shown(existing).c_str(), Shown(newName).c_str());
        return true;
    }
    if (os::NoSafeRename()) {
        Warn("long names kept", "romlist: '" + Shown(existing) + "' keeps its name: this folder's file system " +
                                    "has no rename that is sure not to replace '" + Shown(newName) + "'\n");
    } else if (Verbose) {
        // The rename's own reason, before the test of the new name sets
        // another.
        std::string reason = os::LastErrorText();
        if (os::GetFileAttributesA(newName) != os::NoAttributes)
            std::printf("kept '%s': '%s' is taken\n", Shown(existing).c_str(), Shown(newName).c_str());
        else
            std::printf("kept '%s': cannot rename it to '%s': %s\n", Shown(existing).c_str(), Shown(newName).c_str(),
                        reason.c_str());
    }
    return false;
}

// The shortened ROM whose stem name shares (the stem, a dot and an ending of
// at least one byte), the longest such stem first; null when there is none.
const std::pair<const std::string, ShortenedRom>* StemOwnerOf(const std::string& name) {
    for (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0; dot = name.rfind('.', dot - 1)) {
        if (dot + 1 == name.size()) continue;
        auto owner = ShortenedStems.find(name.substr(0, dot));
        if (owner != ShortenedStems.end()) return &*owner;
    }
    return nullptr;
}

// Emulators find a game's save, patches and cheats by the ROM's stem, so a
// ROM shortened alone would seem to have lost them. Another walk finds them
// (only after a pass that shortened something), then they follow the ROM,
// never over an existing entry.
void MoveCompanions() {
    // Each name with the shortened ROM whose stem it shares.
    std::vector<std::pair<std::string, const std::pair<const std::string, ShortenedRom>*>> companions;
    std::strcpy(CurrentName, FindFirstName("*.*"));
    while (CurrentName[0] != '\0') {
        if (!IsRom(CurrentName) && !HoldsLineBreak(CurrentName)) {
            std::string name = CurrentName;
            if (auto owner = StemOwnerOf(name)) companions.emplace_back(name, owner);
        }
        std::strcpy(CurrentName, FindNextName());
    }
    if (os::SearchFailed()) return;  // the run stops on it
    for (const auto& [name, owner] : companions) {
        const auto& [stem, rom] = *owner;
        const char* keeps = DryRun ? "' would keep its name" : "' keeps its name";
        if (!WithCompanions) {
            ++Counts.companionsKept;
            Warn("companions keep their names", "romlist: '" + Shown(name.c_str()) + keeps + ", though '" +
                                                    Shown(rom.oldName.c_str()) +
                                                    (DryRun ? "' would become '" : "' became '") +
                                                    Shown(rom.newName.c_str()) +
                                                    "'; --companions renames such files with their ROM\n");
            continue;
        }
        std::string newName = rom.newName.substr(0, rom.newName.size() - 4) + name.substr(stem.size());
        if (Rename(name.c_str(), newName.c_str())) {
            ++Counts.companionsRenamed;
            continue;
        }
        ++Counts.companionsKept;
        if (os::GetFileAttributesA(newName.c_str()) != os::NoAttributes)
            Warn("companions keep their names", "romlist: '" + Shown(name.c_str()) + keeps + ": '" +
                                                    Shown(newName.c_str()) + "' is taken\n");
    }
}

}  // namespace

void ShortenLongNames() {
    ShortenedStems.clear();
    IgnoresCase = -1;
    PlannedRenames.clear();
    ClaimedNames.clear();
    FoldedClaimedNames.clear();
    std::strcpy(CurrentName, FindFirstName("*.*"));
    while (CurrentName[0] != '\0') {
        if (IsRom(CurrentName) && std::strlen(CurrentName) > ShortNameLength && !HoldsLineBreak(CurrentName)) {
            std::strcpy(NewName, ShortenedNameOf(CurrentName));
            int stem = StemLengthOf(CurrentName);
            bool renamed = Rename(CurrentName, NewName);
            ++(renamed ? Counts.renamed : Counts.kept);
            if (renamed && stem && StemLengthOf(NewName))
                ShortenedStems[std::string(CurrentName, static_cast<std::size_t>(stem))] = {CurrentName, NewName};
        }
        std::strcpy(CurrentName, FindNextName());
    }
    if (!ShortenedStems.empty() && !os::SearchFailed()) MoveCompanions();
}
