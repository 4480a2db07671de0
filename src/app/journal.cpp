// SPDX-License-Identifier: Apache-2.0
// The journal of renames and its undo. A run that renames anything records
// each rename before making it, and the list it replaces, in a journal kept
// for its folder in romlist's state folder, outside the ROM folder; --undo
// reverses the last run recorded there.
//
// A journal is a text file of records, one a line, fields separated by tabs,
// each field escaped so that it holds no tab or line end:
//   run     TIME DEVICE INODE PATH     a run begins; its records follow
//   rename  ID PRINT OLD NEW           before OLD (entry ID, fingerprint
//                                      PRINT) becomes NEW
//   list    none | unknown | old CONTENTS
//                                      what Roms.lst held before the run
//   wrote   HASH                       what the run put in Roms.lst
//   undone  N                          the Nth run was undone
// Runs in one folder take turns (see os::LockFolder), so a run's records
// stand together. A line cut short by a crash is no record, and each opening
// for appending starts a fresh line, so that it takes nothing after it along.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "romlist.h"
#include "support/platform.h"

bool Undo = false;

namespace {

std::FILE* Journal = nullptr;
bool JournalTried = false;
std::string JournalFolder;

void CannotJournal(const std::string& where, const char* reason) {
    Warn("no journal", "romlist: cannot keep a journal in '" + where + "': " + reason +
                           "; this run cannot be undone\n");
}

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

std::uint64_t HashOf(const std::string& bytes) {
    return HashOfBytes(bytes.data(), bytes.size());
}

std::string JournalNameOf(const std::string& folder) {
    char name[32];
    std::snprintf(name, sizeof name, "%016" PRIx64 ".journal", HashOf(folder));
    return name;
}

// Writes one record and sends it on its way to the system, before the change
// it records is made, so that a run killed at any moment leaves a journal
// that undo can use. Returns false when the record could not be written.
bool WriteRecord(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
    line += '\n';
    std::fputs(line.c_str(), Journal);
    return std::fflush(Journal) == 0 && !std::ferror(Journal);
}

// A run's record. A journal that lost one is given up: what it holds can
// still be undone, and the run says that the rest cannot.
void Record(const std::vector<std::string>& fields) {
    if (!Journal || WriteRecord(fields)) return;
    CannotJournal(JournalFolder, std::strerror(errno));
    std::fclose(Journal);
    Journal = nullptr;
}

// Opens this folder's journal and begins the run's records, once a run.
bool StartJournal() {
    if (JournalTried) return Journal != nullptr;
    JournalTried = true;
    std::string folder;
    unsigned long long device, inode;
    if (!os::CurrentFolderIdentity(&folder, &device, &inode)) {
        CannotJournal("(the folder has no path)", os::LastErrorText());
        return false;
    }
    Journal = os::OpenStateFile(JournalNameOf(folder).c_str(), true, &JournalFolder);
    if (!Journal) {
        CannotJournal(JournalFolder, os::LastErrorText());
        return false;
    }
    std::fputc('\n', Journal);
    Record({"run", std::to_string(std::time(nullptr)), std::to_string(device), std::to_string(inode),
                 Escaped(folder)});
    return Journal != nullptr;
}

}  // namespace

void JournalRename(const char* existing, const char* newName) {
    unsigned long long id, fingerprint;
    if (!os::EntryIdentity(existing, &id, &fingerprint) || !StartJournal()) return;
    Record({"rename", std::to_string(id), std::to_string(fingerprint), Escaped(existing), Escaped(newName)});
}

bool Journaling() {
    return Journal != nullptr;
}

void JournalListFile(const char* path) {
    std::string previous;
    if (os::ReadWholeFile(path, &previous))
        Record({"list", "old", Escaped(previous)});
    else if (os::GetFileAttributesA(path) == os::NoAttributes)
        Record({"list", "none"});
    else  // a link, a FIFO, a file not to be read: undo leaves it alone
        Record({"list", "unknown"});
}

std::uint64_t HashOfBytes(const char* bytes, std::size_t size, std::uint64_t hash) {
    for (const char* end = bytes + size; bytes != end; ++bytes)
        hash = (hash ^ static_cast<unsigned char>(*bytes)) * 0x100000001b3;
    return hash;
}

void JournalWrittenList(std::uint64_t hash) {
    Record({"wrote", std::to_string(hash)});
}

void FinishJournal() {
    // The next folder of a run of several keeps a journal of its own.
    JournalTried = false;
    if (!Journal) return;
    os::SyncFile(Journal);
    std::fclose(Journal);
    Journal = nullptr;
}

namespace {

struct JournalledRename {
    unsigned long long id, fingerprint;
    std::string oldName, newName;
};

struct JournalledRun {
    int number;
    unsigned long long device, inode;
    std::vector<JournalledRename> renames;
    bool listRecorded = false, listKnown = false, listExisted = false, wroteKnown = false;
    std::string previousList;
    std::uint64_t wroteHash = 0;
};

// A journal may have been damaged; a field that is no number is no record.
bool NumberOf(const std::string& field, unsigned long long* number) {
    if (field.empty() || field[0] < '0' || field[0] > '9') return false;
    char* end;
    errno = 0;
    *number = std::strtoull(field.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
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

// The runs of a journal, and which of them were undone. Lines that are not
// whole records (as the last one after a crash) are passed over.
void ReadJournal(const std::string& text, std::vector<JournalledRun>* runs, std::vector<int>* undone) {
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::vector<std::string> f = FieldsOf(text.substr(start, end - start));
        const std::string& kind = f[0];
        std::string a, b;
        unsigned long long x, y;
        JournalledRun* run = runs->empty() ? nullptr : &runs->back();
        if (kind == "run" && f.size() == 5 && NumberOf(f[2], &x) && NumberOf(f[3], &y)) {
            JournalledRun begun;
            begun.number = static_cast<int>(runs->size()) + 1;
            begun.device = x;
            begun.inode = y;
            runs->push_back(begun);
        } else if (kind == "undone" && f.size() == 2 && NumberOf(f[1], &x)) {
            undone->push_back(static_cast<int>(x));
        } else if (!run) {
            continue;
        } else if (kind == "rename" && f.size() == 5 && NumberOf(f[1], &x) && NumberOf(f[2], &y) &&
                   Unescaped(f[3], &a) && Unescaped(f[4], &b)) {
            run->renames.push_back({x, y, a, b});
        } else if (kind == "list" && f.size() == 2 && (f[1] == "none" || f[1] == "unknown")) {
            run->listRecorded = true;
            run->listKnown = f[1] == "none";
        } else if (kind == "list" && f.size() == 3 && f[1] == "old" && Unescaped(f[2], &a)) {
            run->listRecorded = run->listKnown = run->listExisted = true;
            run->previousList = a;
        } else if (kind == "wrote" && f.size() == 2 && NumberOf(f[1], &x)) {
            run->wroteKnown = true;
            run->wroteHash = x;
        }
    }
}

// Moves newName back to oldName, only when newName is still the entry the
// run renamed, and never over anything.
void UndoRename(const JournalledRename& rename) {
    unsigned long long id, fingerprint;
    const char* back = rename.oldName.c_str();
    const char* current = rename.newName.c_str();
    // Nothing under the new name: the rename never happened, or the entry
    // has gone since. Nothing to undo.
    if (!os::EntryIdentity(current, &id, &fingerprint)) return;
    // Another entry under it: a rename that failed because the name was
    // taken, or an entry put there since. It is not this run's to move.
    if (id != rename.id && fingerprint != rename.fingerprint) {
        if (os::GetFileAttributesA(back) == os::NoAttributes)
            std::fprintf(stderr, "romlist: '%s' keeps its name: it is not the entry that became it\n", current);
        return;
    }
    if (os::GetFileAttributesA(back) != os::NoAttributes) {
        std::fprintf(stderr, "romlist: '%s' keeps its name: '%s' exists again\n", current, back);
        return;
    }
    if (DryRun) {
        std::printf("rename '%s' -> '%s'\n", current, back);
    } else if (os::MoveFileA(current, back)) {
        if (Verbose) std::printf("renamed '%s' -> '%s'\n", current, back);
    } else {
        std::fprintf(stderr, "romlist: cannot rename '%s' -> '%s': %s\n", current, back, os::LastErrorText());
    }
}

// Puts Roms.lst back as it was before the run, but only while it still holds
// what that run wrote: a list written since is somebody's newer work.
void UndoListFile(const JournalledRun& run) {
    if (!run.listRecorded) return;
    if (!run.listKnown) {
        std::fprintf(stderr, "romlist: '%s' was no list that run could read, so it is left as it is\n", ListFileName);
        return;
    }
    std::string current;
    bool exists = os::ReadWholeFile(ListFileName, &current);
    if (exists == run.listExisted && (!exists || current == run.previousList)) return;  // as it was
    if (!exists || !run.wroteKnown || HashOf(current) != run.wroteHash) {
        std::fprintf(stderr, "romlist: '%s' has changed since that run, so it is left as it is\n", ListFileName);
        return;
    }
    if (DryRun) {
        std::printf(run.listExisted ? "'%s' would go back to what it held before\n" : "'%s' would be removed\n",
                    ListFileName);
        return;
    }
    if (!run.listExisted) {
        if (!os::DeleteFileA(ListFileName)) FailRun("Can't write file");
        return;
    }
    std::FILE* file = OpenListFileOrFail();
    CloseListFileOrFail(file, std::fwrite(run.previousList.data(), 1, run.previousList.size(), file) ==
                                  run.previousList.size());
}

}  // namespace

int UndoLastRun() {
    LockFolderOrFail(!DryRun);
    std::string folder, where, text;
    unsigned long long device, inode;
    if (!os::CurrentFolderIdentity(&folder, &device, &inode)) {
        std::string message = std::string("romlist: cannot work in '.': ") + os::LastErrorText() + "\n";
        FailRun(message.c_str());
    }
    const std::string name = JournalNameOf(folder);
    std::vector<JournalledRun> runs;
    std::vector<int> undone;
    errno = 0;
    if (std::FILE* file = os::OpenStateFile(name.c_str(), false, &where)) {
        char chunk[1 << 16];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
        bool read = !std::ferror(file);
        std::fclose(file);
        if (!read) FailRun(("romlist: cannot read the journal in '" + where + "'\n").c_str());
    } else if (errno != ENOENT) {
        FailRun(("romlist: cannot read the journal in '" + where + "': " + os::LastErrorText() + "\n").c_str());
    }
    ReadJournal(text, &runs, &undone);
    const JournalledRun* last = nullptr;
    for (const JournalledRun& run : runs)
        if (run.device == device && run.inode == inode &&
            std::find(undone.begin(), undone.end(), run.number) == undone.end())
            last = &run;
    if (!last) {
        // A failure, shown in a box where nobody reads standard error.
        FailRun(("romlist: nothing to undo in '" + folder + "'\n").c_str());
    }
    for (auto rename = last->renames.rbegin(); rename != last->renames.rend(); ++rename) UndoRename(*rename);
    UndoListFile(*last);
    if (DryRun) return 0;
    std::FILE* file = os::OpenStateFile(name.c_str(), true, &where);
    if (!file) {
        std::string message = "romlist: cannot mark the run undone in '" + where + "': " + os::LastErrorText() + "\n";
        FailRun(message.c_str());
    }
    Journal = file;
    std::fputc('\n', Journal);
    bool marked = WriteRecord({"undone", std::to_string(last->number)}) && os::SyncFile(Journal);
    std::fclose(Journal);
    Journal = nullptr;
    if (!marked) {
        std::string message = "romlist: cannot mark the run undone in '" + where + "': " + os::LastErrorText() + "\n";
        FailRun(message.c_str());
    }
    return 0;
}
