// SPDX-License-Identifier: Apache-2.0
// The folder lock's part that is alike on every system: the lock folder
// ".romlist-lock" and its owner record, which one thread keeps replacing
// while the run holds it, the check before each change that it still does,
// the wait, the takeover of a lock whose run died, the claims recorded in
// it and their removal. posix/lock.cpp and win32/lock.cpp give the calls
// this needs of the system: the lock folder opened without following a
// link, and the files in it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform.h"
#include "platform_shared.h"

namespace os {

std::atomic<int> DeferStopSignals{0};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Inside the lock folder: who holds it; its next record, written whole
// before it is moved over the first; the record a refresh has moved aside
// while it checks it; the claims its run made; the probe of exclusive
// creates; the folder that the one run taking a dead run's lock over makes,
// so that two runs that both find it stale cannot both take it, and the
// record that run moved into it; and the claims that are being removed, by
// their number in the record. Plain strings, so that letting the folder go
// needs no memory.
constexpr const char* OwnerName = "owner";
constexpr const char* NewOwnerName = "owner-new";
constexpr const char* OldOwnerName = "owner-old";
constexpr const char* ClaimsName = "claims";
constexpr const char* ProbeName = "exclusive";
constexpr const char* TakeoverName = "takeover";
constexpr const char* SeenName = "takeover/seen";
constexpr const char* RemovedClaimPrefix = "claim-";
constexpr const char* ProbePath = ".romlist-lock/exclusive";

// How often the thread replaces the record; how long a check of the lock
// counts, on a clock that goes on while the process is stopped or the
// machine sleeps. Well within FolderLockStaleSeconds: a waiting run takes
// the lock over only once the record has stood unchanged for that long,
// and this run changes nothing later than VerifiedMilliseconds after it
// last found the record its own, so that the two never overlap.
constexpr int RefreshMilliseconds = 2000;
constexpr long long VerifiedMilliseconds = FolderLockStaleSeconds * 1000 / 2;

// This run's hold on the lock folder. Holding is read by the signal
// handler too.
std::atomic<bool> Holding{false};
bool HasRecord = false;          // its record was written
std::string Token;               // names this run in its record
char TokenLine[64];              // its line there
unsigned long long Counter = 0;  // how often the record was replaced
std::string TakenAt;
std::FILE* Claims = nullptr;  // the record of its claims, once it has one
int ClaimCount = 0;
bool AtExitRegistered = false;
std::string Holder;  // who held it, for the message
std::string Taker;   // who took it over, for the message

// The record's keeper: a lost lock stays lost; VerifiedAt is when the
// record was last found this run's own (on LockClockMilliseconds).
std::atomic<bool> Lost{false};
std::atomic<long long> VerifiedAt{0};
std::mutex RecordMutex;
bool RefresherRuns = false;
std::mutex StopMutex;
std::condition_variable StopWake;
bool StopRefreshing = false;

// What a lock folder's record says.
struct Record {
    std::string host, boot, space, process, token, count, taken;
};

// The first line of every record.
constexpr const char* RecordHeading = "romlist folder lock\n";

// What the record's line "key: value" holds for key, or "".
std::string FieldOf(std::string_view text, const std::string& key) {
    std::string start = key + ": ";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, start.size(), start) == 0)
            return std::string(text.substr(at + start.size(), end - at - start.size()));
        at = end + 1;
    }
    return "";
}

bool ParseRecord(const char* text, Record* record) {
    std::string_view view(text);
    *record = {FieldOf(view, "host"),  FieldOf(view, "boot"),  FieldOf(view, "namespace"), FieldOf(view, "process"),
               FieldOf(view, "token"), FieldOf(view, "count"), FieldOf(view, "taken")};
    return !record->token.empty();
}

bool ReadRecord(const char* name, Record* record) {
    char text[1024];
    return ReadInLock(name, text, sizeof text) >= 0 && ParseRecord(text, record);
}

std::string HolderOf(const Record& record) {
    return record.host + ", process " + record.process + ", at " + record.taken;
}

// A token no other run has: random where the system gives randomness, and
// the clock, the process and the machine in any case.
std::string NewToken() {
    std::uint64_t bits = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                         (std::uint64_t{ProcessNumber()} << 40) ^ std::hash<std::string>{}(HostName());
    try {
        std::random_device random;
        bits ^= std::uint64_t{random()} << 32 | random();
    } catch (const std::exception&) {
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    std::snprintf(TokenLine, sizeof TokenLine, "\ntoken: %s\n", text);
    return text;
}

std::string TimeNow() {
    std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    return text;
}

// Writes this run's record, with the next count, whole under NewOwnerName
// and moves it over OwnerName: every client of a share sees the record
// change as a new file with new contents, where a change of its time alone
// may never reach them.
bool PutRecord() {
    std::string text = RecordHeading + std::string("host: ") + HostName() + "\nboot: " + BootIdentity() +
                       "\nnamespace: " + ProcessNamespace() + "\nprocess: " + std::to_string(ProcessNumber()) +
                       "\ntoken: " + Token + "\ncount: " + std::to_string(++Counter) + "\ntaken: " + TakenAt + "\n";
    if (WriteInLock(NewOwnerName, text.data(), text.size()) && RenameInLock(NewOwnerName, OwnerName)) return true;
    RemoveInLock(NewOwnerName);
    return false;
}

// The lock is another run's now: this run changes nothing more, and says
// who took it, as the record it found tells.
void LoseLock(const char* found) {
    Record record;
    if (!Lost.exchange(true)) Taker = found && ParseRecord(found, &record) ? HolderOf(record) : "";
}

// Finds the record still this run's own and replaces it with the next one,
// under RecordMutex. The record is first moved aside: a run taking the lock
// over moves it too, and only one of the two moves finds it, so that a
// record this run finds its own here is one that no takeover has judged
// dead. Where the next record cannot be written (no room), the old one goes
// back, and the folder's time is what changes.
bool Renew() {
    if (Lost) return false;
    long long started = LockClockMilliseconds();
    if (!HasRecord) {
        // A lock folder without a record, kept up to date by its time.
        std::error_code error;
        fs::last_write_time(FolderLockName, fs::file_time_type::clock::now(), error);
        VerifiedAt = started;
        return true;
    }
    char text[1024];
    if (!RenameInLock(OwnerName, OldOwnerName)) {
        LoseLock(ReadInLock(OwnerName, text, sizeof text) >= 0 ? text : nullptr);
        return false;
    }
    if (ReadInLock(OldOwnerName, text, sizeof text) < 0 || !std::strstr(text, TokenLine)) {
        RenameInLock(OldOwnerName, OwnerName);  // another run's: where it stood
        LoseLock(text);
        return false;
    }
    if (!PutRecord()) {
        if (!RenameInLock(OldOwnerName, OwnerName)) {
            LoseLock(nullptr);
            return false;
        }
        std::error_code error;
        fs::last_write_time(FolderLockName, fs::file_time_type::clock::now(), error);
    } else {
        RemoveInLock(OldOwnerName);
    }
    VerifiedAt = started;
    return true;
}

void RefreshLoop() {
    std::unique_lock<std::mutex> stop(StopMutex);
    while (!StopWake.wait_for(stop, std::chrono::milliseconds(RefreshMilliseconds), [] { return StopRefreshing; })) {
        stop.unlock();
        bool kept;
        {
            std::lock_guard<std::mutex> record(RecordMutex);
            kept = Renew();
        }
        stop.lock();
        if (!kept) break;
    }
}

// Without a thread the record is replaced only by the checks before each
// change.
void StartRefresher() {
    StopRefreshing = false;
    RefresherRuns = StartThread(RefreshLoop);
}

void StopRefresher() {
    if (!RefresherRuns) return;
    {
        std::lock_guard<std::mutex> stop(StopMutex);
        StopRefreshing = true;
    }
    StopWake.notify_all();
    JoinThread();
    RefresherRuns = false;
}

// Whether record names a process of this machine since its start and of
// this process's PID namespace: only then does the process number tell
// whether its run still lives.
bool RunOfThisMachine(const Record& record, unsigned long* process) {
    if (record.host != HostName() || record.boot.empty() || record.boot != BootIdentity() ||
        record.space != ProcessNamespace() || record.process.empty())
        return false;
    char* end = nullptr;
    *process = std::strtoul(record.process.c_str(), &end, 10);
    return end && *end == '\0';
}

bool IsEmptyFolder(const fs::path& path) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    return !error && fs::is_directory(status) && fs::is_empty(path, error) && !error;
}

// The claims that the open lock folder's record lists: each the entry that
// was to be renamed and the name claimed for it.
std::vector<std::pair<std::string, std::string>> RecordedClaims() {
    std::vector<std::pair<std::string, std::string>> claims;
    std::string text;
    if (!ReadWholeInLock(ClaimsName, &text)) return claims;
    for (std::size_t at = 0;;) {
        std::size_t middle = text.find('\0', at);
        if (middle == std::string::npos) break;
        std::size_t end = text.find('\0', middle + 1);
        if (end == std::string::npos) break;  // cut short by a kill: that claim was never made
        claims.emplace_back(text.substr(at, middle - at), text.substr(middle + 1, end - middle - 1));
        at = end + 1;
    }
    return claims;
}

bool IsRecordText(const char* name) {
    char text[1024];
    int got = ReadInLock(name, text, sizeof text);
    return got >= 0 && std::strncmp(text, RecordHeading, std::min<std::size_t>(got, std::strlen(RecordHeading))) == 0;
}

// Removes what a dead run left in the open lock folder: its claims that
// are still empty, whose entry was never renamed over them, then its own
// files (a file of a record's name that is no record, nor one cut short by
// a kill, is not romlist's to remove), then the folder, when nothing else
// is in it. The takeover folder, made by this run, goes last.
bool RemoveDeadRunsLock() {
    std::vector<std::pair<std::string, std::string>> claims = RecordedClaims();
    std::error_code error;
    for (std::size_t index = 0; index < claims.size(); ++index) {
        const auto& [existing, claimed] = claims[index];
        std::string removed = RemovedClaimPrefix + std::to_string(index);
        // A claim caught in its removal, moved here: gone if still empty,
        // back under its name if not (and that name is free).
        if (InLock kind = KindInLock(removed.c_str()); kind != InLock::Missing) {
            if (kind == InLock::EmptyFile || kind == InLock::EmptyFolder)
                RemoveInLock(removed.c_str());
            else if (!fs::exists(fs::symlink_status(claimed, error)))
                MoveOutOfLock(removed.c_str(), claimed.c_str());
            continue;
        }
        // The entry still under its old name was never renamed over its
        // claim; one gone may have been, and its claim is then the ROM.
        if (fs::exists(fs::symlink_status(existing, error))) RemoveClaim(claimed.c_str(), static_cast<int>(index));
    }
    RemoveInLock(ClaimsName);
    RemoveInLock(ProbeName);
    for (const char* name : {OwnerName, NewOwnerName, OldOwnerName, SeenName})
        if (IsRecordText(name)) RemoveInLock(name);
    RemoveInLock(TakeoverName);
    return RemoveLockFolder();
}

// Takes over the open lock folder whose record held token and count (both
// empty for one with no record), found stale: only the run that makes the
// takeover folder in it goes on. It moves the record into that folder, the
// same move a live run's refresh makes, so that of a refresh and a takeover
// only one finds the record; and goes on only while the record it moved is
// still the one judged stale, so that a lock kept up or taken anew
// meanwhile is put back and never removed.
void TakeOver(const std::string& token, const std::string& count) {
    if (MakeFolderInLock(TakeoverName) != Made::Made) return;
    bool moved = RenameInLock(OwnerName, SeenName);
    Record record;
    bool known = moved && ReadRecord(SeenName, &record);
    bool same = known ? record.token == token && record.count == count : !moved && token.empty();
    if (!same || !RemoveDeadRunsLock()) {
        if (moved) RenameInLock(SeenName, OwnerName);
        RemoveInLock(TakeoverName);
    }
}

// How long ago path last changed, in seconds; 0 when it cannot be told.
long long AgeOf(const char* path) {
    std::error_code error;
    auto when = fs::last_write_time(path, error);
    if (error) return 0;
    auto age = fs::file_time_type::clock::now() - when;
    return std::chrono::duration_cast<std::chrono::seconds>(age).count();
}

long long ChangeOf(const char* path) {
    std::error_code error;
    auto when = fs::last_write_time(path, error);
    return error ? 0 : static_cast<long long>(when.time_since_epoch().count());
}

// What LockFolder watches of a lock folder held by another run: a change
// to it shows that run alive.
struct Watch {
    std::string token, count;
    long long change = 0;
    bool takeover = false;
    Clock::time_point since;
};

void DieIfStopped() {
    if (int signal = StopSignalCaught()) DieOfStopSignal(signal);
}

FolderLock TakeLockFolder(Clock::time_point deadline) {
    Token = NewToken();
    Watch watched;
    bool watching = false;
    // Each look costs a share a few round trips: looked at less often as
    // the wait goes on.
    for (auto pause = std::chrono::milliseconds(5);; pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
        // A stop signal that comes while the folder is being made waits
        // until it is held, and is then taken at the next step.
        DeferStopSignals = 1;
        long long before = LockClockMilliseconds();
        Made made = MakeLockFolder();
        if (made == Made::Made) {
            // Held from here on, even should its record not be written (a
            // full disk, no descriptor left): a lock folder without one
            // still keeps other runs out while it is kept up to date.
            Holding = true;
            Lost = false;
            Counter = 0;
            TakenAt = TimeNow();
            HasRecord = PutRecord();
            VerifiedAt = before;
            // Without a record (no room, no descriptor left) there is
            // nothing for the thread to replace: the checks before each
            // change keep the lock folder's time up to date.
            if (HasRecord) StartRefresher();
            return FolderLock::Taken;
        }
        DeferStopSignals = 0;
        DieIfStopped();
        if (made == Made::Refused) return FolderLock::Refused;
        if (made == Made::Failed) return FolderLock::Failed;
        switch (OpenLockFolder()) {
            case LockName::Other:
                return FolderLock::NotAFolder;
            case LockName::Missing:
                continue;  // let go meanwhile: made again at once
            case LockName::Failed:
                return FolderLock::Failed;
            case LockName::Folder:
                break;
        }
        Record record;
        bool known = ReadRecord(OwnerName, &record);
        Holder = known ? HolderOf(record) : "";
        unsigned long process = 0;
        bool local = known && RunOfThisMachine(record, &process);
        // A run of this machine that died (this process's own number is a
        // dead run's, given out again), unless a run that took it over died
        // at it: that one's takeover folder must go stale first.
        bool dead = local && (ProcessIsGone(process) || process == ProcessNumber());
        bool takenOver = KindInLock(TakeoverName) != InLock::Missing;
        // What a kill left long ago is cleared at once: a takeover folder,
        // or a lock folder with no record, that stood unchanged for twice
        // the stale time.
        std::string takeoverPath = std::string(FolderLockName) + "/" + TakeoverName;
        if (takenOver && AgeOf(takeoverPath.c_str()) >= 2 * FolderLockStaleSeconds) {
            RemoveInLock(TakeoverName);
            takenOver = false;
        }
        if (dead && !takenOver) {
            TakeOver(record.token, record.count);
        } else if (!known && !takenOver && AgeOf(FolderLockName) >= 2 * FolderLockStaleSeconds) {
            TakeOver("", "");
        } else if (!local || dead) {
            // A run elsewhere: alive while it keeps its record up to date.
            Watch now{known ? record.token : "", known ? record.count : "", ChangeOf(FolderLockName), takenOver,
                      Clock::now()};
            if (!watching || now.token != watched.token || now.count != watched.count ||
                (!known && now.change != watched.change) || now.takeover != watched.takeover) {
                watched = now;
                watching = true;
            } else if (now.since - watched.since >= std::chrono::seconds(FolderLockStaleSeconds)) {
                // Not kept up to date all this while: its run is gone. A
                // takeover folder that stood as long is what a run that died
                // taking over left: it goes first.
                if (now.takeover) RemoveInLock(TakeoverName);
                TakeOver(now.token, now.count);
                watching = false;
            }
        }
        CloseLockFolder();
        // A live run of this machine, even one stopped (a Ctrl-Z), keeps
        // the folder: it is waited for until the deadline
        // (FolderLockWaitSeconds), and the run then gives up.
        if (Clock::now() >= deadline && GetFileAttributesA(FolderLockName) != NoAttributes) return FolderLock::Busy;
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace

FolderLock LockFolder(bool exclusive) {
    if (!exclusive || Holding) return FolderLock::Taken;
    if (!AtExitRegistered) AtExitRegistered = std::atexit(UnlockFolder) == 0;
    CatchStopSignals();
    FolderLock taken = TakeLockFolder(Clock::now() + std::chrono::seconds(FolderLockWaitSeconds));
    if (taken == FolderLock::Taken) TidyLockedFolder();
    return taken;
}

std::string FolderLockHolder() {
    return Holder;
}

LockCheck CheckFolderLock() {
    if (StopSignalCaught()) return LockCheck::Stopped;
    if (!Holding) return LockCheck::Held;
    if (Lost) return LockCheck::Lost;
    // The common case: the thread found the record its own a moment ago.
    if (LockClockMilliseconds() - VerifiedAt < VerifiedMilliseconds) return LockCheck::Held;
    std::lock_guard<std::mutex> record(RecordMutex);
    return Renew() ? LockCheck::Held : LockCheck::Lost;
}

std::string FolderLockTaker() {
    return Taker;
}

void UnlockFolder() {
    if (Holding) {
        StopRefresher();
        if (Claims) std::fclose(Claims);
        Claims = nullptr;
        ClaimCount = 0;
        // Removed only while the record is this run's own (or, where it
        // could not be written, while there is none): a run stopped for long
        // may have lost the folder to one that found it stale. Plain calls
        // on plain strings: a run that ran out of memory lets the folder go
        // too.
        // A record there that cannot be read (no descriptor left) is taken
        // to be the one this run last found its own.
        char record[1024];
        bool readable = ReadInLock(OwnerName, record, sizeof record) >= 0;
        bool missing = !readable && KindInLock(OwnerName) == InLock::Missing;
        bool own = !Lost && (readable ? std::strstr(record, TokenLine) != nullptr : !missing || !HasRecord);
        if (own) {
            // Windows refuses to remove a file that a waiting run is reading
            // at that moment: a few tries.
            for (int attempt = 0; attempt < 20; ++attempt) {
                RemoveInLock(ClaimsName);
                RemoveInLock(ProbeName);
                RemoveInLock(NewOwnerName);
                RemoveInLock(OwnerName);
                if (RemoveLockFolder() || GetFileAttributesA(FolderLockName) == NoAttributes) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        CloseLockFolder();
        Holding = false;
        DeferStopSignals = 0;
    }
    if (int signal = StopSignalCaught()) DieOfStopSignal(signal);
}

int RecordClaim(const char* existing, const char* claimed) {
    if (!Holding) return -1;
    // Made afresh, never opened to append: smbnetfs fails such an open, and
    // its mount with it.
    if (!Claims && !(Claims = CreateInLock(ClaimsName))) return -1;
    std::string record = std::string(existing) + '\0' + claimed + '\0';
    // Flushed at once: the record is in the file before the claim is made,
    // whatever becomes of this process.
    if (std::fwrite(record.data(), 1, record.size(), Claims) != record.size() || std::fflush(Claims) != 0) return -1;
    return ClaimCount++;
}

bool ClaimsAreRecorded() {
    return Holding;
}

std::string ClaimProbePath() {
    return ProbePath;
}

bool RemoveClaim(const char* claimed, int index) {
    if (IsEmptyFolder(claimed)) {
        std::error_code error;
        return fs::remove(claimed, error);  // rmdir takes no folder with anything in it
    }
    // Checked where nobody else looks for it: moved first, then looked at;
    // a move whose reply was lost, there all the same, is looked at too, so
    // that an entry renamed over the claim is moved back out.
    std::string removed = RemovedClaimPrefix + std::to_string(index);
    if (!MoveIntoLock(claimed, removed.c_str()) && KindInLock(removed.c_str()) == InLock::Missing) return false;
    if (KindInLock(removed.c_str()) == InLock::EmptyFile) return RemoveInLock(removed.c_str());
    std::error_code error;
    if (!fs::exists(fs::symlink_status(claimed, error))) MoveOutOfLock(removed.c_str(), claimed);
    return false;
}

}  // namespace os
