// SPDX-License-Identifier: Apache-2.0
// The journal of renames and its undo. A run that renames anything first
// writes all it means to do to a journal file of its own, outside the ROM
// folder, and forces it to the disk (as SQLite syncs its journal before
// touching the database); --undo finds the last such run of its folder and
// reverses the renames it made.
//
// The journal is romlist's state folder (os::OpenStateFolder): one file a
// run, N-K.journal, N counting up in the order the runs began and K naming
// the run's folder (a hash of its identity, or of its path where it has
// none), and beside it N-K.list, the Roms.lst the run replaced. A run's file is text, one record a
// line, fields separated by tabs, each escaped so that it holds no tab, line
// end or NUL:
//   romlist journal 2         the version, the first line
//   run IDENTITY SORT PATH    the folder (os::FolderIdentity; "-" for
//                             none) and how its entries are fingerprinted
//   list none | unknown | saved HASH SIZE
//                             what Roms.lst held before the run; saved: in
//                             N-K.list, whose hash and size are these
//   rename I PRINT OLD NEW    the Ith rename, to be made: OLD, the entry of
//                             fingerprint PRINT, becomes NEW
//   done I | refused I | failed I
//                             how rename I went (refused: NEW was taken)
//   wrote HASH                what the run put in Roms.lst
//   back I                    an undo gave rename I its old name back
// The version, run, list and rename records go first, forced to the disk
// before the first rename; the outcomes follow, forced to the disk once
// more just before the new list takes the old one's place. A rename with no
// outcome (its run was killed) may or may not have been made: its entry's
// fingerprint tells. A last line without its line end was cut short by a
// crash and is no record; any other line that is none refuses its run whole.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "romlist.h"
#include "support/platform.h"
#include "support/scan.h"

bool Undo = false;

namespace {

const char* const VersionLine = "romlist journal 2";
const char* const RunSuffix = ".journal";
const char* const ListSuffix = ".list";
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

// A journal may have been damaged: a field that is no number is no record.
bool NumberOf(const std::string& field, unsigned long long* number) {
    if (field.empty() || field.size() > 20 || !std::all_of(field.begin(), field.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return false;
    errno = 0;
    *number = std::strtoull(field.c_str(), nullptr, 10);
    return errno == 0;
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

// Reads a file line by line a block at a time, whatever bytes it holds, and
// knows where each line began.
struct LineReader {
    std::FILE* file = nullptr;
    std::vector<char> block = std::vector<char>(BlockSize);
    std::size_t at = 0, filled = 0;
    long long offset = 0;     // of the next line
    long long lineStart = 0;  // of the line just read
    bool torn = false;        // the file ended in a line without its end
    bool tooLong = false;     // a line longer than any record
    bool failed = false;      // a read error
};

void StartReading(LineReader* reader, std::FILE* file, long long offset = 0) {
    reader->file = file;
    reader->at = reader->filled = 0;
    reader->offset = offset;
    reader->torn = reader->tooLong = reader->failed = false;
}

// The next whole line, without its end; false at the end of the file, or
// at a line that is too long, or on a read error.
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

// A run's file, by its name's parts.
struct RunName {
    std::string name;  // N-K.journal
    unsigned long long number;
    std::string key;   // K
};

// K of a folder: its identity, or where it has none its path, hashed.
std::string FolderKeyOf(const std::string& identity, const std::string& path) {
    const std::string& key = identity.empty() ? path : identity;
    char text[FolderKeyDigits + 1];
    std::snprintf(text, sizeof text, "%016" PRIx64, HashOfBytes(key.data(), key.size()));
    return text;
}

std::string RunNameOf(unsigned long long number, const std::string& key, const char* suffix) {
    char text[64];
    std::snprintf(text, sizeof text, "%020llu-", number);
    return text + key + suffix;
}

// The list file beside the run file name.
std::string ListNameOf(const std::string& name) {
    return name.substr(0, RunNumberDigits + 1 + FolderKeyDigits) + ListSuffix;
}

bool HasSuffix(const std::string& name, const char* suffix) {
    std::size_t length = std::strlen(suffix);
    return name.size() > length && name.compare(name.size() - length, length, suffix) == 0;
}

// The parts of a run file's name; false for any other name.
bool RunNameOf(const std::string& name, RunName* run) {
    std::size_t suffix = std::strlen(RunSuffix);
    if (name.size() != RunNumberDigits + 1 + FolderKeyDigits + suffix || !HasSuffix(name, RunSuffix) ||
        name[RunNumberDigits] != '-' || !NumberOf(name.substr(0, RunNumberDigits), &run->number))
        return false;
    run->name = name;
    run->key = name.substr(RunNumberDigits + 1, FolderKeyDigits);
    return std::all_of(run->key.begin(), run->key.end(), [](char c) { return HexValue(c) >= 0; });
}

// A name as a line of output shows it: a control byte in it as an escape.
std::string Shown(const std::string& name) {
    return EscapedNameOf(name.c_str());
}

const char* SortName(os::Fingerprints sort) {
    return sort == os::Fingerprints::Stable ? "stable" : "size-time";
}

// ---- The run's journal --------------------------------------------------------

std::FILE* Journal = nullptr;
std::string StateWhere;           // the state folder's path, for messages
unsigned long long RunNumber = 0;
bool ListSaved = false;           // N.list was made
std::string Pending;              // records not yet handed to the system
long long Committed = 0;          // bytes of the file known to be written
bool Failed = false;              // a record was lost: the run ends with status 1
bool Broken = false;              // no record more can be written
bool AnyDone = false;             // a rename was made
std::string FolderKey;            // K of the run's folder
os::Fingerprints Sort = os::Fingerprints::Stable;

void CannotJournal(const std::string& where, const std::string& reason) {
    Warn("no journal", "romlist: cannot keep a journal in '" + where + "': " + reason +
                           "; this run cannot be undone\n");
}

// Hands the pending records to the system. On failure, cuts the file back
// to its last whole record, so that no later record stands on a torn one.
// The stream has no buffer of its own (see Unbuffered), so that a block that
// failed leaves nothing behind to be written later, past the cut.
bool WritePending() {
    if (Pending.empty()) return true;
    bool written = std::fwrite(Pending.data(), 1, Pending.size(), Journal) == Pending.size() &&
                   std::fflush(Journal) == 0;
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

void Append(const std::string& line) {
    Pending += line;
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
        text += "; " + std::to_string(keptNames) + (keptNames == 1 ? " long name" : " long names") +
                " kept, as no name is changed without its record";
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
    for (const std::string& name : names) {
        RunName run;
        if (RunNameOf(name, &run) && run.number >= next) next = run.number + 1;
    }
    return next;
}

// Copies Roms.lst to N.list and returns its list record.
std::string SaveList() {
    bool notRegular = false;
    std::FILE* list = os::OpenRegularFile(ListFileName, &notRegular);
    if (!list)
        return LineOf({"list", notRegular || os::GetFileAttributesA(ListFileName) != os::NoAttributes ? "unknown" : "none"});
    std::string problem;
    std::FILE* copy =
        os::OpenStateEntry(RunNameOf(RunNumber, FolderKey, ListSuffix).c_str(), os::StateOpen::Create, &problem);
    bool saved = copy != nullptr;
    ListSaved = saved;
    std::uint64_t hash = HashStart;
    unsigned long long size = 0;
    std::vector<char> block(BlockSize);
    for (std::size_t got; saved && (got = std::fread(block.data(), 1, block.size(), list)) > 0;) {
        hash = HashOfBytes(block.data(), got, hash);
        size += got;
        saved = std::fwrite(block.data(), 1, got, copy) == got;
    }
    saved = saved && !std::ferror(list) && os::SyncFile(copy);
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
            Warn("names kept for the journal", "romlist: '" + Shown(rename.oldName) + "' keeps its name: it could not be " +
                                                   "known again after the rename: " + reason + "\n");
        }
    }
}

}  // namespace

std::vector<PlannedRename> RenamePlan;

std::uint64_t HashOfBytes(const char* bytes, std::size_t size, std::uint64_t hash) {
    for (const char* end = bytes + size; bytes != end; ++bytes)
        hash = (hash ^ static_cast<unsigned char>(*bytes)) * 0x100000001b3;
    return hash;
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
        return RenamePlan.size();
    }
    if (!os::FolderIdentity(&path, &identity)) {
        CannotJournal(StateWhere, std::string("the folder has no path: ") + os::LastErrorText());
        return RenamePlan.size();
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
        return RenamePlan.size();
    }
    --RunNumber;
    Append(LineOf({VersionLine}));
    Append(LineOf({"run", identity.empty() ? "-" : Escaped(identity), SortName(Sort), Escaped(path)}));
    Append(SaveList());
    // The head first, on its own: without it the journal was never begun,
    // and the run goes on unjournalled; with it, a rename is made only once
    // its record is written.
    if (!WritePending()) {
        CannotJournal(StateWhere, os::LastErrorText());
        CloseJournal();
        ForgetRunFiles();
        return RenamePlan.size();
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
        if (!rename.kept)
            Append(LineOf({"rename", std::to_string(index), Escaped(rename.print), Escaped(rename.oldName),
                           Escaped(rename.newName)}));
        planned = index + 1;
    }
    std::string reason = written ? "" : os::LastErrorText();
    if (written && (!os::SyncFile(Journal) || !os::SyncStateFolder())) {
        // What was written may not be on the disk: no rename can count on it.
        reason = os::LastErrorText();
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
    const char* kind = outcome == RenameOutcome::Done ? "done" : outcome == RenameOutcome::Refused ? "refused" : "failed";
    Append(LineOf({kind, std::to_string(index)}));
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

bool Journaling() {
    return Journal != nullptr && !Broken;
}

bool JournalFailed() {
    return Failed;
}

void JournalWrittenList(std::uint64_t hash) {
    if (Journaling()) Append(LineOf({"wrote", std::to_string(hash)}));
}

namespace {

// The head of a run's journal file.
struct RunHead {
    std::string name;  // N.journal
    std::string identity, path;
    os::Fingerprints sort = os::Fingerprints::Stable;
};

// How the head of a run file reads.
enum class Head { Whole, Unfinished, Foreign };

// Reads the head of the run file name. Unfinished when the file ends
// within it: its run was killed as it began, before any rename (the head
// is written with the renames, and on the disk before the first is made).
// Foreign, with the problem, for a file that is no journal of this version.
Head ReadHead(const std::string& name, RunHead* head, std::string* problem) {
    head->name = name;
    const std::string foreign = "it is no journal of this version of romlist, whose first line is '" +
                                std::string(VersionLine) + "'";
    std::FILE* file = os::OpenStateEntry(name.c_str(), os::StateOpen::Read, problem);
    if (!file) return Head::Foreign;
    LineReader reader;
    StartReading(&reader, file);
    std::string version, run;
    bool whole = ReadLine(&reader, &version) && ReadLine(&reader, &run);
    bool failed = reader.failed;
    std::fclose(file);
    if (failed) {
        *problem = std::string("cannot read it: ") + os::LastErrorText();
        return Head::Foreign;
    }
    // A version line cut short is this version's, or no journal at all.
    bool ours = version == VersionLine || (!whole && run.empty() && std::string(VersionLine).rfind(version, 0) == 0);
    if (!ours) {
        *problem = foreign;
        return Head::Foreign;
    }
    if (!whole) return Head::Unfinished;
    std::vector<std::string> f = FieldsOf(run);
    if (f.size() != 4 || f[0] != "run" || (f[2] != "stable" && f[2] != "size-time") ||
        !Unescaped(f[1], &head->identity) || !Unescaped(f[3], &head->path)) {
        *problem = "its second line is no run record";
        return Head::Foreign;
    }
    if (head->identity == "-") head->identity.clear();
    head->sort = f[2] == "stable" ? os::Fingerprints::Stable : os::Fingerprints::SizeAndTime;
    return Head::Whole;
}

// The runs of the state folder, newest first. A journal file of another
// version refuses the lot (problem says which), as the run it holds cannot
// be known.
bool ListRuns(std::vector<RunName>* runs, std::string* problem) {
    std::vector<std::string> names;
    if (!os::ListStateFolder(&names)) {
        *problem = os::LastErrorText();
        return false;
    }
    for (const std::string& name : names) {
        if (!HasSuffix(name, RunSuffix)) continue;
        RunName run;
        if (!RunNameOf(name, &run)) {
            *problem = "'" + name + "': it is no journal of this version of romlist, whose first line is '" +
                       VersionLine + "'";
            return false;
        }
        runs->push_back(run);
    }
    std::sort(runs->begin(), runs->end(), [](const RunName& a, const RunName& b) {
        return a.number != b.number ? a.number > b.number : a.name > b.name;
    });
    return true;
}

// What an undo knows of a run: its renames' outcomes, its list, and where
// its renames are in its file, a block of them at a time.
enum : unsigned char { NoOutcome, Done, Refused, FailedOutcome, Back };

struct RunRecords {
    std::vector<unsigned char> outcomes;  // by rename index
    std::vector<long long> blocks;        // offset of every RenamesABlock-th rename record
    std::vector<std::size_t> blockFirst;  // the index of each block's first rename
    bool listKnown = false, listExisted = false, wroteKnown = false;
    std::uint64_t listHash = 0, wroteHash = 0;
    unsigned long long listSize = 0;
    long long whole = 0;  // bytes of the file in whole lines
};
constexpr std::size_t RenamesABlock = 1024;

struct JournalledRename {
    std::size_t index;
    std::string print, oldName, newName;
};

bool RenameOf(const std::vector<std::string>& f, JournalledRename* rename) {
    unsigned long long index;
    if (f.size() != 5 || f[0] != "rename" || !NumberOf(f[1], &index) || !Unescaped(f[2], &rename->print) ||
        !Unescaped(f[3], &rename->oldName) || !Unescaped(f[4], &rename->newName) ||
        !os::IsEntryName(rename->oldName) || !os::IsEntryName(rename->newName))
        return false;
    rename->index = static_cast<std::size_t>(index);
    return true;
}

// Reads the whole of a run's file. Returns false, with the problem, when a
// line is no record: the run is then refused whole.
bool ReadRecords(const RunHead& head, RunRecords* records, std::string* problem) {
    std::FILE* file = os::OpenStateEntry(head.name.c_str(), os::StateOpen::Read, problem);
    if (!file) return false;
    LineReader reader;
    StartReading(&reader, file);
    std::string line;
    int number = 0;
    std::size_t renames = 0;
    bool good = true;
    while (good && ReadLine(&reader, &line)) {
        ++number;
        if (number <= 2) continue;  // the head, read before
        std::vector<std::string> f = FieldsOf(line);
        unsigned long long x, y;
        JournalledRename rename;
        if (f[0] == "rename" && RenameOf(f, &rename) && rename.index >= records->outcomes.size()) {
            if (renames++ % RenamesABlock == 0) {
                records->blocks.push_back(reader.lineStart);
                records->blockFirst.push_back(rename.index);
            }
            // Renames left out of the plan have no record; their indices
            // are passed over.
            records->outcomes.resize(rename.index + 1, Refused);
            records->outcomes[rename.index] = NoOutcome;
        } else if (f.size() == 2 && (f[0] == "done" || f[0] == "refused" || f[0] == "failed" || f[0] == "back") &&
                   NumberOf(f[1], &x) && x < records->outcomes.size()) {
            unsigned char& outcome = records->outcomes[x];
            if (f[0] == "back")
                outcome = Back;
            else if (outcome != Back)
                outcome = f[0] == "done" ? Done : f[0] == "refused" ? Refused : FailedOutcome;
        } else if (f[0] == "list" && f.size() == 2 && (f[1] == "none" || f[1] == "unknown")) {
            records->listKnown = f[1] == "none";
        } else if (f[0] == "list" && f.size() == 4 && f[1] == "saved" && NumberOf(f[2], &x) && NumberOf(f[3], &y)) {
            records->listKnown = records->listExisted = true;
            records->listHash = x;
            records->listSize = y;
        } else if (f[0] == "wrote" && f.size() == 2 && NumberOf(f[1], &x)) {
            records->wroteKnown = true;
            records->wroteHash = x;
        } else {
            good = false;
        }
    }
    records->whole = reader.torn ? reader.lineStart : reader.offset;
    std::fclose(file);
    if (!good || reader.tooLong || reader.failed) {
        *problem = reader.failed ? std::string("cannot read it: ") + os::LastErrorText()
                                 : "its line " + std::to_string(number + (good ? 1 : 0)) + " is no record";
        return false;
    }
    return true;
}

// Calls each(rename) for every rename record of a run, in the file's order
// from the block first on, until each returns false.
template <typename Each>
bool ForEachRename(const RunHead& head, const RunRecords& records, std::size_t block, Each each,
                   std::string* problem) {
    if (block >= records.blocks.size()) return true;
    std::FILE* file = os::OpenStateEntry(head.name.c_str(), os::StateOpen::Read, problem);
    if (!file) return false;
    if (!os::SeekFile(file, records.blocks[block])) {
        *problem = os::LastErrorText();
        std::fclose(file);
        return false;
    }
    LineReader reader;
    StartReading(&reader, file, records.blocks[block]);
    std::string line;
    JournalledRename rename;
    while (reader.offset < records.whole && ReadLine(&reader, &line)) {
        std::vector<std::string> f = FieldsOf(line);
        if (f[0] == "rename" && RenameOf(f, &rename) && !each(rename)) break;
    }
    std::fclose(file);
    return true;
}

// Whether a rename of the run may have been made and not yet reversed.
bool MayStand(const RunRecords& records, std::size_t index) {
    unsigned char outcome = records.outcomes[index];
    return outcome == Done || outcome == NoOutcome;
}

// Where entries are known by size and time, the prints that more entries of
// the folder have than the run's own short names account for: the entry
// under such a short name may be another, of the same size and time, put
// there since. Each print maps to how many entries have it, less how many
// of the run's new names hold it as recorded.
std::map<std::string, int> AmbiguousPrints(const RunHead& head, const RunRecords& records) {
    std::map<std::string, int> prints;
    if (head.sort != os::Fingerprints::SizeAndTime) return prints;
    for (const char* name = FindFirstName("*.*"); *name; name = FindNextName()) {
        std::string print;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
            os::EntryFingerprint(name, head.sort, &print))
            ++prints[print];
    }
    std::string problem;
    ForEachRename(
        head, records, 0,
        [&](const JournalledRename& rename) {
            std::string print;
            auto found = prints.find(rename.print);
            if (found != prints.end() && MayStand(records, rename.index) &&
                os::EntryFingerprint(rename.newName.c_str(), head.sort, &print) && print == rename.print)
                --found->second;
            return true;
        },
        &problem);
    for (auto print = prints.begin(); print != prints.end();) print = print->second > 0 ? std::next(print) : prints.erase(print);
    return prints;
}

// Roms.lst's hash and size, or false when there is no regular file.
bool HashOfList(std::uint64_t* hash, unsigned long long* size, bool* exists) {
    bool notRegular = false;
    std::FILE* list = os::OpenRegularFile(ListFileName, &notRegular);
    *exists = list != nullptr || notRegular || os::GetFileAttributesA(ListFileName) != os::NoAttributes;
    if (!list) return false;
    *hash = HashStart;
    *size = 0;
    std::vector<char> block(BlockSize);
    for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), list)) > 0;) {
        *hash = HashOfBytes(block.data(), got, *hash);
        *size += got;
    }
    bool read = !std::ferror(list);
    std::fclose(list);
    return read;
}

// How the renames of a run stand in the current folder.
struct Standing {
    int made = 0;     // entries under a new name that are the renamed ones
    int done = 0;     // renames recorded as made, whose entries are not back
    int others = 0;   // other entries under a new name that may have been made
    bool list = false;  // Roms.lst holds what the run wrote
};

// Whether the entry of a rename has its old name back: an undo killed
// before it recorded so.
bool IsBack(const JournalledRename& rename, os::Fingerprints sort) {
    std::string print;
    return os::EntryFingerprint(rename.oldName.c_str(), sort, &print) && print == rename.print;
}

Standing StandingOf(const RunHead& head, const RunRecords& records, std::string* problem, bool* read) {
    Standing standing;
    *read = ForEachRename(
        head, records, 0,
        [&](const JournalledRename& rename) {
            // An entry still (or again) under its old name was not renamed,
            // whatever holds the new one: a claim a killed run left, say.
            if (!MayStand(records, rename.index) || IsBack(rename, head.sort)) return true;
            std::string print;
            if (!os::EntryFingerprint(rename.newName.c_str(), head.sort, &print)) {
                standing.done += records.outcomes[rename.index] == Done;
                return true;
            }
            if (print == rename.print)
                ++standing.made;
            else
                ++standing.others;
            return true;
        },
        problem);
    std::uint64_t hash;
    unsigned long long size;
    bool exists;
    standing.list = records.listKnown && records.wroteKnown && HashOfList(&hash, &size, &exists) &&
                    hash == records.wroteHash;
    return standing;
}

// Whether an undo takes a run: one of this folder that made a rename, or
// one of another (or of a folder that cannot be told) of which something
// stands here and nothing else is under its new names.
bool Takes(const Standing& standing, bool sameFolder) {
    return sameFolder ? standing.made > 0 || standing.done > 0 || standing.list
                      : standing.made > 0 && standing.others == 0;
}

// The run an undo of the current folder takes: the newest it takes (see
// Takes) of this folder's, or else of the others. With refuse, ends the run
// when a journal newer than it is refused.
struct Chosen {
    bool found = false;
    RunHead head;
    RunRecords records;
    std::vector<std::string> stale;  // newer runs of this folder of which nothing stands
    bool samePathElsewhere = false;  // a run at this path, but of another folder
};

[[noreturn]] void RefuseJournal(const std::string& problem) {
    FailRun(("romlist: cannot undo: the journal in '" + StateWhere + "' is refused: " + problem + "\n").c_str());
}

Chosen ChooseRun(const std::vector<RunName>& runs, const std::string& path, const std::string& identity,
                 bool refuse) {
    Chosen chosen;
    const std::string key = FolderKeyOf(identity, path);
    std::vector<bool> tried(runs.size(), false);
    for (int pass = 0; pass < 2 && !chosen.found; ++pass) {
        for (std::size_t index = 0; index < runs.size() && !chosen.found; ++index) {
            // This folder's runs are known by their names first; the others
            // are read only when none of its own is left.
            if (tried[index] || (pass == 0 && (identity.empty() || runs[index].key != key))) continue;
            tried[index] = true;
            RunHead head;
            std::string problem;
            Head begun = ReadHead(runs[index].name, &head, &problem);
            if (begun == Head::Unfinished) continue;
            RunRecords records;
            bool read = begun == Head::Whole && ReadRecords(head, &records, &problem);
            Standing standing;
            if (read) standing = StandingOf(head, records, &problem, &read);
            if (!read) {
                if (refuse) RefuseJournal("'" + head.name + "': " + problem);
                continue;
            }
            bool same = !identity.empty() && head.identity == identity;
            if (Takes(standing, same)) {
                chosen.found = true;
                chosen.head = head;
                chosen.records = std::move(records);
            } else if (same) {
                chosen.stale.push_back(head.name);
            } else if (head.path == path) {
                chosen.samePathElsewhere = true;
            }
        }
    }
    return chosen;
}

// ---- Undo -----------------------------------------------------------------------

std::string UndoProblem;   // the first rename back that failed, and why
int NamesGivenBack = 0, NamesNotGivenBack = 0;

void UndoRename(const RunHead& head, const RunRecords& records, const JournalledRename& rename,
                const std::map<std::string, int>& prints) {
    if (!MayStand(records, rename.index)) return;
    bool done = records.outcomes[rename.index] == Done;
    const char* current = rename.newName.c_str();
    const char* back = rename.oldName.c_str();
    std::string print;
    if (!os::EntryFingerprint(current, head.sort, &print)) {
        if (done && !IsBack(rename, head.sort))
            Warn("names not given back", "romlist: '" + Shown(rename.newName) + "' is gone, so '" + Shown(rename.oldName) +
                                             "' is not given back\n");
        return;
    }
    if (print != rename.print) {
        // A rename never made (the run was killed before it recorded the
        // refusal), or an entry put under the short name since.
        if (done)
            Warn("names not given back",
                 "romlist: '" + Shown(rename.newName) + "' keeps its name: it is not the entry that became it\n");
        return;
    }
    if (prints.count(print)) {
        Warn("names not given back", "romlist: '" + Shown(rename.newName) + "' keeps its name: another entry has its "
                                         "size and time, so which one became it cannot be told\n");
        return;
    }
    if (os::GetFileAttributesA(back) != os::NoAttributes) {
        Warn("names not given back",
             "romlist: '" + Shown(rename.newName) + "' keeps its name: '" + Shown(rename.oldName) + "' exists again\n");
        return;
    }
    if (DryRun) {
        std::printf("rename '%s' -> '%s'\n", Shown(rename.newName).c_str(), Shown(rename.oldName).c_str());
        ++NamesGivenBack;
        return;
    }
    if (os::MoveFileA(current, back)) {
        if (Verbose) std::printf("renamed '%s' -> '%s'\n", Shown(rename.newName).c_str(), Shown(rename.oldName).c_str());
        ++NamesGivenBack;
        Append(LineOf({"back", std::to_string(rename.index)}));
        return;
    }
    std::string reason = os::LastErrorText();
    std::fflush(stdout);  // the renames told before it come first
    std::fprintf(stderr, "romlist: cannot rename '%s' -> '%s': %s\n", Shown(rename.newName).c_str(),
                 Shown(rename.oldName).c_str(), reason.c_str());
    if (UndoProblem.empty()) UndoProblem = "'" + Shown(rename.newName) + "': " + reason;
    ++NamesNotGivenBack;
}

// Reverses the run's renames, newest first, a block at a time.
void UndoRenames(const RunHead& head, const RunRecords& records) {
    std::map<std::string, int> prints = AmbiguousPrints(head, records);
    for (std::size_t block = records.blocks.size(); block-- > 0;) {
        std::vector<JournalledRename> renames;
        std::string problem;
        std::size_t end = block + 1 < records.blocks.size() ? records.blockFirst[block + 1] : records.outcomes.size();
        bool read = ForEachRename(
            head, records, block,
            [&](const JournalledRename& rename) {
                if (rename.index >= end) return false;
                renames.push_back(rename);
                return true;
            },
            &problem);
        if (!read) RefuseJournal("'" + head.name + "': " + problem);
        for (auto rename = renames.rbegin(); rename != renames.rend(); ++rename)
            UndoRename(head, records, *rename, prints);
        if (Journal) WritePending();
    }
}

// Puts Roms.lst back as it was before the run, but only while it still holds
// what that run wrote: a list written since is somebody's newer work.
// Returns what it did, for the undo's summary.
std::string UndoListFile(const RunHead& head, const RunRecords& records) {
    std::uint64_t hash = 0;
    unsigned long long size = 0;
    bool exists = false;
    bool hashed = HashOfList(&hash, &size, &exists);
    if (records.listKnown && exists == records.listExisted &&
        (!exists || (hashed && hash == records.listHash && size == records.listSize)))
        return "Roms.lst as it was";
    if (!records.listKnown) {
        Warn("list left", std::string("romlist: '") + ListFileName +
                              "' was no list that run could read, so it is left as it is\n");
        return "Roms.lst left as it is";
    }
    if (!hashed || !records.wroteKnown || hash != records.wroteHash) {
        Warn("list left", std::string("romlist: '") + ListFileName +
                              "' has changed since that run, so it is left as it is\n");
        return "Roms.lst left as it is";
    }
    if (DryRun) {
        std::printf(records.listExisted ? "'%s' would go back to what it held before\n" : "'%s' would be removed\n",
                    ListFileName);
        return records.listExisted ? "Roms.lst restored" : "Roms.lst removed";
    }
    if (!records.listExisted) {
        if (!os::DeleteFileA(ListFileName)) FailRun("Can't write file");
        return "Roms.lst removed";
    }
    std::string problem;
    std::string saved = ListNameOf(head.name);
    std::FILE* copy = os::OpenStateEntry(saved.c_str(), os::StateOpen::Read, &problem);
    if (!copy) {
        Warn("list left", std::string("romlist: '") + ListFileName + "' is left as it is: its copy '" + StateWhere +
                              "/" + saved + "' cannot be read: " + problem + "\n");
        return "Roms.lst left as it is";
    }
    // The copy is checked whole before the list is touched, then copied;
    // ReplaceListFile may ask for it twice, the second time in place.
    std::uint64_t copied = HashStart;
    unsigned long long copiedSize = 0;
    std::vector<char> block(BlockSize);
    for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), copy)) > 0;) {
        copied = HashOfBytes(block.data(), got, copied);
        copiedSize += got;
    }
    if (std::ferror(copy) || copied != records.listHash || copiedSize != records.listSize) {
        std::fclose(copy);
        Warn("list left", std::string("romlist: '") + ListFileName + "' is left as it is: its copy '" + StateWhere +
                              "/" + saved + "' is not what the run saved\n");
        return "Roms.lst left as it is";
    }
    try {
        ReplaceListFile(0, [&](std::FILE* file) {
            std::rewind(copy);
            std::uint64_t again = HashStart;
            for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), copy)) > 0;) {
                again = HashOfBytes(block.data(), got, again);
                if (std::fwrite(block.data(), 1, got, file) != got) return false;
            }
            // A copy that changed since it was checked is no list to put back.
            if (std::ferror(copy) || again != copied) {
                errno = EIO;
                return false;
            }
            return true;
        });
    } catch (...) {
        std::fclose(copy);
        throw;
    }
    std::fclose(copy);
    return "Roms.lst restored";
}

[[noreturn]] void NothingToUndo(const std::string& folder, const std::string& why) {
    FailRun(("romlist: nothing to undo in '" + folder + "': " + why + "\n").c_str());
}

}  // namespace

void FinishJournal() {
    if (!Journal) return;
    if (!Broken && (!WritePending() || !os::SyncFile(Journal))) LoseJournal(os::LastErrorText(), 0);
    CloseJournal();
    // All but the newest RunsKept runs of this folder go.
    std::vector<RunName> runs;
    std::string problem;
    if (!ListRuns(&runs, &problem)) return;  // an undo will tell
    int kept = 0;
    for (const RunName& run : runs) {
        if (run.key != FolderKey || ++kept <= RunsKept) continue;
        os::RemoveStateEntry(run.name.c_str());
        os::RemoveStateEntry(ListNameOf(run.name).c_str());
    }
}

std::vector<std::pair<std::string, std::string>> EarlierShortenedRoms() {
    std::vector<std::pair<std::string, std::string>> roms;
    std::string problem, path, identity;
    if (os::OpenStateFolder(false, &StateWhere, &problem) != os::StateFolder::Opened ||
        !os::FolderIdentity(&path, &identity))
        return roms;
    std::vector<RunName> runs;
    if (!ListRuns(&runs, &problem)) return roms;
    const std::string key = FolderKeyOf(identity, path);
    for (const RunName& run : runs) {
        // A folder that has an identity has its runs by name.
        if (!identity.empty() && run.key != key) continue;
        RunHead head;
        RunRecords records;
        if (ReadHead(run.name, &head, &problem) != Head::Whole) continue;
        bool read = ReadRecords(head, &records, &problem);
        Standing standing;
        if (read) standing = StandingOf(head, records, &problem, &read);
        if (!read || !Takes(standing, !identity.empty() && head.identity == identity)) continue;
        ForEachRename(
            head, records, 0,
            [&](const JournalledRename& rename) {
                std::string print;
                if (MayStand(records, rename.index) && IsRom(rename.oldName.c_str()) &&
                    os::EntryFingerprint(rename.newName.c_str(), head.sort, &print) && print == rename.print)
                    roms.emplace_back(rename.oldName, rename.newName);
                return true;
            },
            &problem);
    }
    return roms;
}

int UndoLastRun() {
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
    if (state == os::StateFolder::Missing) NothingToUndo(folder, "no run is journalled in '" + StateWhere + "'");
    if (state != os::StateFolder::Opened) {
        FailRun(("romlist: cannot undo: the state folder '" + StateWhere + "' is refused: " + problem + "\n").c_str());
    }
    std::vector<RunName> runs;
    if (!ListRuns(&runs, &problem)) RefuseJournal(problem);
    if (runs.empty()) NothingToUndo(folder, "no run is journalled in '" + StateWhere + "'");
    Chosen chosen = ChooseRun(runs, folder, identity, true);
    if (!chosen.found)
        NothingToUndo(folder, chosen.samePathElsewhere
                                  ? "the runs journalled at this path renamed entries of another folder, "
                                    "which are not here"
                                  : "no journalled run renamed anything that is still here");
    if (!DryRun) {
        Journal = Unbuffered(os::OpenStateEntry(chosen.head.name.c_str(), os::StateOpen::Append, &problem));
        if (!Journal) RefuseJournal("'" + chosen.head.name + "': " + problem);
        // A record cut short by a crash goes, so that none stands on it.
        Committed = chosen.records.whole;
        os::TruncateFile(Journal, Committed);
    }
    UndoRenames(chosen.head, chosen.records);
    // While some short names stay, so does the list that names them: the
    // next undo, which gives them back, puts back the old list too.
    std::string list = NamesNotGivenBack ? "Roms.lst left as it is" : UndoListFile(chosen.head, chosen.records);
    if (DryRun) return 0;
    bool written = WritePending() && os::SyncFile(Journal);
    CloseJournal();
    if (NamesNotGivenBack) {
        std::string text = "romlist: the undo is not complete: " + std::to_string(NamesNotGivenBack) +
                            (NamesNotGivenBack == 1 ? " name" : " names") + " could not be given back (" + UndoProblem +
                           (written ? "); romlist --undo tries them again\n"
                                    : "), and the journal could not record it: " + std::string(os::LastErrorText()) +
                                          "\n");
        FailRun(text.c_str());
    }
    // Wholly undone: the run goes, and so do the newer runs of this folder
    // of which nothing stood.
    chosen.stale.push_back(chosen.head.name);
    for (const std::string& name : chosen.stale) {
        os::RemoveStateEntry(name.c_str());
        os::RemoveStateEntry(ListNameOf(name).c_str());
    }
    os::SyncStateFolder();
    os::UnlockFolder();  // before any box, so that no run waits behind one
    ShowWarnings();  // what the undo left as it was, before what it did
    std::string summary = "romlist: undone in '" + folder + "': " + std::to_string(NamesGivenBack) +
                          (NamesGivenBack == 1 ? " name" : " names") + " given back, " + list + "\n";
    if (os::BoxesAreDialogs())
        os::MessageBoxA(nullptr, summary.c_str() + std::strlen("romlist: "), "romlist", os::BoxInformation | os::BoxOk);
    else
        std::fputs(summary.c_str(), stdout);
    return 0;
}
