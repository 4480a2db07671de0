// SPDX-License-Identifier: Apache-2.0
// POSIX directory search over opendir/readdir, and the replay of a walk of
// an unchanged folder.
#include "posix.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform_shared.h"

namespace os {

namespace {

// The names of a walk, kept for its replay in blocks straight from the
// system, so that the replay can give each block back as soon as it has
// passed it: a run's peak is its collection walk, with the catalogue
// growing while the replayed names shrink. A block's names, NUL-terminated
// and back to back, take its first used bytes after the header.
struct NameBlock {
    NameBlock* next;
    std::size_t used;
};
constexpr std::size_t NameRoom = PageBlockSize - sizeof(NameBlock);
static_assert(NameCapacity <= NameRoom, "any name fits one block");

char* NamesOf(NameBlock* block) {
    return reinterpret_cast<char*>(block + 1);
}

void FreeBlocks(NameBlock* first) {
    while (first) {
        NameBlock* next = first->next;
        UnmapPages(first, PageBlockSize);
        first = next;
    }
}

// What a search handle points to. A literal name matches at most one
// entry, so it needs no open directory; nor does a replay, which owns the
// names it has yet to give.
struct Search {
    DIR* dir;
    bool replaying;
    bool failed;
    NameBlock* replay;
    std::size_t replayAt;  // in the first block of replay
};

// A name that would not fit the record cannot be passed back to the kernel
// either (a path of NameCapacity bytes is refused), so it is a read error
// rather than a name to cut.
bool CopyName(FindRecord* record, const char* name, std::size_t length) {
    if (length >= sizeof record->cFileName) return false;
    std::memcpy(record->cFileName, name, length + 1);
    return true;
}

// The first failure to open or read a folder. readdir returns null both at
// the end and on an error; only errno tells them apart.
std::string SearchFailure;
bool SearchHasFailed = false;

void NoteSearchFailure(int error) {
    if (SearchHasFailed) return;
    SearchHasFailed = true;
    SearchFailure = std::strerror(error);
}

// Reading a large folder costs more than all the rest of a run, and a run
// walks its folder twice. So the names of the last complete walk of a whole
// folder are kept, and the next walk of the same folder replays them as long
// as this process has changed nothing there since. Changes made by others in
// between show no more than they would had they come a moment after a
// second reading. WalkFolder stays open so that its inode cannot be reused
// by another folder while the names are kept.
NameBlock* Recorded = nullptr;  // the walk being read, in the order read
NameBlock* RecordedLast = nullptr;
NameBlock* KeptWalk = nullptr;  // the last complete walk, until replayed
int WalkFolder = -1;
unsigned long WalkChanges = 0;
Search* WalkRecorder = nullptr;

bool SameFolderAsWalk() {
    struct stat kept, current;
    return WalkFolder >= 0 && fstat(WalkFolder, &kept) == 0 && stat(".", &current) == 0 &&
           kept.st_dev == current.st_dev && kept.st_ino == current.st_ino;
}

bool CanReplayWalk() {
    return KeptWalk && !WalkRecorder && WalkChanges == FolderChanges && SameFolderAsWalk();
}

void ForgetWalk() {
    FreeBlocks(KeptWalk);
    KeptWalk = nullptr;
    if (WalkFolder >= 0) close(WalkFolder);
    WalkFolder = -1;
}

// A walk that did not reach the end is no walk of the folder: it is never
// replayed.
void AbandonRecording() {
    FreeBlocks(Recorded);
    Recorded = RecordedLast = nullptr;
    WalkRecorder = nullptr;
}

// A walk started while another is being recorded takes its place.
void StartRecording(Search* search) {
    AbandonRecording();
    ForgetWalk();
    WalkChanges = FolderChanges;
    WalkRecorder = search;
}

void Record(const char* name, std::size_t length) {
    if (!RecordedLast || RecordedLast->used + length + 1 > NameRoom) {
        auto* block = static_cast<NameBlock*>(MapPages(PageBlockSize));
        // Without room the walk goes on; the next one reads the folder again.
        if (!block) return AbandonRecording();
        block->next = nullptr;
        block->used = 0;
        (RecordedLast ? RecordedLast->next : Recorded) = block;
        RecordedLast = block;
    }
    std::memcpy(NamesOf(RecordedLast) + RecordedLast->used, name, length + 1);
    RecordedLast->used += length + 1;
}

void FinishRecording(Search* search) {
    WalkRecorder = nullptr;
    WalkFolder = fcntl(dirfd(search->dir), F_DUPFD_CLOEXEC, 0);
    KeptWalk = Recorded;
    Recorded = RecordedLast = nullptr;
    if (WalkFolder < 0) ForgetWalk();
}

bool NextReplayed(Search* search, FindRecord* record) {
    while (NameBlock* block = search->replay) {
        if (search->replayAt < block->used) {
            const char* name = NamesOf(block) + search->replayAt;
            std::size_t length = std::strlen(name);
            search->replayAt += length + 1;
            return CopyName(record, name, length);
        }
        search->replay = block->next;
        search->replayAt = 0;
        UnmapPages(block, PageBlockSize);
    }
    return false;
}

bool NextMatch(Search* search, FindRecord* record) {
    if (search->replaying) return NextReplayed(search, record);
    errno = 0;
    if (dirent* entry = readdir(search->dir)) {
        std::size_t length = std::strlen(entry->d_name);
        if (search == WalkRecorder) Record(entry->d_name, length);
        if (CopyName(record, entry->d_name, length)) return true;
        errno = ENAMETOOLONG;
    }
    if (errno != 0) {
        NoteSearchFailure(errno);
        if (search == WalkRecorder) AbandonRecording();
        search->failed = true;
    } else if (search == WalkRecorder) {
        FinishRecording(search);
    }
    return false;
}

}  // namespace

const char* const PathSeparators = "/";

// Counts the renames, deletions and creations this process has made.
unsigned long FolderChanges = 0;

HANDLE FindFirstFileA(const char* pattern, FindRecord* record) {
    Search* search;
    if (!SearchesWholeFolder(pattern)) {
        struct stat info;
        if (lstat(pattern, &info) != 0) return NoSearch;
        const char* name = EntryNameOf(pattern);
        if (!CopyName(record, name, std::strlen(name))) return NoSearch;
        return new Search{nullptr, false, false, nullptr, 0};
    }
    if (CanReplayWalk()) {
        // The replay takes the names over, and gives them back as it goes.
        search = new Search{nullptr, true, false, KeptWalk, 0};
        KeptWalk = nullptr;
        ForgetWalk();
    } else {
        DIR* dir = opendir(".");
        if (!dir) {
            NoteSearchFailure(errno);
            return NoSearch;
        }
        search = new Search{dir, false, false, nullptr, 0};
        StartRecording(search);
    }
    if (!NextMatch(search, record)) {
        FindClose(search);
        return NoSearch;
    }
    return search;
}

BOOL FindNextFileA(HANDLE handle, FindRecord* record) {
    if (!handle || handle == NoSearch) return 0;
    Search* search = static_cast<Search*>(handle);
    return (search->dir || search->replaying) && !search->failed && NextMatch(search, record);
}

const char* SearchFailed() {
    return SearchHasFailed ? SearchFailure.c_str() : nullptr;
}

void ForgetSearchFailure() {
    SearchHasFailed = false;
}

BOOL FindClose(HANDLE handle) {
    if (!handle || handle == NoSearch) return 0;
    Search* search = static_cast<Search*>(handle);
    if (search == WalkRecorder) AbandonRecording();
    FreeBlocks(search->replay);
    if (search->dir) closedir(search->dir);
    delete search;
    return 1;
}

}  // namespace os
