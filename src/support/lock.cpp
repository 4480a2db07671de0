// SPDX-License-Identifier: Apache-2.0
// The folder lock's part that is alike on every system: the lock folder
// ".romlist-lock" and its record of who holds it, the wait, the takeover of
// a lock whose run died, the claims recorded in it and their removal.
// posix/lock.cpp and win32/lock.cpp give the system's own lock and the few
// calls this needs of the system.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform.h"
#include "platform_shared.h"

namespace os {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Inside the lock folder: who holds it; the claims its run made; the probe
// of exclusive creates; a folder that the one run taking a dead run's lock
// over makes, so that two runs that both find it stale cannot both take
// it; and the claims that are being removed, by their number in the
// record. Plain strings, so that letting the folder go needs no memory.
constexpr const char* LockFolderPath = FolderLockName;
constexpr const char* OwnerPath = ".romlist-lock/owner";
constexpr const char* ClaimsPath = ".romlist-lock/claims";
constexpr const char* ProbePath = ".romlist-lock/exclusive";
constexpr const char* TakeoverPath = ".romlist-lock/takeover";
constexpr const char* RemovedClaimPrefix = ".romlist-lock/claim-";

// How often a run keeps its record up to date, well within
// FolderLockStaleSeconds.
constexpr int RefreshMilliseconds = 2000;

// This run's hold on the lock folder.
bool Holding = false;
std::string Token;              // names this run in its record
char TokenLine[64];             // its line there
std::FILE* Claims = nullptr;    // the record of its claims, once it has one
int ClaimCount = 0;
bool AtExitRegistered = false;
std::string Holder;             // who held it, for the message

// What a lock folder's record says.
struct Record {
    std::string host, process, boot, token, taken;
};

// What the record's line "key: value" holds for key, or "".
std::string FieldOf(const std::string& text, const std::string& key) {
    std::string start = key + ": ";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, start.size(), start) == 0) return text.substr(at + start.size(), end - at - start.size());
        at = end + 1;
    }
    return "";
}

bool ReadRecord(const std::string& path, Record* record) {
    std::string text;
    if (!ReadWholeFile(path.c_str(), &text)) return false;
    *record = {FieldOf(text, "host"), FieldOf(text, "process"), FieldOf(text, "boot"), FieldOf(text, "token"),
               FieldOf(text, "taken")};
    return !record->token.empty();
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

// The first line of every record.
constexpr const char* RecordHeading = "romlist folder lock\n";

// Writes the record of this run into the lock folder it has just made.
bool WriteOwner() {
    std::FILE* file = std::fopen(OwnerPath, "wb");
    if (!file) return false;
    std::string text = RecordHeading + std::string("host: ") + HostName() +
                       "\nprocess: " + std::to_string(ProcessNumber()) + "\nboot: " + BootIdentity() +
                       "\ntoken: " + Token + "\ntaken: " + TimeNow() + "\n";
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

// The last change of path, or 0 when it names nothing.
long long ChangeOf(const std::string& path) {
    std::error_code error;
    auto when = fs::last_write_time(path, error);
    return error ? 0 : static_cast<long long>(when.time_since_epoch().count());
}

// Marks the lock folder as held by a live run: its record, or the folder
// itself where the record could not be written.
void Refresh() {
    std::error_code error;
    fs::last_write_time(OwnerPath, fs::file_time_type::clock::now(), error);
    if (error) fs::last_write_time(LockFolderPath, fs::file_time_type::clock::now(), error);
}

// Whether record names a process of this machine since its start: only
// then does the process number tell whether its run still lives.
bool RunOfThisMachine(const Record& record, unsigned long* process) {
    if (record.host != HostName() || record.boot != BootIdentity() || record.process.empty()) return false;
    char* end = nullptr;
    *process = std::strtoul(record.process.c_str(), &end, 10);
    return end && *end == '\0';
}

bool IsEmptyFile(const fs::path& path) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    return !error && fs::is_regular_file(status) && fs::file_size(path, error) == 0 && !error;
}

bool IsEmptyFolder(const fs::path& path) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    return !error && fs::is_directory(status) && fs::is_empty(path, error) && !error;
}

// The claims that the record of a lock folder at folder lists: each the
// entry that was to be renamed and the name claimed for it.
std::vector<std::pair<std::string, std::string>> ClaimsIn(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> claims;
    std::string text;
    if (!ReadWholeFile((folder + "/claims").c_str(), &text)) return claims;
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

// Removes the claims a dead run left, only those still empty, whose entry
// was never renamed over them; then its lock folder, when nothing else is
// in it. The takeover folder, made by this run, goes last.
bool RemoveDeadRunsLock() {
    std::vector<std::pair<std::string, std::string>> claims = ClaimsIn(LockFolderPath);
    std::error_code error;
    for (std::size_t index = 0; index < claims.size(); ++index) {
        const auto& [existing, claimed] = claims[index];
        std::string removed = std::string(RemovedClaimPrefix) + std::to_string(index);
        // A claim caught in its removal, moved here: gone if still empty,
        // back under its name if not (and that name is free).
        if (fs::exists(fs::symlink_status(removed, error))) {
            if (IsEmptyFile(removed) || IsEmptyFolder(removed))
                fs::remove(removed, error);
            else if (!fs::exists(fs::symlink_status(claimed, error)))
                fs::rename(removed, claimed, error);
            continue;
        }
        if (fs::exists(fs::symlink_status(existing, error))) RemoveClaim(claimed.c_str(), static_cast<int>(index));
    }
    fs::remove(ClaimsPath, error);
    fs::remove(ProbePath, error);
    // A file of that name that is no record, nor one cut short by a kill,
    // is not romlist's to remove.
    std::string text;
    if (ReadWholeFile(OwnerPath, &text) && std::string_view(RecordHeading).substr(0, text.size()) ==
                                               std::string_view(text).substr(0, std::strlen(RecordHeading)))
        fs::remove(OwnerPath, error);
    fs::remove(TakeoverPath, error);
    return fs::remove(LockFolderPath, error);
}

// Takes over the lock folder whose record held token (empty for one with
// no record), found stale: only the run that makes the takeover folder in
// it goes on, and only while the record is still that one, so that a lock
// taken anew meanwhile is never removed.
void TakeOver(const std::string& token) {
    if (MakeFolder(TakeoverPath) != Made::Made) return;
    Record record;
    bool known = ReadRecord(OwnerPath, &record);
    if ((known ? record.token : std::string()) != token || !RemoveDeadRunsLock()) {
        std::error_code error;
        fs::remove(TakeoverPath, error);
    }
}

// What LockFolder watches of a lock folder held by another run: a change
// to it shows that run alive.
struct Watch {
    std::string token;
    long long change = 0;
    bool takeover = false;
    Clock::time_point since;
};

FolderLock TakeLockFolder(Clock::time_point deadline) {
    Token = NewToken();
    Watch watched;
    bool watching = false;
    // Each look costs a share a few round trips: looked at less often as
    // the wait goes on.
    for (auto pause = std::chrono::milliseconds(5);; pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
        switch (MakeFolder(LockFolderPath)) {
            case Made::Made:
                // Held from here on, even should its record not be written
                // (a full disk, no descriptor left): a lock folder without
                // one still keeps other runs out while it is kept up to date.
                Holding = true;
                // A run that stalled here past FolderLockStaleSeconds may
                // find its lock folder taken over and gone: it waits anew.
                if (!WriteOwner() && GetFileAttributesA(LockFolderPath) == NoAttributes) {
                    Holding = false;
                    break;
                }
                // Without a thread the record is not kept up to date: a run
                // taking longer than FolderLockStaleSeconds may then be
                // taken over from another machine, never from this one,
                // where it is seen to live.
                StartRefresher(Refresh, RefreshMilliseconds);
                return FolderLock::Taken;
            case Made::Refused: return FolderLock::Refused;
            case Made::Failed: return FolderLock::Failed;
            case Made::Exists: break;
        }
        Record record;
        bool known = ReadRecord(OwnerPath, &record);
        Holder = known ? record.host + ", process " + record.process + ", at " + record.taken : "";
        std::error_code error;
        unsigned long process = 0;
        bool local = known && RunOfThisMachine(record, &process);
        // A run of this machine that died (this process's own number is a
        // dead run's, given out again), unless a run that took it over died
        // at it: that one's takeover folder must go stale first.
        bool dead = local && (ProcessIsGone(process) || process == ProcessNumber());
        bool takenOver = fs::exists(TakeoverPath, error);
        if (dead && !takenOver) {
            TakeOver(record.token);
        } else if (!local || dead) {
            // A run elsewhere: alive while it keeps its record up to date.
            Watch now{known ? record.token : "", ChangeOf(known ? OwnerPath : LockFolderPath), takenOver,
                      Clock::now()};
            if (!watching || now.token != watched.token || now.change != watched.change ||
                now.takeover != watched.takeover) {
                watched = now;
                watching = true;
            } else if (now.since - watched.since >= std::chrono::seconds(FolderLockStaleSeconds)) {
                // Not kept up to date all this while: its run is gone. A
                // takeover folder that stood as long is what a run that died
                // taking over left: it goes first.
                if (now.takeover) fs::remove(TakeoverPath, error);
                TakeOver(now.token);
                watching = false;
            }
        }
        // A live run of this machine is waited for however long it was
        // stopped (a Ctrl-Z): it keeps the folder.
        if (Clock::now() >= deadline && fs::exists(LockFolderPath, error)) return FolderLock::Busy;
        std::this_thread::sleep_for(pause);
    }
}

// Whether a record read whole names another run: it holds a whole token
// line that is not this run's. A record cut short (a full disk, a file-size
// limit) can only be this run's own.
bool HoldsOtherToken(const char* record) {
    const char* line = std::strstr(record, "\ntoken: ");
    return line && std::strchr(line + 1, '\n') && !std::strstr(record, TokenLine);
}

}  // namespace

FolderLock LockFolder(bool exclusive) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(FolderLockWaitSeconds);
    // The system's lock only keeps a dry run from reading the folder half
    // changed; a run that cannot have it is still serialised by the lock
    // folder.
    TakeSystemLock(exclusive, deadline);
    if (!exclusive || Holding) return FolderLock::Taken;
    if (!AtExitRegistered) AtExitRegistered = std::atexit(UnlockFolder) == 0;
    FolderLock taken = TakeLockFolder(deadline);
    if (taken != FolderLock::Busy) TidyLockedFolder();
    return taken;
}

std::string FolderLockHolder() {
    return Holder;
}

void UnlockFolder() {
    if (Holding) {
        Holding = false;
        StopRefresher();
        if (Claims) std::fclose(Claims);
        Claims = nullptr;
        // Removed unless another run's record stands in it (this run's own
        // may be missing or cut short, on a full disk): a run stopped for
        // long on another machine's account may have lost the folder to one
        // that found it stale. Plain calls on plain strings: a run that ran
        // out of memory lets the folder go too.
        char record[1024];
        if (ReadSmallFile(OwnerPath, record, sizeof record) < 0 || !HoldsOtherToken(record)) {
            // Windows refuses to remove a file that a waiting run is reading
            // at that moment: a few tries.
            for (int attempt = 0; attempt < 20; ++attempt) {
                RemoveEntry(ClaimsPath);
                RemoveEntry(ProbePath);
                RemoveEntry(OwnerPath);
                if (RemoveEntry(LockFolderPath) || GetFileAttributesA(LockFolderPath) == NoAttributes) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    ReleaseSystemLock();
}

int RecordClaim(const char* existing, const char* claimed) {
    if (!Holding) return -1;
    // Made afresh, never opened to append: smbnetfs fails such an open, and
    // its mount with it.
    if (!Claims && !(Claims = std::fopen(ClaimsPath, "wb"))) return -1;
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
    std::error_code error;
    if (IsEmptyFolder(claimed)) return fs::remove(claimed, error);  // rmdir takes no folder with anything in it
    // Checked where nobody else looks for it: moved first, then looked at.
    std::string removed = std::string(RemovedClaimPrefix) + std::to_string(index);
    fs::rename(claimed, removed, error);
    if (error) return false;
    if (IsEmptyFile(removed)) return fs::remove(removed, error);
    if (!fs::exists(fs::symlink_status(claimed, error))) fs::rename(removed, claimed, error);
    return false;
}

}  // namespace os
