// SPDX-License-Identifier: Apache-2.0
// --undo: finds the newest journalled run (journal.cpp) of the current
// folder of which something still stands, gives back every name of it that
// it can still recognise, each of the others named with why, and then puts
// back the Roms.lst that run replaced (or, when some names stay, writes it
// for the names as they stand).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "journal.h"
#include "romlist.h"
#include "support/platform.h"
#include "support/scan.h"

namespace {

const char* const NotRenamedHere = "romlist has not renamed anything in this folder";
const char* const AllBack = "the names romlist changed here have all been given back, or their files are gone";

// Where the entry of a rename is now.
enum class Where : unsigned char {
    Back,   // under its old name (given back, or never renamed)
    Gone,   // nothing under its new name
    Here,   // under its new name
    Other,  // another entry is under its new name
};

// How a run's renames stand in the folder: where each entry is, by the
// rename's number, and the renames an undo acts on (Here or Back), whose
// names it needs; the others' names are not kept, as a run may have
// millions.
struct Standing {
    std::vector<Where> where;
    std::vector<JournalledRename> acted;
    std::vector<std::pair<JournalledRename, std::uint64_t>> changed;  // companions Other, with their ROM
    std::vector<std::string> companions;                              // the companions' new names
};

void Place(const JournalledRun& run, const JournalledRename& rename, Standing* standing) {
    std::string print;
    Where where;
    if (os::EntryFingerprint(rename.oldName.c_str(), run.sort, &print) && print == rename.print)
        where = Where::Back;
    else if (!os::EntryFingerprint(rename.newName.c_str(), run.sort, &print))
        where = os::GetFileAttributesA(rename.newName.c_str()) == os::NoAttributes ? Where::Gone : Where::Other;
    else
        where = print == rename.print ? Where::Here : Where::Other;
    standing->where.push_back(where);
    if (where == Where::Here || where == Where::Back) standing->acted.push_back(rename);
    if (where == Where::Other && rename.rom != NoRomIndex && rename.rom != EarlierRomIndex)
        standing->changed.emplace_back(rename, rename.rom);
    if (rename.rom != NoRomIndex) standing->companions.push_back(rename.newName);
}

// A companion whose contents changed since (a save written after the run,
// in place or as a new file moved over the old one) follows its ROM back, as
// it followed it: the ROM is recognised, and a regular file stands under
// the companion's new name, whatever the sort of the run's fingerprints.
void FollowRoms(Standing* standing) {
    for (auto& [rename, rom] : standing->changed) {
        Where of = standing->where[static_cast<std::size_t>(rom)];
        std::string print;
        if ((of == Where::Here || of == Where::Back) &&
            os::EntryFingerprint(rename.newName.c_str(), os::Fingerprints::Contents, &print, false) &&
            print[0] == 's') {
            standing->where[static_cast<std::size_t>(rename.index)] = Where::Here;
            standing->acted.push_back(rename);
        }
    }
    std::sort(standing->acted.begin(), standing->acted.end(),
              [](const JournalledRename& a, const JournalledRename& b) { return a.index < b.index; });
}

// Roms.lst's hash and size, or false when there is no regular file.
bool HashOfList(std::uint64_t* hash, std::uint64_t* size, bool* exists) {
    bool notRegular = false;
    std::FILE* list = os::OpenRegularFile(ListFileName, &notRegular);
    *exists = list != nullptr || notRegular || os::GetFileAttributesA(ListFileName) != os::NoAttributes;
    if (!list) return false;
    bool read = HashFile(list, hash, size);
    std::fclose(list);
    return read;
}

// Whether hash is that of a list romlist wrote for the run.
bool Wrote(const JournalledRun& run, std::uint64_t hash) {
    return std::find(run.wrote.begin(), run.wrote.end(), hash) != run.wrote.end();
}

// Whether something of the run stands here for an undo to give back: an
// entry under its new name, or the list it wrote.
bool Stands(const JournalledRun& run, const Standing& standing) {
    for (std::size_t at = 0; at < standing.where.size(); ++at)
        if (standing.where[at] == Where::Here && run.outcomes[at] != Outcome::Refused &&
            run.outcomes[at] != Outcome::Failed)
            return true;
    // A list the run wrote as it found it is none of its doing.
    std::uint64_t hash, size;
    bool exists;
    return run.listKnown && !run.wrote.empty() && HashOfList(&hash, &size, &exists) && Wrote(run, hash) &&
           !(run.listExisted && run.listHash == hash);
}

}  // namespace

bool RunStands(const std::string& name) {
    JournalledRun run;
    Standing standing;
    std::string problem;
    RunRead read = ReadRun(
        name, &run, [&](const JournalledRename& rename) { Place(run, rename, &standing); }, &problem);
    if (read != RunRead::Whole) return read == RunRead::Refused;
    FollowRoms(&standing);
    return Stands(run, standing);
}

namespace {

[[noreturn]] void RefuseJournal(const std::string& problem) {
    FailRun(("romlist: cannot undo: the journal in '" + StateWhere + "' is refused: " + problem + "\n").c_str());
}

// An undo that finds nothing has failed at nothing: it says so as
// information, on standard error and in an information box, with status 1
// for a script to tell. In a run of several folders (FolderInTurn not
// empty) the folder is named as the command line reached it, without a box
// of its own, and the others go on (NothingUndone): a card's folders that
// no run changed are not failures of an undo of the card.
[[noreturn]] void NothingToUndo(const std::string& folder, const char* why) {
    const bool several = !FolderInTurn.empty();
    std::string text = "romlist: nothing to undo in '" + (several ? FolderInTurn : folder) + "': " + why + "\n";
    os::UnlockFolder();
    if (!several) ShowWarnings();
    std::fputs(text.c_str(), stderr);
    if (several) throw NothingUndone();
    text.pop_back();
    os::ShowDialog(text.c_str() + std::strlen("romlist: "), "romlist", os::BoxInformation | os::BoxOk);
    std::exit(1);
}

// What the undo in the current folder did, and the names it left, each
// with why; each folder of a run of several starts afresh.
int NamesGivenBack = 0;
std::vector<std::string> NamesLeft;
std::string FirstLeft;        // the first name left, and why
bool ShortNamesStay = false;  // a name left still holds its entry: the old list waits

// The ROMs this undo gave back their long names (in a dry run, would):
// each short name with its long one; and the companions that followed
// them from the short stem though no run had renamed them (saves the
// cartridge wrote after the run).
std::vector<std::pair<std::string, std::string>> RomsBack;
int CompanionsFollowed = 0;

void Leave(const std::string& name, const std::string& line, const std::string& why, bool stays) {
    NamesLeft.push_back(line);
    if (FirstLeft.empty()) FirstLeft = "'" + Shown(name) + "': " + why;
    ShortNamesStay = ShortNamesStay || stays;
}

// Tells of a rename made whose entry cannot be given back its name.
void Unrecognised(const JournalledRename& rename, Where where) {
    const std::string shown = "'" + Shown(rename.newName) + "'", old = "'" + Shown(rename.oldName) + "'";
    if (where == Where::Gone)
        Leave(rename.newName, "romlist: " + shown + " is gone, so " + old + " is not given back\n", "it is gone",
              false);
    else
        Leave(rename.newName, "romlist: " + shown + " keeps its name: it is not the entry that became it\n",
              "it is not the entry that became it", false);
}

void GiveBack(const JournalledRename& rename, Where where, Outcome outcome, os::Fingerprints sort) {
    const std::string shown = "'" + Shown(rename.newName) + "'", old = "'" + Shown(rename.oldName) + "'";
    if (where == Where::Back) {
        // Given back by an undo that was killed before it said so.
        if (outcome != Outcome::Done) return;
        ++NamesGivenBack;
        if (!DryRun) RecordBack(rename.index);
        return;
    }
    if (os::GetFileAttributesA(rename.oldName.c_str()) != os::NoAttributes) {
        Leave(rename.newName, "romlist: " + shown + " keeps its name: " + old + " exists again\n",
              old + " exists again", true);
        return;
    }
    if (DryRun) {
        std::printf("rename %s -> %s\n", shown.c_str(), old.c_str());
        ++NamesGivenBack;
        if (rename.rom == NoRomIndex) RomsBack.emplace_back(rename.newName, rename.oldName);
        return;
    }
    CheckLockBeforeChange(NamesGivenBack, [] { CloseRun(); });
    // A reply lost after the rename reached the disk counts as the rename.
    if (os::MoveFileA(rename.newName.c_str(), rename.oldName.c_str()) ||
        MovedAfterAll(rename.newName.c_str(), rename.oldName.c_str(), rename.print, sort)) {
        if (Verbose) std::printf("renamed %s -> %s\n", shown.c_str(), old.c_str());
        ++NamesGivenBack;
        RecordBack(rename.index);
        if (rename.rom == NoRomIndex) RomsBack.emplace_back(rename.newName, rename.oldName);
        return;
    }
    std::string reason = os::LastErrorText();
    Leave(rename.newName, "romlist: cannot rename " + shown + " -> " + old + ": " + reason + "\n", reason, true);
}

// The cartridge names a game's save after its ROM's stem: a save it wrote
// after the run, under the short stem, would be left behind by its ROM, as
// another game's. So each entry of the folder named the short stem of a ROM
// given back, a dot and an ending, that is no ROM and no companion's new
// name in the run (sorted: whose entry there is the run's to tell, or was
// there before it), follows its ROM to the long stem, never over anything;
// one that cannot is named, and the undo is not complete. One walk of the
// folder, made only when a ROM went back.
void FollowRomsBack(const std::vector<std::string>& journalled, os::Fingerprints sort) {
    if (RomsBack.empty()) return;
    // The stems ignore case where the folder does, as the cartridge's do.
    bool fold = os::FolderIgnoresCase(RomsBack[0].second.c_str());
    std::string key;
    std::vector<std::pair<std::string, std::size_t>> stems;  // short stem's key: its ROM
    for (std::size_t at = 0; at < RomsBack.size(); ++at) {
        const std::string& shortName = RomsBack[at].first;
        if (int stem = StemLengthOf(shortName.c_str()); stem && StemLengthOf(RomsBack[at].second.c_str()))
            stems.emplace_back(KeyOf(key, shortName.data(), static_cast<std::size_t>(stem), fold), at);
    }
    std::sort(stems.begin(), stems.end());
    // The first of stems whose key is wanted, or stems.end().
    auto stemOf = [&stems](const std::string& wanted) {
        auto found = std::lower_bound(stems.begin(), stems.end(), std::make_pair(wanted, std::size_t{0}));
        return found != stems.end() && found->first == wanted ? found : stems.end();
    };
    std::vector<std::pair<std::string, std::string>> moves;  // each companion and its new name
    std::vector<std::size_t> owners;                          // each one's ROM, in RomsBack
    std::vector<bool> stemTaken(RomsBack.size(), false);      // another ROM has that short stem now
    for (const char* name = FindFirstName("*.*"); *name; name = FindNextName()) {
        std::string entry = name;
        if (IsRom(name)) {
            // In a dry run the ROM itself still stands under its short name.
            if (int stem = StemLengthOf(name))
                for (auto found = stemOf(KeyOf(key, name, static_cast<std::size_t>(stem), fold));
                     found != stems.end() && found->first == key; ++found)
                    if (entry != RomsBack[found->second].first) stemTaken[found->second] = true;
            continue;
        }
        if (HoldsLineBreak(name) || std::binary_search(journalled.begin(), journalled.end(), entry)) continue;
        std::size_t owner = 0;
        std::size_t dot = CompanionStemOf(entry, fold, [&](const std::string& stem) {
            auto found = stemOf(stem);
            if (found != stems.end()) owner = found->second;
            return found != stems.end();
        });
        if (dot == 0) continue;
        const std::string& longName = RomsBack[owner].second;
        moves.emplace_back(entry, longName.substr(0, longName.size() - 4) + entry.substr(dot));
        owners.push_back(owner);
    }
    for (std::size_t at = 0; at < moves.size(); ++at) {
        const auto& [from, to] = moves[at];
        const std::string shown = "'" + Shown(from) + "'", back = "'" + Shown(to) + "'";
        // A ROM of that stem now is the companion's game; a folder, or an
        // entry gone since the walk, is none.
        if (stemTaken[owners[at]] || os::GetFileAttributesA(from.c_str()) != os::AttributeNormal) continue;
        if (os::GetFileAttributesA(to.c_str()) != os::NoAttributes) {
            Leave(from, "romlist: " + shown + " keeps its name: " + back + " exists, so it cannot follow its ROM\n",
                  back + " exists", false);
            continue;
        }
        if (DryRun) {
            std::printf("rename %s -> %s\n", shown.c_str(), back.c_str());
            ++CompanionsFollowed;
            continue;
        }
        CheckLockBeforeChange(NamesGivenBack, [] { CloseRun(); });
        // Known before the move, so that a reply lost after it reached the
        // disk counts as the move.
        std::string print;
        bool known = os::EntryFingerprint(from.c_str(), sort, &print);
        if (os::MoveFileA(from.c_str(), to.c_str()) || (known && MovedAfterAll(from.c_str(), to.c_str(), print, sort))) {
            if (Verbose) std::printf("renamed %s -> %s\n", shown.c_str(), back.c_str());
            ++CompanionsFollowed;
            continue;
        }
        std::string reason = os::LastErrorText();
        Leave(from, "romlist: cannot rename " + shown + " -> " + back + ": " + reason + "\n", reason, false);
    }
}

// Puts Roms.lst back as it was before the run, but only while it still holds
// what that run wrote: a list written since is somebody's newer work.
// Returns what it did, for the undo's summary.
std::string UndoListFile(const JournalledRun& run) {
    std::uint64_t hash = 0, size = 0;
    bool exists = false;
    bool hashed = HashOfList(&hash, &size, &exists);
    if (run.listKnown && exists == run.listExisted &&
        (!exists || (hashed && hash == run.listHash && size == run.listSize)))
        return "Roms.lst as it was";
    if (!run.listKnown) {
        Warn("list left",
             std::string("romlist: '") + ListFileName + "' was no list that run could read, so it is left as it is\n");
        return "Roms.lst left as it is";
    }
    if (!hashed || !Wrote(run, hash)) {
        Warn("list left",
             std::string("romlist: '") + ListFileName + "' has changed since that run, so it is left as it is\n");
        return "Roms.lst left as it is";
    }
    if (DryRun) {
        std::printf(run.listExisted ? "'%s' would go back to what it held before\n" : "'%s' would be removed\n",
                    ListFileName);
        return run.listExisted ? "Roms.lst restored" : "Roms.lst removed";
    }
    CheckLockBeforeChange(NamesGivenBack, [] { CloseRun(); });
    if (!run.listExisted) {
        if (!os::DeleteFileA(ListFileName))
            FailRun("Can't write file",
                    std::string("romlist could not remove '") + ListFileName + "': " + os::LastErrorText());
        return "Roms.lst removed";
    }
    std::string problem;
    std::string saved = ListNameOf(run.name);
    std::FILE* copy = os::OpenStateEntry(saved.c_str(), os::StateOpen::Read, &problem);
    if (!copy) {
        Warn("list left", std::string("romlist: '") + ListFileName + "' is left as it is: its copy '" + StateWhere +
                              "/" + saved + "' cannot be read: " + problem + "\n");
        return "Roms.lst left as it is";
    }
    // The copy is checked whole before the list is touched, then copied;
    // ReplaceListFile may ask for it twice, the second time in place.
    std::uint64_t copied, copiedSize;
    if (!HashFile(copy, &copied, &copiedSize) || copied != run.listHash || copiedSize != run.listSize) {
        std::fclose(copy);
        Warn("list left", std::string("romlist: '") + ListFileName + "' is left as it is: its copy '" + StateWhere +
                              "/" + saved + "' is not what the run saved\n");
        return "Roms.lst left as it is";
    }
    try {
        ReplaceListFile(0, [&](std::FILE* file) {
            std::rewind(copy);
            std::uint64_t again, againSize;
            bool copiedWhole = HashFile(copy, &again, &againSize, file);
            if (copiedWhole && again == copied) return true;
            // A copy that could not be read, or that changed since it was
            // checked, is no list to put back; a failed write keeps its
            // reason.
            if (std::ferror(copy) || copiedWhole) errno = EIO;
            return false;
        });
    } catch (...) {
        std::fclose(copy);
        throw;
    }
    std::fclose(copy);
    return "Roms.lst restored";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> EarlierShortenedRoms() {
    std::vector<std::pair<std::string, std::string>> roms;
    std::string problem, path, identity;
    if (os::OpenStateFolder(false, &StateWhere, &problem) != os::StateFolder::Opened ||
        !os::FolderIdentity(&path, &identity))
        return roms;
    std::vector<std::string> names;
    if (!RunsOf(FolderKeyOf(identity, path), &names, &problem)) return roms;
    for (const std::string& name : names) {
        JournalledRun run;
        std::vector<std::pair<std::string, std::string>> standing;
        std::vector<std::uint64_t> numbers;
        RunRead read = ReadRun(
            name, &run,
            [&](const JournalledRename& rename) {
                // Known by the size alone, on a file system whose entries
                // are known by their contents: a companion is renamed only
                // beside its ROM's short name, and every run would read
                // every shortened ROM again.
                std::string print;
                if (rename.rom == NoRomIndex && IsRom(rename.oldName.c_str()) &&
                    os::EntryFingerprint(rename.newName.c_str(), run.sort, &print, false) &&
                    rename.print.compare(0, print.size(), print) == 0 &&
                    (rename.print.size() == print.size() || rename.print[print.size()] == '.') &&
                    os::GetFileAttributesA(rename.oldName.c_str()) == os::NoAttributes) {
                    standing.emplace_back(rename.oldName, rename.newName);
                    numbers.push_back(rename.index);
                }
            },
            &problem);
        if (read != RunRead::Whole || !IsRunOf(run, identity, path)) continue;
        for (std::size_t at = 0; at < standing.size(); ++at) {
            Outcome outcome = run.outcomes[static_cast<std::size_t>(numbers[at])];
            if (outcome == Outcome::Done || outcome == Outcome::None) roms.push_back(std::move(standing[at]));
        }
    }
    return roms;
}

int UndoLastRun() {
    NamesGivenBack = CompanionsFollowed = 0;
    NamesLeft.clear();
    FirstLeft.clear();
    ShortNamesStay = false;
    RomsBack.clear();
    // Taking the folder over from a run that was killed removes the empty
    // claims it left (see os::LockFolder).
    LockFolderOrFail(!DryRun);
    // What a killed run left is no one's work: the new list it was writing.
    if (!DryRun) os::RemoveLeftoverListFile(ListFileName);
    std::string folder, identity, problem;
    if (!os::FolderIdentity(&folder, &identity)) {
        std::string message = std::string("romlist: cannot work in '.': ") + os::LastErrorText() + "\n";
        FailRun(message.c_str());
    }
    os::StateFolder state = os::OpenStateFolder(false, &StateWhere, &problem);
    if (state == os::StateFolder::Missing) NothingToUndo(folder, NotRenamedHere);
    if (state != os::StateFolder::Opened)
        FailRun(("romlist: cannot undo: the state folder '" + StateWhere + "' is refused: " + problem + "\n").c_str());
    // Only this folder's runs are read, newest first, up to the first of
    // which something stands; a damaged one on the way refuses the undo,
    // as what it did cannot be known.
    std::vector<std::string> names;
    if (!RunsOf(FolderKeyOf(identity, folder), &names, &problem)) RefuseJournal(problem);
    JournalledRun run;
    Standing standing;
    bool found = false, any = false;
    for (const std::string& name : names) {
        standing = Standing();
        RunRead read = ReadRun(
            name, &run, [&](const JournalledRename& rename) { Place(run, rename, &standing); }, &problem);
        if (read == RunRead::Refused) RefuseJournal("'" + name + "': " + problem);
        if (read == RunRead::Unfinished || !IsRunOf(run, identity, folder)) continue;
        any = true;
        FollowRoms(&standing);
        if ((found = Stands(run, standing))) break;
    }
    if (!found) {
        // Older runs dropped with names left are told as such.
        std::size_t dropped = DroppedRunsOf(FolderKeyOf(identity, folder));
        if (dropped > 0)
            NothingToUndo(folder, ("the names of " + Counted(dropped, "older run", "older runs") +
                                   " can no longer be given back")
                                      .c_str());
        NothingToUndo(folder, any ? AllBack : NotRenamedHere);
    }
    // The names of the renames made whose entries are not recognised, to
    // tell: read again, only when there are any.
    std::vector<JournalledRename> lost;
    auto isLost = [&](std::size_t at) {
        return run.outcomes[at] == Outcome::Done &&
               (standing.where[at] == Where::Gone || standing.where[at] == Where::Other);
    };
    for (std::size_t at = 0; at < run.outcomes.size() && lost.empty(); ++at) {
        if (!isLost(at)) continue;
        JournalledRun again;
        if (ReadRun(
                run.name, &again,
                [&](const JournalledRename& rename) {
                    if (isLost(static_cast<std::size_t>(rename.index))) lost.push_back(rename);
                },
                &problem) != RunRead::Whole)
            RefuseJournal("'" + run.name + "': " + problem);
    }
    if (!DryRun && !ReopenRun(run, &problem)) RefuseJournal("'" + run.name + "': " + problem);
    // Newest first, as the names were taken in order; the records of a
    // block of them are written before the next block.
    std::size_t acted = standing.acted.size(), unknown = lost.size();
    for (std::size_t at = run.outcomes.size(); at-- > 0;) {
        Outcome outcome = run.outcomes[at];
        Where where = standing.where[at];
        if (outcome != Outcome::Refused && outcome != Outcome::Failed && (where == Where::Here || where == Where::Back))
            GiveBack(standing.acted[acted - 1], where, outcome, run.sort);
        else if (isLost(at) && unknown > 0)
            Unrecognised(lost[--unknown], where);
        if (where == Where::Here || where == Where::Back) --acted;
        if (at % 1024 == 0) WriteBack();
    }
    std::sort(standing.companions.begin(), standing.companions.end());
    FollowRomsBack(standing.companions, run.sort);
    // While some short names stay, the list is written anew for the names
    // as they stand, where it is still romlist's and a name changed: its
    // hash recorded, and on the disk, before it takes the run's place, so
    // that the next undo, which gives back the rest, knows it for romlist's
    // and puts back the old list.
    bool recorded = true;
    std::string list = ShortNamesStay ? "Roms.lst left as it is" : UndoListFile(run);
    std::uint64_t listHash, listSize;
    bool listExists;
    if (ShortNamesStay && !DryRun && NamesGivenBack + CompanionsFollowed > 0 &&
        HashOfList(&listHash, &listSize, &listExists) && Wrote(run, listHash)) {
        CheckLockBeforeChange(NamesGivenBack, [] { CloseRun(); });
        WriteListAsItStands([&](std::uint64_t hash) {
            JournalWrittenList(hash);
            return (recorded = CloseRun());
        });
    }
    // A dry undo counts what the undo would give back, so that a file
    // manager's Undo can say it before it asks; the names it could not give
    // back are told after (alone, when it could give back none).
    if (DryRun && (NamesGivenBack > 0 || NamesLeft.empty()))
        std::printf("romlist: the undo would give back %s in '%s'\n",
                    Counted(static_cast<std::size_t>(NamesGivenBack), "name", "names").c_str(), folder.c_str());
    if (DryRun && NamesLeft.empty()) return 0;
    // The records of what was given back are for the next undo, which
    // tells from the entries themselves all the same.
    bool written = DryRun || (CloseRun() && recorded);
    std::string reason = written ? "" : os::LastErrorText();
    if (!NamesLeft.empty()) {
        // The run stays: the next undo takes up what is left.
        std::string text;
        for (const std::string& line : NamesLeft) text += line;
        std::size_t left = NamesLeft.size();
        // Only a short name that still holds its entry can be given back
        // by another undo, once what stood in its way is put right.
        // A dry run foresees them as the undo would meet them.
        text += std::string("romlist: the undo ") + (DryRun ? "would not be" : "is not") +
                " complete: " + Counted(left, "name", "names") + " could not be given back (" + FirstLeft + ")" +
                (!written                    ? ", and the journal could not record it: " + reason
                 : ShortNamesStay && !DryRun ? "; romlist --undo tries them again"
                                             : "") +
                "\n";
        FailRun(text.c_str());
    }
    // The run's file stays, of which nothing stands now: a copy of the card
    // undone leaves the original's run to it, and the next undo takes the
    // run before.
    os::UnlockFolder();  // before any box, so that no run waits behind one
    ShowWarnings();      // what the undo left as it was, before what it did
    std::string summary = "romlist: undone in '" + folder +
                          "': " + Counted(static_cast<std::size_t>(NamesGivenBack), "name", "names") + " given back, " +
                          (CompanionsFollowed == 0 ? ""
                           : CompanionsFollowed == 1
                               ? "1 companion made since followed its ROM, "
                               : std::to_string(CompanionsFollowed) + " companions made since followed their ROMs, ") +
                          list + "\n";
    if (os::BoxesAreDialogs())
        os::MessageBoxA(nullptr, summary.c_str() + std::strlen("romlist: "), "romlist", os::BoxInformation | os::BoxOk);
    else
        std::fputs(summary.c_str(), stdout);
    return 0;
}
