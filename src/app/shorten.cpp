// SPDX-License-Identifier: Apache-2.0
// The shortening pass: ROM names longer than ShortNameLength are renamed in
// place, never over an existing entry.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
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
    bool taken = os::GetFileAttributesA(newName) != os::NoAttributes;
    std::printf("rename '%s' -> '%s'%s\n", Shown(existing).c_str(), Shown(newName).c_str(),
                taken ? ": would fail, the new name exists" : "");
    return !taken;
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

// The stem of name when it is a ROM name that has one; empty otherwise.
std::string StemOf(const std::string& name) {
    return name.substr(0, static_cast<std::size_t>(StemLengthOf(name.c_str())));
}

// Into key, the first length bytes of name, folded when fold: a look-up key
// made without a new allocation once key has grown to fit.
const std::string& KeyOf(std::string& key, const char* name, std::size_t length, bool fold) {
    key.assign(name, length);
    if (fold)
        for (char& c : key) c = static_cast<char>(os::AsciiLower(static_cast<unsigned char>(c)));
    return key;
}

// For each ROM rename of RenamePlan (its first roms), whether its short name
// is taken: the same, but for letter case, as a short ROM name of the
// folder, or as the short name of an earlier ROM of the plan. The list's
// names are in capitals, and the cards it is for ignore case, so a name
// that differs from another only in case would be two of one name there. A
// short name ends in a ROM ending, so only ROM names can match it: one
// hashed look-up for each catalogued name, in a table of the plan's names.
std::vector<bool> TakenShortNames(std::size_t roms) {
    std::vector<bool> taken(roms, false);
    if (roms == 0) return taken;
    std::unordered_map<std::string, std::size_t> claims;  // folded short name: its first rename
    claims.reserve(roms);
    std::string key;
    for (std::size_t index = 0; index < roms; ++index) {
        const std::string& name = RenamePlan[index].newName;
        if (!claims.emplace(KeyOf(key, name.data(), name.size(), true), index).second) taken[index] = true;
    }
    for (int slot = 1; slot < RomCount(); ++slot) {
        const char* name = RomSlot(slot);
        std::size_t length = std::strlen(name);
        if (length > ShortNameLength) continue;  // a name the plan renames
        auto claim = claims.find(KeyOf(key, name, length, true));
        if (claim != claims.end()) taken[claim->second] = true;
    }
    return taken;
}

// A ROM whose companions (its save, patches, cheats) follow it: its names
// before and after, and its rename in RenamePlan (or EarlierRom).
struct CompanionOwner {
    std::string oldName, newName;
    int rom;
};

// Emulators find a game's save, patches and cheats by the ROM's stem, so a
// ROM shortened alone would seem to have lost them. Each of LongOtherNames
// that is named a long stem, a dot and an ending of at least one byte, the
// stem that of a ROM this run shortens (taken[i] false) or that an earlier
// run shortened, is planned to follow its ROM when that ROM alone will have
// the new stem; otherwise it keeps its name, with a warning when this run
// shortened the ROM. The longest such stem is its ROM's. Where the folder
// ignores letter case, stems match in any case. Only the stems a companion
// could take are kept and looked up.
void PlanCompanions(const std::vector<bool>& taken) {
    if (LongOtherNames.empty()) return;
    std::vector<CompanionOwner> owners;
    for (std::size_t index = 0; index < taken.size(); ++index) {
        const PlannedRename& rename = RenamePlan[index];
        if (!taken[index] && StemLengthOf(rename.oldName.c_str()) && StemLengthOf(rename.newName.c_str()))
            owners.push_back({rename.oldName, rename.newName, static_cast<int>(index)});
    }
    for (auto& [oldName, newName] : EarlierShortenedRoms())
        if (StemLengthOf(oldName.c_str()) && StemLengthOf(newName.c_str()))
            owners.push_back({std::move(oldName), std::move(newName), EarlierRom});
    if (owners.empty()) return;
    // Found on a name the folder holds; the probe may read the whole folder
    // (on FUSE exFAT it does), so it is made only where a companion may be.
    const CompanionOwner& probe = owners[0];
    bool fold = os::FolderIgnoresCase((probe.rom == EarlierRom ? probe.newName : probe.oldName).c_str());
    std::string key;
    std::unordered_map<std::string, std::size_t> byStem;  // long stem: its owner
    byStem.reserve(owners.size());
    for (std::size_t index = 0; index < owners.size(); ++index)
        byStem.emplace(KeyOf(key, owners[index].oldName.data(), owners[index].oldName.size() - 4, fold), index);
    std::vector<std::pair<std::string, std::size_t>> companions;  // each with its owner
    for (const std::string& name : LongOtherNames) {
        for (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0; dot = name.rfind('.', dot - 1)) {
            if (dot + 1 == name.size()) continue;
            auto owner = byStem.find(KeyOf(key, name.data(), dot, fold));
            if (owner == byStem.end()) continue;
            companions.emplace_back(name, owner->second);
            break;
        }
    }
    if (companions.empty()) return;
    // The ROMs that will have each stem a companion would take, the first
    // two of them, from the catalogue: the plan's under the names they will
    // have, the others as they are.
    std::unordered_map<std::string, std::vector<std::string>> sharing;
    for (const auto& [name, owner] : companions) {
        const std::string& newName = owners[owner].newName;
        sharing.emplace(KeyOf(key, newName.data(), newName.size() - 4, fold), std::vector<std::string>());
    }
    auto note = [&](const std::string& rom) {
        std::size_t stem = static_cast<std::size_t>(StemLengthOf(rom.c_str()));
        if (stem == 0) return;
        auto found = sharing.find(KeyOf(key, rom.data(), stem, fold));
        if (found != sharing.end() && found->second.size() < 2) found->second.push_back(rom);
    };
    for (std::size_t index = 0; index < taken.size(); ++index)
        note(taken[index] ? RenamePlan[index].oldName : RenamePlan[index].newName);
    std::string rom;
    for (int slot = 1; slot < RomCount(); ++slot) {
        rom.assign(RomSlot(slot));
        if (rom.size() <= ShortNameLength) note(rom);
    }
    for (const auto& [name, index] : companions) {
        const CompanionOwner& owner = owners[index];
        std::string newStem = StemOf(owner.newName);
        const std::vector<std::string>& roms = sharing[KeyOf(key, newStem.data(), newStem.size(), fold)];
        if (roms.size() > 1) {
            // Told by the run that shortened the ROM, not again by each run.
            if (owner.rom == EarlierRom) continue;
            const std::string& first = std::min(roms[0], roms[1]);
            const std::string& second = std::max(roms[0], roms[1]);
            ++Counts.companionsKept;
            Warn("companions keep their names",
                 "romlist: '" + Shown(name.c_str()) + (DryRun ? "' would keep" : "' keeps") + " its name: '" +
                     Shown(first.c_str()) + "' and '" + Shown(second.c_str()) + "' share the stem it would take\n");
            continue;
        }
        RenamePlan.push_back({name, newStem + name.substr(owner.oldName.size() - 4), owner.rom, "", false});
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
            Warn("companions keep their names",
                 "romlist: '" + Shown(existing) + "' keeps its name: '" + Shown(newName) + "' is taken\n");
        return RenameOutcome::Refused;
    }
    if (Verbose)
        std::printf("kept '%s': cannot rename it to '%s': %s\n", Shown(existing).c_str(), Shown(newName).c_str(),
                    reason.c_str());
    return RenameOutcome::Failed;
}

// Tells that a ROM keeps its long name as its short one is taken.
void TellTaken(const PlannedRename& rename) {
    if (DryRun)
        std::printf("rename '%s' -> '%s': would fail, the new name exists\n", Shown(rename.oldName.c_str()).c_str(),
                    Shown(rename.newName.c_str()).c_str());
    else if (Verbose)
        std::printf("kept '%s': '%s' is taken\n", Shown(rename.oldName.c_str()).c_str(),
                    Shown(rename.newName.c_str()).c_str());
}

}  // namespace

void ShortenLongNames() {
    RenamePlan.clear();
    CollectRomNames();
    if (os::SearchFailed()) return;  // the run stops on it
    auto isLong = [](int slot) { return std::strlen(RomSlot(slot)) > ShortNameLength; };
    std::size_t longNames = 0;
    for (int slot = 1; slot < RomCount(); ++slot) longNames += isLong(slot);
    // Each made once, at its size: the plan is much of a run's memory.
    std::vector<int> slots;  // the catalogue's slot of each ROM rename
    slots.reserve(longNames);
    RenamePlan.reserve(longNames);
    for (int slot = 1; slot < RomCount(); ++slot) {
        if (!isLong(slot)) continue;
        const char* name = RomSlot(slot);
        RenamePlan.push_back({name, ShortenedNameOf(name), NoRom, "", false});
        slots.push_back(slot);
    }
    std::size_t roms = RenamePlan.size();
    std::vector<bool> taken = TakenShortNames(roms);
    PlanCompanions(taken);
    if (RenamePlan.empty()) return;
    TakeLockBeforeChange();
    std::size_t allowed = StartJournal();
    std::vector<bool> made(RenamePlan.size(), false);
    for (std::size_t index = 0; index < RenamePlan.size(); ++index) {
        const PlannedRename& rename = RenamePlan[index];
        bool companion = rename.rom != NoRom;
        bool free = companion || !taken[index];
        // A companion follows a ROM that was renamed, or an earlier run's.
        bool follows = !companion || rename.rom == EarlierRom || made[static_cast<std::size_t>(rename.rom)];
        if (index < allowed && !rename.kept && follows && free) {
            if (DryRun) {
                made[index] = PlanRename(rename.oldName.c_str(), rename.newName.c_str());
            } else {
                CheckLockBeforeChange(Counts.renamed + Counts.companionsRenamed, EndRenames);
                RenameOutcome outcome = Rename(rename);
                made[index] = outcome == RenameOutcome::Done;
                if (!JournalOutcome(index, outcome)) allowed = index + 1;
            }
        } else {
            if (!free) TellTaken(rename);
            if (!DryRun && index < allowed && !rename.kept && !JournalOutcome(index, RenameOutcome::Refused))
                allowed = index + 1;
        }
        if (!companion)
            ++(made[index] ? Counts.renamed : Counts.kept);
        else if (made[index])
            ++Counts.companionsRenamed;
        else if (follows)  // left behind; one whose ROM stayed is with it
            ++Counts.companionsKept;
        if (!companion && made[index]) RenameSlot(slots[index], rename.newName.c_str());
    }
    EndRenames();
    for (std::size_t index = 0; index < roms; ++index) WarnOfColon(RomSlot(slots[index]));
}
