// SPDX-License-Identifier: Apache-2.0
// The journal of renames: its format, its writer and its reader. A run that
// renames anything first writes all it means to do to a journal file of its
// own, outside the ROM folder, and forces it to the disk (as SQLite syncs
// its journal before touching the database); --undo (undo.cpp) reads it
// back to reverse the renames.
//
// The journal is romlist's state folder (os::OpenStateFolder): one file a
// run, N-K.journal, N counting up in the order the runs began and K naming
// the run's folder (a hash of its identity, or of its path where it has
// none), and beside it N-K.list, the Roms.lst the run replaced. A run's
// file is text, one record a line, fields separated by tabs, each escaped
// so that it holds no tab, line end or NUL:
//   romlist journal 3         the version, the first line
//   run IDENTITY SORT PATH COUNT
//                             the folder (os::FolderIdentity; "-" for
//                             none), how its entries are fingerprinted
//                             (stable or contents), and how many renames
//                             it records: every I is below COUNT
//   list none | unknown | saved HASH SIZE
//                             what Roms.lst held before the run; saved: in
//                             N-K.list, whose hash and size are these
//   rename I ROM PRINT OLD NEW
//                             the Ith rename, to be made, numbered from 0
//                             in the file: OLD, the entry of fingerprint
//                             PRINT, becomes NEW; ROM is "-" for a ROM,
//                             "e" for a companion of a ROM an earlier run
//                             shortened, else the number of its ROM's
//                             rename, an earlier one
//   done I | refused I | failed I
//                             how rename I went (refused: NEW was taken)
//   wrote HASH                what the run put in Roms.lst; an undo that
//                             gave back only some names and wrote the list
//                             anew for them adds its own, before the list
//                             takes the old one's place: any of them is
//                             romlist's, for the undo that puts back the
//                             list the run replaced
//   back I                    an undo gave rename I its old name back
// A run dropped by the keeping rule (FinishJournal) while something of it
// stood leaves an empty N-K.dropped in its place.
// The version, run, list and rename records go first, forced to the disk
// before the first rename; the outcomes follow, forced to the disk once
// more just before the new list takes the old one's place. A rename with no
// outcome (its run was killed) may or may not have been made: its entry's
// fingerprint tells. A last line without its line end was cut short by a
// crash and is no record; any other line that is none refuses its run whole.
#include "journal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "romlist.h"
#include "support/platform.h"

bool Undo = false;
std::vector<PlannedRename> RenamePlan;
std::string StateWhere;

namespace {

const char* const VersionLine = "romlist journal 3";
const char* const RunSuffix = ".journal";
const char* const ListSuffix = ".list";
const char* const DroppedSuffix = ".dropped";
constexpr std::size_t RunNumberDigits = 20, FolderKeyDigits = 16;
// Records are written a block at a time, and read likewise.
constexpr std::size_t BlockSize = 1 << 16;
// No record is longer: a name is at most os::NameCapacity bytes, escaped
// at most four bytes a byte.
constexpr std::size_t LongestLine = 4 * 4 * os::NameCapacity;

// ---- Fields and lines -------------------------------------------------------

std::string Escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Unescaped(const std::string& field, std::string* text) {
    text->clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            *text += field[i];
        } else if (i + 1 < field.size() && field[i + 1] == '\\') {
            *text += '\\';
            ++i;
        } else if (i + 3 < field.size() && field[i + 1] == 'x' && HexValue(field[i + 2]) >= 0 &&
                   HexValue(field[i + 3]) >= 0) {
            *text += static_cast<char>(HexValue(field[i + 2]) * 16 + HexValue(field[i + 3]));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// A journal may have been damaged: a field that is no number, or one above
// most, is no record.
bool NumberOf(const std::string& field, std::uint64_t* number, std::uint64_t most = UINT64_MAX) {
    if (field.empty() || field.size() > 20 ||
        !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::uint64_t value = 0;
    for (char c : field) {
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *number = value;
    return value <= most;
}

std::vector<std::string> FieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

std::string LineOf(std::initializer_list<std::string> fields) {
    std::string line;
    for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
    return line + '\n';
}

// The next whole line of file, read a block at a time, without its end;
// false at the end of the file (torn set when it ended in a line without
// its end), at a line longer than any record (tooLong), or on a read error.
struct LineReader {
    std::FILE* file = nullptr;
    std::vector<char> block = std::vector<char>(BlockSize);
    std::size_t at = 0, filled = 0;
    long long offset = 0;     // of the next line
    long long lineStart = 0;  // of the line just read
    bool torn = false, tooLong = false, failed = false;
};

bool ReadLine(LineReader* reader, std::string* line) {
    line->clear();
    reader->lineStart = reader->offset;
    for (;;) {
        if (reader->at == reader->filled) {
            reader->filled = std::fread(reader->block.data(), 1, reader->block.size(), reader->file);
            reader->at = 0;
            if (reader->filled == 0) {
                reader->failed = std::ferror(reader->file) != 0;
                reader->torn = !line->empty();
                return false;
            }
        }
        const char* start = reader->block.data() + reader->at;
        std::size_t left = reader->filled - reader->at;
        const char* end = static_cast<const char*>(std::memchr(start, '\n', left));
        std::size_t take = end ? static_cast<std::size_t>(end - start) : left;
        line->append(start, take);
        reader->at += take + (end ? 1 : 0);
        reader->offset += static_cast<long long>(take + (end ? 1 : 0));
        if (line->size() > LongestLine) {
            reader->tooLong = true;
            return false;
        }
        if (end) return true;
    }
}

std::string RunNameOf(unsigned long long number, const std::string& key, const char* suffix) {
    char text[64];
    std::snprintf(text, sizeof text, "%020llu-", number);
    return text + key + suffix;
}

// The parts of a run file's name, N and K; false for any other name.
bool RunNameOf(const std::string& name, std::uint64_t* number, std::string* key) {
    std::size_t suffix = std::strlen(RunSuffix);
    if (name.size() != RunNumberDigits + 1 + FolderKeyDigits + suffix ||
        name.compare(name.size() - suffix, suffix, RunSuffix) != 0 || name[RunNumberDigits] != '-' ||
        !NumberOf(name.substr(0, RunNumberDigits), number))
        return false;
    *key = name.substr(RunNumberDigits + 1, FolderKeyDigits);
    return std::all_of(key->begin(), key->end(), [](char c) { return HexValue(c) >= 0; });
}

const char* SortName(os::Fingerprints sort) {
    return sort == os::Fingerprints::Stable ? "stable" : "contents";
}

// ---- The file being written ---------------------------------------------------

std::FILE* Journal = nullptr;
unsigned long long RunNumber = 0;
bool ListSaved = false;              // N-K.list was made
std::string Pending;                 // records not yet handed to the system
long long Committed = 0;             // bytes of the file known to be written
bool Failed = false;                 // a record was lost: the run ends with status 1
bool Broken = false;                 // no record more can be written
bool AnyDone = false;                // a rename was made
std::vector<std::uint64_t> Numbers;  // of RenamePlan's renames in the file
std::string FolderKey;               // K of the run's folder
os::Fingerprints Sort = os::Fingerprints::Stable;

// No name is changed unrecorded: a run that cannot begin its journal
// renames nothing, lists the names as they stand and ends with status 1.
void CannotJournal(const std::string& where, const std::string& reason) {
    Failed = true;
    Warn("journal lost", "romlist: cannot keep a journal in '" + where + "': " + reason +
                             "; no name was changed, as none is changed unrecorded\n");
}

// Hands the pending records to the system. On failure, cuts the file back
// to its last whole record, so that no later record stands on a torn one.
// The stream has no buffer of its own (see Unbuffered), so that a block that
// failed leaves nothing behind to be written later, past the cut.
bool WritePending() {
    if (Pending.empty()) return true;
    bool written =
        std::fwrite(Pending.data(), 1, Pending.size(), Journal) == Pending.size() && std::fflush(Journal) == 0;
    if (written) {
        Committed += static_cast<long long>(Pending.size());
        Pending.clear();
        return true;
    }
    int error = errno;
    os::TruncateFile(Journal, Committed);
    errno = error;
    Pending.clear();
    return false;
}

std::FILE* Unbuffered(std::FILE* file) {
    if (file) std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

void ForgetRunFiles() {
    os::RemoveStateEntry(RunNameOf(RunNumber, FolderKey, RunSuffix).c_str());
    if (ListSaved) os::RemoveStateEntry(RunNameOf(RunNumber, FolderKey, ListSuffix).c_str());
}

void CloseJournal() {
    if (Journal) std::fclose(Journal);
    Journal = nullptr;
}

// The journal lost a record: no rename more is made, and the run ends with
// status 1 once its list is written.
void LoseJournal(const std::string& reason, std::size_t keptNames) {
    Failed = true;
    std::string text = "romlist: cannot write the journal in '" + StateWhere + "': " + reason;
    if (keptNames)
        text +=
            "; " + Counted(keptNames, "long name", "long names") + " kept, as no name is changed without its record";
    Warn("journal lost", text + "\n");
}

// The number for a new run: after every run of the state folder, and the
// time in nanoseconds when that is later, so that the numbers' order is
// the runs' order.
unsigned long long NextRunNumber() {
    unsigned long long next = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::vector<std::string> names;
    os::ListStateFolder(&names);
    std::uint64_t number;
    std::string key;
    for (const std::string& name : names)
        if (RunNameOf(name, &number, &key) && number >= next && number < UINT64_MAX) next = number + 1;
    return next;
}

// Copies Roms.lst to N-K.list and returns its list record.
std::string SaveList() {
    bool notRegular = false;
    std::FILE* list = os::OpenRegularFile(ListFileName, &notRegular);
    if (!list)
        return LineOf(
            {"list", notRegular || os::GetFileAttributesA(ListFileName) != os::NoAttributes ? "unknown" : "none"});
    std::string problem;
    std::FILE* copy =
        os::OpenStateEntry(RunNameOf(RunNumber, FolderKey, ListSuffix).c_str(), os::StateOpen::Create, &problem);
    ListSaved = copy != nullptr;
    std::uint64_t hash, size;
    bool saved = copy && HashFile(list, &hash, &size, copy) && os::SyncFile(copy);
    std::fclose(list);
    if (copy) std::fclose(copy);
    if (!saved) return LineOf({"list", "unknown"});
    return LineOf({"list", "saved", std::to_string(hash), std::to_string(size)});
}

// Marks kept, with a warning, each entry that could not be fingerprinted,
// and so not known again by an undo. A companion follows its ROM.
void FingerprintPlan() {
    for (PlannedRename& rename : RenamePlan) {
        if (rename.rom >= 0 && RenamePlan[static_cast<std::size_t>(rename.rom)].kept) {
            rename.kept = true;
        } else if (!os::EntryFingerprint(rename.oldName.c_str(), Sort, &rename.print)) {
            rename.kept = true;
            std::string reason = os::LastErrorText();
            // Gone since the walk: there is nothing to rename, nor to say.
            if (os::GetFileAttributesA(rename.oldName.c_str()) == os::NoAttributes) continue;
            Warn("names kept for the journal", "romlist: '" + Shown(rename.oldName) + "' keeps its name: it could " +
                                                   "not be known again after the rename: " + reason + "\n");
        }
    }
}

}  // namespace

bool HashFile(std::FILE* file, std::uint64_t* hash, std::uint64_t* size, std::FILE* copy) {
    *hash = os::HashStart;
    *size = 0;
    std::vector<char> block(BlockSize);
    for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file)) > 0;) {
        *hash = os::HashOfBytes(block.data(), got, *hash);
        *size += got;
        if (copy && std::fwrite(block.data(), 1, got, copy) != got) return false;
    }
    return !std::ferror(file);
}

std::string FolderKeyOf(const std::string& identity, const std::string& path) {
    const std::string& key = identity.empty() ? path : identity;
    char text[FolderKeyDigits + 1];
    std::snprintf(text, sizeof text, "%016" PRIx64, os::HashOfBytes(key.data(), key.size()));
    return text;
}

std::string ListNameOf(const std::string& runName) {
    return runName.substr(0, RunNumberDigits + 1 + FolderKeyDigits) + ListSuffix;
}

std::size_t StartJournal() {
    // Each folder of a run of several has a journal file of its own; only
    // the status stays for the whole run.
    CloseJournal();
    Broken = AnyDone = ListSaved = false;
    Pending.clear();
    Committed = 0;
    if (RenamePlan.empty() || DryRun) return RenamePlan.size();
    std::string problem, path, identity;
    if (os::OpenStateFolder(true, &StateWhere, &problem) != os::StateFolder::Opened) {
        CannotJournal(StateWhere, problem);
        return 0;
    }
    if (!os::FolderIdentity(&path, &identity)) {
        CannotJournal(StateWhere, std::string("the folder has no path: ") + os::LastErrorText());
        return 0;
    }
    FolderKey = FolderKeyOf(identity, path);
    Sort = os::FolderFingerprints();
    FingerprintPlan();
    RunNumber = NextRunNumber();
    for (int tries = 0; !Journal && tries < 100; ++tries, ++RunNumber)
        Journal = Unbuffered(
            os::OpenStateEntry(RunNameOf(RunNumber, FolderKey, RunSuffix).c_str(), os::StateOpen::Create, &problem));
    if (!Journal) {
        CannotJournal(StateWhere, problem);
        return 0;
    }
    --RunNumber;
    // The renames kept out of the run have no record: the others are
    // numbered in turn.
    Numbers.assign(RenamePlan.size(), 0);
    std::uint64_t recorded = 0;
    for (std::size_t index = 0; index < RenamePlan.size(); ++index)
        if (!RenamePlan[index].kept) Numbers[index] = recorded++;
    Pending += LineOf({VersionLine});
    Pending += LineOf(
        {"run", identity.empty() ? "-" : Escaped(identity), SortName(Sort), Escaped(path), std::to_string(recorded)});
    Pending += SaveList();
    // The head first, on its own: without it the journal was never begun;
    // with it, a rename is made only once its record is written.
    if (!WritePending()) {
        CannotJournal(StateWhere, os::LastErrorText());
        CloseJournal();
        ForgetRunFiles();
        return 0;
    }
    std::size_t allowed = 0, planned = 0;
    bool written = true;
    for (std::size_t index = 0; index <= RenamePlan.size(); ++index) {
        if (index == RenamePlan.size() || Pending.size() >= BlockSize) {
            written = WritePending();
            if (!written) break;
            allowed = planned;
        }
        if (index == RenamePlan.size()) break;
        const PlannedRename& rename = RenamePlan[index];
        std::string rom = rename.rom == NoRom        ? "-"
                          : rename.rom == EarlierRom ? "e"
                                                     : std::to_string(Numbers[static_cast<std::size_t>(rename.rom)]);
        if (!rename.kept)
            Pending += LineOf({"rename", std::to_string(Numbers[index]), rom, Escaped(rename.print),
                               Escaped(rename.oldName), Escaped(rename.newName)});
        planned = index + 1;
    }
    std::string reason = written ? "" : os::LastErrorText();
    // What was written, all of the plan or the blocks before a write failed,
    // is forced to the disk before the renames it allows; where it may not
    // be there, no rename can count on it.
    if (allowed > 0 && (!os::SyncFile(Journal) || !os::SyncStateFolder())) {
        if (reason.empty()) reason = os::LastErrorText();
        allowed = 0;
    }
    if (!reason.empty()) {
        std::size_t kept = 0;
        for (std::size_t index = allowed; index < RenamePlan.size(); ++index) kept += !RenamePlan[index].kept;
        LoseJournal(reason, kept);
    }
    return allowed;
}

bool JournalOutcome(std::size_t index, RenameOutcome outcome) {
    if (outcome == RenameOutcome::Done) AnyDone = true;
    if (!Journal) return true;
    if (Broken) return false;
    const char* kind = outcome == RenameOutcome::Done      ? "done"
                       : outcome == RenameOutcome::Refused ? "refused"
                                                           : "failed";
    Pending += LineOf({kind, std::to_string(Numbers[index])});
    if (Pending.size() < BlockSize || WritePending()) return true;
    std::size_t kept = 0;
    for (std::size_t later = index + 1; later < RenamePlan.size(); ++later) kept += !RenamePlan[later].kept;
    Broken = true;
    LoseJournal(os::LastErrorText(), kept);
    return false;
}

void EndRenames() {
    if (!Journal) return;
    if (!AnyDone) {
        CloseJournal();
        ForgetRunFiles();
        return;
    }
    if (!Broken && !WritePending()) {
        Broken = true;
        LoseJournal(os::LastErrorText(), 0);
    }
}

os::Fingerprints JournalFingerprints() {
    return Sort;
}

bool Journaling() {
    return Journal != nullptr && !Broken;
}

bool JournalFailed() {
    return Failed;
}

void JournalWrittenList(std::uint64_t hash) {
    if (Journaling()) Pending += LineOf({"wrote", std::to_string(hash)});
}

void FinishJournal() {
    if (!Journal) return;
    if (!Broken && (!WritePending() || !os::SyncFile(Journal))) LoseJournal(os::LastErrorText(), 0);
    CloseJournal();
    // The newest RunsKept runs of this folder stay, and older ones while
    // something of them stands, up to RunsBound runs in all; one dropped
    // with something standing leaves its mark, N-K.dropped, so that the
    // undo that finds nothing never says all was given back.
    std::vector<std::string> runs;
    std::string problem;
    if (!RunsOf(FolderKey, &runs, &problem)) return;  // an undo will tell
    std::size_t kept = RunsKept;
    for (std::size_t index = RunsKept; index < runs.size(); ++index) {
        bool stands = RunStands(runs[index]);
        if (stands && kept < RunsBound) {
            ++kept;
            continue;
        }
        if (stands) {
            std::string name = runs[index].substr(0, RunNumberDigits + 1 + FolderKeyDigits) + DroppedSuffix;
            if (std::FILE* mark = os::OpenStateEntry(name.c_str(), os::StateOpen::Create, &problem))
                std::fclose(mark);
        }
        os::RemoveStateEntry(runs[index].c_str());
        os::RemoveStateEntry(ListNameOf(runs[index]).c_str());
    }
}

// ---- Reading a run back -------------------------------------------------------

bool RunsOf(const std::string& key, std::vector<std::string>* names, std::string* problem) {
    std::vector<std::string> all;
    if (!os::ListStateFolder(&all)) {
        *problem = os::LastErrorText();
        return false;
    }
    std::uint64_t number;
    std::string runKey;
    for (const std::string& name : all)
        if (RunNameOf(name, &number, &runKey) && runKey == key) names->push_back(name);
    // The numbers have as many digits each: their names sort as they do.
    std::sort(names->begin(), names->end(), std::greater<>());
    return true;
}

std::size_t DroppedRunsOf(const std::string& key) {
    std::vector<std::string> all;
    if (!os::ListStateFolder(&all)) return 0;
    std::string tail = "-" + key + DroppedSuffix;
    std::size_t count = 0;
    for (const std::string& name : all)
        count += name.size() == RunNumberDigits + tail.size() && name.compare(RunNumberDigits, tail.size(), tail) == 0;
    return count;
}

bool IsRunOf(const JournalledRun& run, const std::string& identity, const std::string& path) {
    return identity.empty() ? run.identity.empty() && run.path == path : run.identity == identity;
}

namespace {

// Takes one record of a run after its head into run, handing a rename to
// each; false for a line that is no record, or names what the run does not
// hold.
bool TakeRecord(const std::string& line, std::uint64_t count, JournalledRun* run,
                const std::function<void(const JournalledRename&)>& each) {
    std::vector<std::string> f = FieldsOf(line);
    std::uint64_t x, y, renames = run->outcomes.size();
    if (f[0] == "rename" && f.size() == 6) {
        JournalledRename rename;
        if (!NumberOf(f[1], &rename.index, count - 1) || rename.index != renames || !Unescaped(f[3], &rename.print) ||
            !Unescaped(f[4], &rename.oldName) || !Unescaped(f[5], &rename.newName) ||
            !os::IsEntryName(rename.oldName) || !os::IsEntryName(rename.newName))
            return false;
        if (f[2] == "e")
            rename.rom = EarlierRomIndex;
        else if (f[2] != "-" && (!NumberOf(f[2], &rename.rom) || rename.rom >= renames))
            return false;
        run->outcomes.push_back(Outcome::None);
        each(rename);
        return true;
    }
    if (f.size() == 2 && (f[0] == "done" || f[0] == "refused" || f[0] == "failed" || f[0] == "back")) {
        if (!NumberOf(f[1], &x) || x >= renames) return false;
        Outcome& outcome = run->outcomes[static_cast<std::size_t>(x)];
        if (f[0] == "back")
            outcome = Outcome::Back;
        else if (outcome != Outcome::Back)
            outcome = f[0] == "done" ? Outcome::Done : f[0] == "refused" ? Outcome::Refused : Outcome::Failed;
        return true;
    }
    if (f[0] == "list" && f.size() == 2 && (f[1] == "none" || f[1] == "unknown")) {
        run->listKnown = f[1] == "none";
        return true;
    }
    if (f[0] == "list" && f.size() == 4 && f[1] == "saved" && NumberOf(f[2], &x) && NumberOf(f[3], &y)) {
        run->listKnown = run->listExisted = true;
        run->listHash = x;
        run->listSize = y;
        return true;
    }
    if (f[0] == "wrote" && f.size() == 2 && NumberOf(f[1], &x)) {
        run->wrote.push_back(x);
        return true;
    }
    return false;
}

}  // namespace

RunRead ReadRun(const std::string& name, JournalledRun* run, const std::function<void(const JournalledRename&)>& each,
                std::string* problem) {
    *run = JournalledRun();
    run->name = name;
    std::FILE* file = os::OpenStateEntry(name.c_str(), os::StateOpen::Read, problem);
    if (!file) return RunRead::Refused;
    LineReader reader;
    reader.file = file;
    std::string version, head, line;
    bool begun = ReadLine(&reader, &version) && ReadLine(&reader, &head);
    std::vector<std::string> f = FieldsOf(head);
    std::uint64_t count = 0;
    int number = 2;
    bool good = begun && version == VersionLine && f.size() == 5 && f[0] == "run" &&
                (f[2] == "stable" || f[2] == "contents") && Unescaped(f[1], &run->identity) &&
                Unescaped(f[3], &run->path) && NumberOf(f[4], &count) && count > 0;
    if (good) {
        if (run->identity == "-") run->identity.clear();
        run->sort = f[2] == "stable" ? os::Fingerprints::Stable : os::Fingerprints::Contents;
    }
    while (good && ReadLine(&reader, &line)) {
        ++number;
        good = TakeRecord(line, count, run, each);
    }
    run->whole = reader.torn ? reader.lineStart : reader.offset;
    std::fclose(file);
    if (reader.failed) {
        *problem = std::string("cannot read it: ") + os::LastErrorText();
        return RunRead::Refused;
    }
    // A version line cut short is this version's, or no journal at all.
    if (version != VersionLine && !(!begun && head.empty() && std::string(VersionLine).rfind(version, 0) == 0)) {
        *problem =
            "it is no journal of this version of romlist, whose first line is '" + std::string(VersionLine) + "'";
        return RunRead::Refused;
    }
    if (!begun) return RunRead::Unfinished;
    if (!good || reader.tooLong) {
        *problem = number == 2 ? "its second line is no run record"
                               : "its line " + std::to_string(number + (good ? 1 : 0)) + " is no record";
        return RunRead::Refused;
    }
    return RunRead::Whole;
}

bool ReopenRun(const JournalledRun& run, std::string* problem) {
    Pending.clear();
    Journal = Unbuffered(os::OpenStateEntry(run.name.c_str(), os::StateOpen::Append, problem));
    if (!Journal) return false;
    Committed = run.whole;
    if (os::TruncateFile(Journal, Committed)) return true;
    *problem = os::LastErrorText();
    CloseJournal();
    return false;
}

void RecordBack(std::uint64_t index) {
    if (Journal) Pending += LineOf({"back", std::to_string(index)});
}

bool WriteBack() {
    return !Journal || WritePending();
}

bool CloseRun() {
    bool written = !Journal || (WritePending() && os::SyncFile(Journal));
    CloseJournal();
    return written;
}
