// SPDX-License-Identifier: Apache-2.0
// The shortening pass: ROM names longer than ShortNameLength are renamed in
// place, never over an existing entry.
#include <algorithm>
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

// Whether the folder ignores letter case: found once a run, as the probe may
// read the whole folder (on FUSE exFAT it does): on the first long ROM name,
// before any companion is planned (a ROM name ends in letters to tell by),
// or, in a dry run that shortens no ROM, at its first planned rename. -1
// until then.
int IgnoresCase = -1;

std::string Folded(const char* name) {
    return LowerOf(name);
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

std::string Folded(const std::string& name) {
    return Folded(name.c_str());
}

// The stem of name when it is a ROM name that has one; empty otherwise.
std::string StemOf(const std::string& name) {
    return name.substr(0, static_cast<std::size_t>(StemLengthOf(name.c_str())));
}

// A ROM whose companions (its save, patches, cheats) follow it: its names
// before and after, and its rename in RenamePlan (or EarlierRom).
struct CompanionOwner {
    std::string oldName, newName;
    int rom;
};

// The ROM whose long stem name shares (the stem, a dot and an ending of at
// least one byte), the longest such stem first; null when there is none.
// With ignoresCase, stems are looked up folded.
const CompanionOwner* StemOwnerOf(const std::map<std::string, CompanionOwner>& owners, const std::string& name,
                                  bool ignoresCase) {
    for (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0; dot = name.rfind('.', dot - 1)) {
        if (dot + 1 == name.size()) continue;
        std::string stem = name.substr(0, dot);
        auto owner = owners.find(ignoresCase ? Folded(stem) : stem);
        if (owner != owners.end()) return &owner->second;
    }
    return nullptr;
}

// Emulators find a game's save, patches and cheats by the ROM's stem, so a
// ROM shortened alone would seem to have lost them. Another walk finds them,
// and each is planned to follow its ROM (a ROM of this run, or, with
// --companions, one an earlier run shortened) when that ROM alone will have
// the new stem; otherwise it keeps its name, with a warning. With
// ignoresCase, a companion's stem matches its ROM's in any letter case.
void PlanCompanions(bool ignoresCase, std::vector<std::pair<std::string, int>>* notFollowing) {
    std::map<std::string, CompanionOwner> owners;  // by long stem, folded with ignoresCase
    std::map<std::string, std::string> planned;    // the ROMs' new names by their old ones
    for (std::size_t index = 0; index < RenamePlan.size(); ++index) {
        const PlannedRename& rename = RenamePlan[index];
        planned[rename.oldName] = rename.newName;
        std::string stem = StemOf(rename.oldName);
        if (!stem.empty() && !StemOf(rename.newName).empty())
            owners.emplace(ignoresCase ? Folded(stem) : stem,
                           CompanionOwner{rename.oldName, rename.newName, static_cast<int>(index)});
    }
    if (WithCompanions) {
        for (const auto& [oldName, newName] : EarlierShortenedRoms()) {
            std::string stem = StemOf(oldName);
            if (!stem.empty() && !StemOf(newName).empty())
                owners.emplace(ignoresCase ? Folded(stem) : stem, CompanionOwner{oldName, newName, EarlierRom});
        }
    }
    if (owners.empty()) return;
    // Each companion with its ROM; and each stem the ROMs will have after
    // the run, with the first two ROMs that have it.
    std::vector<std::pair<std::string, const CompanionOwner*>> companions;
    std::map<std::string, std::vector<std::string>> stems;
    for (const char* name = FindFirstName("*.*"); *name; name = FindNextName()) {
        if (HoldsLineBreak(name)) continue;
        if (IsRom(name)) {
            auto after = planned.find(name);
            std::string final = after == planned.end() ? name : after->second;
            std::string stem = StemOf(final);
            if (stem.empty()) continue;
            std::vector<std::string>& roms = stems[ignoresCase ? Folded(stem) : stem];
            if (roms.size() < 2) roms.push_back(final);
        } else if (const CompanionOwner* owner = StemOwnerOf(owners, name, ignoresCase)) {
            companions.emplace_back(name, owner);
        }
    }
    if (os::SearchFailed()) return;  // the run stops on it
    for (const auto& [name, owner] : companions) {
        std::string newStem = StemOf(owner->newName);
        const std::vector<std::string>& sharing = stems[ignoresCase ? Folded(newStem) : newStem];
        if (sharing.size() > 1) {
            const std::string& first = std::min(sharing[0], sharing[1]);
            const std::string& second = std::max(sharing[0], sharing[1]);
            ++Counts.companionsKept;
            Warn("companions keep their names", "romlist: '" + Shown(name.c_str()) +
                                                    (DryRun ? "' would keep" : "' keeps") + " its name: '" +
                                                    Shown(first.c_str()) + "' and '" + Shown(second.c_str()) +
                                                    "' share the stem it would take\n");
            continue;
        }
        if (!WithCompanions) {
            notFollowing->emplace_back(name, owner->rom);
            continue;
        }
        std::size_t stemLength = StemOf(owner->oldName).size();
        RenamePlan.push_back({name, newStem + name.substr(stemLength), owner->rom, "", false});
    }
}

// One rename of the run, made and told. Returns how it went.
RenameOutcome Rename(const PlannedRename& rename) {
    const char* existing = rename.oldName.c_str();
    const char* newName = rename.newName.c_str();
    if (os::MoveFileA(existing, newName)) {
        if (Verbose) std::printf("renamed '%s' -> '%s'\n", Shown(existing).c_str(), Shown(newName).c_str());
        return RenameOutcome::Done;
    }
    if (os::NoSafeRename()) {
        Warn("long names kept", "romlist: '" + Shown(existing) + "' keeps its name: this folder's file system " +
                                    "has no rename that is sure not to replace '" + Shown(newName) + "'\n");
        return RenameOutcome::Refused;
    }
    // The reason first: the look at the new name below sets it afresh.
    std::string reason = os::LastErrorText();
    if (os::GetFileAttributesA(newName) != os::NoAttributes) {
        if (Verbose) std::printf("kept '%s': '%s' is taken\n", Shown(existing).c_str(), Shown(newName).c_str());
        if (rename.rom != NoRom)
            Warn("companions keep their names", "romlist: '" + Shown(existing) + "' keeps its name: '" +
                                                    Shown(newName) + "' is taken\n");
        return RenameOutcome::Refused;
    }
    if (Verbose)
        std::printf("kept '%s': cannot rename it to '%s': %s\n", Shown(existing).c_str(), Shown(newName).c_str(),
                    reason.c_str());
    return RenameOutcome::Failed;
}

}  // namespace

void ShortenLongNames() {
    RenamePlan.clear();
    IgnoresCase = -1;
    PlannedRenames.clear();
    ClaimedNames.clear();
    FoldedClaimedNames.clear();
    std::strcpy(CurrentName, FindFirstName("*.*"));
    while (CurrentName[0] != '\0') {
        if (IsRom(CurrentName) && std::strlen(CurrentName) > ShortNameLength && !HoldsLineBreak(CurrentName))
            RenamePlan.push_back({CurrentName, ShortenedNameOf(CurrentName), NoRom, "", false});
        std::strcpy(CurrentName, FindNextName());
    }
    if (os::SearchFailed()) return;  // the run stops on it
    if (RenamePlan.empty() && !WithCompanions) return;
    if (!RenamePlan.empty()) TakeLockBeforeChange();
    // The folder's way with letter case, found once, on a name it holds.
    if (!RenamePlan.empty()) IgnoresCase = os::FolderIgnoresCase(RenamePlan[0].oldName.c_str());
    bool ignoresCase = IgnoresCase == 1;
    std::vector<std::pair<std::string, int>> notFollowing;
    PlanCompanions(ignoresCase, &notFollowing);
    if (os::SearchFailed()) return;
    if (!RenamePlan.empty()) TakeLockBeforeChange();
    std::size_t allowed = StartJournal();
    std::vector<bool> made(RenamePlan.size(), false);
    for (std::size_t index = 0; index < RenamePlan.size(); ++index) {
        const PlannedRename& rename = RenamePlan[index];
        bool companion = rename.rom != NoRom;
        // A companion follows a ROM that was renamed, or an earlier run's.
        bool follows = !companion || rename.rom == EarlierRom || made[static_cast<std::size_t>(rename.rom)];
        if (index < allowed && !rename.kept && follows) {
            if (DryRun) {
                made[index] = PlanRename(rename.oldName.c_str(), rename.newName.c_str());
            } else {
                CheckLockBeforeChange(Counts.renamed + Counts.companionsRenamed, EndRenames);
                RenameOutcome outcome = Rename(rename);
                made[index] = outcome == RenameOutcome::Done;
                if (!JournalOutcome(index, outcome)) allowed = index + 1;
            }
        } else if (!DryRun && index < allowed && !rename.kept && !JournalOutcome(index, RenameOutcome::Refused)) {
            allowed = index + 1;
        }
        if (companion)
            ++(made[index] ? Counts.companionsRenamed : Counts.companionsKept);
        else
            ++(made[index] ? Counts.renamed : Counts.kept);
    }
    EndRenames();
    // Companions left behind by a ROM that was shortened, which --companions
    // would have moved.
    for (const auto& [name, rom] : notFollowing) {
        const PlannedRename& owner = RenamePlan[static_cast<std::size_t>(rom)];
        if (!made[static_cast<std::size_t>(rom)]) continue;
        ++Counts.companionsKept;
        Warn("companions keep their names", "romlist: '" + Shown(name.c_str()) + (DryRun ? "' would keep" : "' keeps") +
                                                " its name, though '" + Shown(owner.oldName.c_str()) +
                                                (DryRun ? "' would become '" : "' became '") +
                                                Shown(owner.newName.c_str()) +
                                                "'; --companions renames such files with their ROM\n");
    }
}
