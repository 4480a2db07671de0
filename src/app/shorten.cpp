// SPDX-License-Identifier: Apache-2.0
// The shortening pass: ROM names longer than ShortNameLength are renamed in
// place, never over an existing entry.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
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

}  // namespace

int SplitCharacterStart(const char* name, int cut) {
    if (!IsContinuationByte(name[cut])) return cut;
    for (int back = 1; back <= 3 && back <= cut; ++back) {
        if (IsContinuationByte(name[cut - back])) continue;
        return os::Utf8CharacterLength(name + cut - back) > back ? cut - back : cut;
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
    if (split != tailCut) tailCut = split + os::Utf8CharacterLength(name + split);
    return JoinInto(WorkBuffer, {LeftOf(name, head), RightOf(name, length - tailCut)});
}

const std::string& KeyOf(std::string& key, const char* name, std::size_t length, bool fold) {
    key.assign(name, length);
    if (fold)
        for (char& c : key) c = static_cast<char>(os::AsciiLower(static_cast<unsigned char>(c)));
    return key;
}

std::size_t CompanionStemOf(const std::string& name, bool fold, const std::function<bool(const std::string&)>& owned) {
    std::string key;
    for (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0; dot = name.rfind('.', dot - 1))
        if (dot + 1 != name.size() && owned(KeyOf(key, name.data(), dot, fold))) return dot;
    return 0;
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

// What takes a ROM rename's short name: nothing (Free), a ROM of the
// catalogue (its slot, above 0) or an earlier ROM rename of the plan (its
// index i as -1 - i).
constexpr int Free = 0;

// The key a ROM name is matched by: its stem (its whole name where it has
// none), folded. A cartridge names a game's save after the ROM's stem and
// ignores letter case, as the list's capitals do: two ROMs whose stems
// differ only in case would open, and overwrite, one save.
const std::string& StemKeyOf(std::string& key, const char* name, std::size_t length) {
    int stem = StemLengthOf(name);
    return KeyOf(key, name, stem ? static_cast<std::size_t>(stem) : length, true);
}

// For each ROM rename of RenamePlan (its first roms), what takes its short
// name: a short ROM name of the folder, or the short name of an earlier ROM
// of the plan, with the same StemKeyOf. A short name ends in a ROM ending,
// so only ROM names can match it: one hashed look-up for each catalogued
// name, in a table of the plan's names.
std::vector<int> TakenShortNames(std::size_t roms) {
    std::vector<int> takenBy(roms, Free);
    if (roms == 0) return takenBy;
    std::unordered_map<std::string, std::size_t> claims;  // key: its first rename
    claims.reserve(roms);
    std::string key;
    for (std::size_t index = 0; index < roms; ++index) {
        const std::string& name = RenamePlan[index].newName;
        auto [claim, first] = claims.emplace(StemKeyOf(key, name.data(), name.size()), index);
        if (!first) takenBy[index] = -1 - static_cast<int>(claim->second);
    }
    for (int slot = 1; slot < RomCount(); ++slot) {
        const char* name = RomSlot(slot);
        std::size_t length = std::strlen(name);
        if (length > ShortNameLength) continue;  // a name the plan renames
        auto claim = claims.find(StemKeyOf(key, name, length));
        if (claim != claims.end()) takenBy[claim->second] = slot;
    }
    // Behind a rename whose short name the folder takes, the others that
    // wanted it are kept by that name too, which stands there.
    for (int& taker : takenBy)
        if (taker < 0 && takenBy[static_cast<std::size_t>(-1 - taker)] > 0)
            taker = takenBy[static_cast<std::size_t>(-1 - taker)];
    return takenBy;
}

// The name that takes a short name (see TakenShortNames).
const char* TakerName(int taker) {
    return taker > 0 ? RomSlot(taker) : RenamePlan[static_cast<std::size_t>(-1 - taker)].newName.c_str();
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
// stem that of a ROM this run shortens (takenBy[i] Free) or that an earlier
// run shortened, is planned to follow its ROM when that ROM alone will have
// the new stem (this run's always will); otherwise it keeps its name. The
// longest such stem is its ROM's. Where the folder
// ignores letter case, stems match in any case. Only the stems a companion
// could take are kept and looked up.
void PlanCompanions(const std::vector<int>& takenBy) {
    if (LongOtherNames.empty()) return;
    std::vector<CompanionOwner> owners;
    for (std::size_t index = 0; index < takenBy.size(); ++index) {
        const PlannedRename& rename = RenamePlan[index];
        if (takenBy[index] == Free && StemLengthOf(rename.oldName.c_str()) && StemLengthOf(rename.newName.c_str()))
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
        std::size_t owner = 0;
        auto owned = [&](const std::string& stem) {
            auto found = byStem.find(stem);
            if (found != byStem.end()) owner = found->second;
            return found != byStem.end();
        };
        if (CompanionStemOf(name, fold, owned)) companions.emplace_back(name, owner);
    }
    if (companions.empty()) return;
    // This run shortens a ROM only to a stem that is its alone (see
    // TakenShortNames); an earlier run's ROM may share its short stem with a
    // ROM added since, whose save its companion may be: that one stays. So
    // the ROMs of each stem an earlier run's companion would take are
    // counted, from the catalogue: the plan's under the names they will
    // have, the others as they are.
    std::unordered_map<std::string, int> sharing;  // short stem: its ROMs, up to two
    for (const auto& [name, owner] : companions) {
        const std::string& newName = owners[owner].newName;
        if (owners[owner].rom == EarlierRom) sharing.emplace(KeyOf(key, newName.data(), newName.size() - 4, fold), 0);
    }
    auto note = [&](const std::string& rom) {
        std::size_t stem = static_cast<std::size_t>(StemLengthOf(rom.c_str()));
        if (stem == 0) return;
        auto found = sharing.find(KeyOf(key, rom.data(), stem, fold));
        if (found != sharing.end() && found->second < 2) ++found->second;
    };
    if (!sharing.empty()) {
        for (std::size_t index = 0; index < takenBy.size(); ++index)
            note(takenBy[index] != Free ? RenamePlan[index].oldName : RenamePlan[index].newName);
        std::string rom;
        for (int slot = 1; slot < RomCount(); ++slot) {
            rom.assign(RomSlot(slot));
            if (rom.size() <= ShortNameLength) note(rom);
        }
    }
    for (const auto& [name, index] : companions) {
        const CompanionOwner& owner = owners[index];
        std::string newStem = StemOf(owner.newName);
        if (owner.rom == EarlierRom && sharing[KeyOf(key, newStem.data(), newStem.size(), fold)] > 1) continue;
        RenamePlan.push_back({name, newStem + name.substr(owner.oldName.size() - 4), owner.rom, "", false});
    }
}

}  // namespace

bool MovedAfterAll(const char* from, const char* to, const std::string& print, os::Fingerprints sort) {
    std::string found;
    return os::GetFileAttributesA(from) == os::NoAttributes && os::EntryFingerprint(to, sort, &found) &&
           found == print;
}

namespace {

// One rename of the run, made and told. Returns how it went: a rename
// whose call failed but that reached the disk (MovedAfterAll) is done; one
// whose new name is taken keeps its name, said as a warning of its kind; one
// the system refuses for any other reason is said with that reason, and
// counted in Counts.refused as a failure of the run.
RenameOutcome Rename(const PlannedRename& rename) {
    const char* existing = rename.oldName.c_str();
    const char* newName = rename.newName.c_str();
    const char* kind = rename.rom == NoRom ? "long names kept" : "companions keep their names";
    if (os::MoveFileA(existing, newName)) {
        if (Verbose) std::printf("renamed '%s' -> '%s'\n", Shown(existing).c_str(), Shown(newName).c_str());
        return RenameOutcome::Done;
    }
    if (os::NoSafeRename()) {
        Warn(kind, "romlist: '" + Shown(existing) + "' keeps its name: this folder's file system " +
                       "has no rename that is sure not to replace '" + Shown(newName) + "'\n");
        return RenameOutcome::Refused;
    }
    // The reason first: the looks below set it afresh.
    std::string reason = os::LastErrorText();
    // A reply lost after the rename reached the disk: done, as the names
    // now stand.
    if (MovedAfterAll(existing, newName, rename.print, JournalFingerprints())) {
        if (Verbose) std::printf("renamed '%s' -> '%s'\n", Shown(existing).c_str(), Shown(newName).c_str());
        return RenameOutcome::Done;
    }
    // Gone since the walk (another program, or another run, moved it):
    // nothing to rename, nor to say.
    if (os::GetFileAttributesA(existing) == os::NoAttributes) return RenameOutcome::Failed;
    if (os::GetFileAttributesA(newName) != os::NoAttributes) {
        Warn(kind, "romlist: '" + Shown(existing) + "' keeps its name: '" + Shown(newName) + "' is taken\n");
        return RenameOutcome::Refused;
    }
    ++Counts.refused;
    Warn("renames refused",
         "romlist: cannot rename '" + Shown(existing) + "' -> '" + Shown(newName) + "': " + reason + "\n");
    return RenameOutcome::Failed;
}

// Tells that a ROM keeps its long name as its short one is taken by taker
// (see TakenShortNames): the same name but for letter case, or the same
// stem, whose save the two games would share; or was to be, by a rename of
// the plan that failed (made false). A dry run shows it among its renames
// too; a run and a dry run say it as a warning.
void TellTaken(const PlannedRename& rename, int taker, bool made) {
    const char* other = TakerName(taker);
    const std::string shown = "'" + Shown(rename.oldName) + "'", to = "'" + Shown(rename.newName) + "'";
    const std::string keeps = shown + (DryRun ? " would keep" : " keeps") + " its name: ";
    if (!made && !DryRun) {
        Warn("long names kept", "romlist: " + keeps + to + " was for '" +
                                    Shown(RenamePlan[static_cast<std::size_t>(-1 - taker)].oldName) +
                                    "', whose rename failed\n");
        return;
    }
    std::string key, otherKey;
    bool sameName = KeyOf(key, rename.newName.data(), rename.newName.size(), true) ==
                    KeyOf(otherKey, other, std::strlen(other), true);
    if (DryRun)
        std::printf("rename %s -> %s: would fail, %s\n", shown.c_str(), to.c_str(),
                    sameName ? "the new name exists" : ("'" + Shown(other) + "' has its stem").c_str());
    if (sameName)
        Warn("long names kept", "romlist: " + keeps + to + " is taken\n");
    else
        Warn("long names kept", "romlist: " + keeps + to + " would have the stem of '" + Shown(other) +
                                    "', whose save it would share\n");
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
    std::vector<int> takenBy = TakenShortNames(roms);
    PlanCompanions(takenBy);
    if (RenamePlan.empty()) return;
    // A folder whose long names all keep theirs (each short name taken) and
    // whose companions have none to follow is one this run changes nothing
    // in: it takes no lock and keeps no journal for it, and says why each
    // keeps its name. Unless a lock folder stands there: the run takes the
    // lock as before, which waits for a live run and clears a killed one's.
    bool renames = RenamePlan.size() > roms ||
                   std::any_of(takenBy.begin(), takenBy.end(), [](int taker) { return taker == Free; }) ||
                   os::GetFileAttributesA(os::FolderLockName) != os::NoAttributes;
    if (renames) TakeLockBeforeChange();
    std::size_t allowed = renames ? StartJournal() : RenamePlan.size();
    std::vector<bool> made(RenamePlan.size(), false);
    for (std::size_t index = 0; index < RenamePlan.size(); ++index) {
        const PlannedRename& rename = RenamePlan[index];
        bool companion = rename.rom != NoRom;
        bool free = companion || takenBy[index] == Free;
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
            // One kept for want of its journal is told by the journal's
            // warning.
            if (!free && index < allowed) {
                int taker = takenBy[index];
                TellTaken(rename, taker, taker > 0 || made[static_cast<std::size_t>(-1 - taker)]);
            }
            if (renames && !DryRun && index < allowed && !rename.kept &&
                !JournalOutcome(index, RenameOutcome::Refused))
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
    if (renames) EndRenames();
    for (std::size_t index = 0; index < roms; ++index) WarnOfColon(RomSlot(slots[index]));
}
