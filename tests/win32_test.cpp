// SPDX-License-Identifier: Apache-2.0
// What only the Windows platform layer does: its search of "*.*" or one
// literal name, the read-only file Windows will not remove, the search failure, the folder's
// letter case, the list file written beside and moved over, the folder
// lock between processes, and where the boxes' advice says to run romlist.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "support/platform.h"
#include "support/scan.h"
#include "temp_folder.h"

namespace {

class InTempFolder : public ::testing::Test {
protected:
    void SetUp() override { EnterTempFolder(); }
    void TearDown() override {
        for (const std::string& name : ListFolder()) ::SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_NORMAL);
        LeaveTempFolder();
    }
};

std::set<std::string> Walk(const char* pattern) {
    std::set<std::string> names;
    for (std::string name = FindFirstName(pattern); !name.empty(); name = FindNextName()) names.insert(name);
    return names;
}

void MakeReadOnly(const std::string& name) {
    ASSERT_TRUE(::SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_READONLY)) << name;
}

using Win32Search = InTempFolder;

// Only "*.*" walks the folder: any other pattern is one literal name, so
// wildcards that Windows' own search would read (ignoring case, and trying
// the 8.3 names too) find nothing.
TEST_F(Win32Search, OnlyStarDotStarWalksAndOtherWildcardsAreNoPattern) {
    for (const char* name : {"game.smc", "Game.fig", "notes.txt", "x1.sfc", "[odd].smc"}) MakeFile(name);
    EXPECT_EQ(Walk("*.*"),
              (std::set<std::string>{".", "..", "game.smc", "Game.fig", "notes.txt", "x1.sfc", "[odd].smc"}));
    for (const char* pattern : {"*", "*.smc", "?ame.*", "[gG]ame.fi?", "*s*c"})
        EXPECT_EQ(Walk(pattern), (std::set<std::string>{})) << pattern;
}

TEST_F(Win32Search, ALiteralPatternFindsOneEntryOfAnyType) {
    MakeFile("a.smc");
    MakeFolder("sub.sfc");
    EXPECT_EQ(Walk("a.smc"), (std::set<std::string>{"a.smc"}));
    EXPECT_EQ(Walk("sub.sfc"), (std::set<std::string>{"sub.sfc"}));
    EXPECT_EQ(Walk("b.smc"), (std::set<std::string>{}));
}

TEST_F(Win32Search, SearchFailedStaysNullAfterFullWalks) {
    MakeFile("a.smc");
    Walk("*.*");
    Walk("missing.smc");
    EXPECT_EQ(os::SearchFailed(), nullptr);
}

using Win32Case = InTempFolder;

TEST_F(Win32Case, FolderIgnoresCaseOnlyForAnExistingNameWithLetters) {
    MakeFile("Quest.smc");
    MakeFile("1234.567");
    EXPECT_TRUE(os::FolderIgnoresCase("Quest.smc"));
    EXPECT_TRUE(os::FolderIgnoresCase("quest.SMC"));
    EXPECT_FALSE(os::FolderIgnoresCase("Absent.smc"));
    EXPECT_FALSE(os::FolderIgnoresCase("1234.567"));
}

using Win32Files = InTempFolder;

TEST_F(Win32Files, DeleteFileARefusesAReadOnlyFileAsWindowsDoes) {
    MakeFile("kept.smc", "kept");
    MakeReadOnly("kept.smc");
    EXPECT_FALSE(os::DeleteFileA("kept.smc"));
    EXPECT_EQ(ReadFile("kept.smc"), "kept");
}

TEST_F(Win32Files, TheListIsWrittenInBinaryModeAndAReadOnlyOneIsRefused) {
    MakeFile("Roms.lst", "an old list that is longer\r\n");
    std::FILE* list = nullptr;
    ASSERT_EQ(os::OpenListFile("Roms.lst", 0, false, &list), os::ListOpen::Opened);
    std::fputs("A.SMC:A\n", list);
    EXPECT_EQ(os::CloseListFile(list, true), os::ListClose::Placed);
    EXPECT_EQ(ReadFile("Roms.lst"), "A.SMC:A\n");
    MakeReadOnly("Roms.lst");
    list = nullptr;
    EXPECT_EQ(os::OpenListFile("Roms.lst", 0, false, &list), os::ListOpen::Refused);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ReadFile("Roms.lst"), "A.SMC:A\n");
}

const char* const NewList = ".Roms.lst.romlist-new";

bool IsHidden(const char* name) {
    DWORD attributes = ::GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(Win32Files, AListIsWrittenBesideThenMovedOverTheOldOne) {
    MakeFile("Roms.lst", "the old list\n");
    std::FILE* list = nullptr;
    ASSERT_EQ(os::OpenListFile("Roms.lst", 0, false, &list), os::ListOpen::Opened);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{NewList, "Roms.lst"}));
    std::fputs("A.SMC:A\nB.SMC:B\n", list);
    EXPECT_EQ(ReadFile("Roms.lst"), "the old list\n");
    EXPECT_EQ(os::CloseListFile(list, true), os::ListClose::Placed);
    EXPECT_EQ(ReadFile("Roms.lst"), "A.SMC:A\nB.SMC:B\n");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"Roms.lst"}));
    EXPECT_FALSE(IsHidden("Roms.lst"));
}

TEST_F(Win32Files, ADiscardedListLeavesTheOldOne) {
    MakeFile("Roms.lst", "the old list\n");
    std::FILE* list = nullptr;
    ASSERT_EQ(os::OpenListFile("Roms.lst", 0, false, &list), os::ListOpen::Opened);
    std::fputs("half a list", list);
    EXPECT_EQ(os::CloseListFile(list, false), os::ListClose::Failed);
    EXPECT_EQ(ReadFile("Roms.lst"), "the old list\n");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"Roms.lst"}));
}

// Another program holds Roms.lst open, sharing reading and writing but not
// deletion: the new list cannot be moved over it, so it is rewritten in
// place, which that program sees.
TEST_F(Win32Files, AListHeldOpenWithoutDeleteSharingIsRewrittenInPlace) {
    MakeFile("Roms.lst", "A.SMC:A\nOLD.SMC:Old\n");
    HANDLE held = ::CreateFileA("Roms.lst", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::FILE* list = nullptr;
    ASSERT_EQ(os::OpenListFile("Roms.lst", 8, false, &list), os::ListOpen::Opened);
    std::fputs("B.SMC:B\n", list);
    EXPECT_EQ(os::CloseListFile(list, true), os::ListClose::InPlaceNeeded);
    EXPECT_EQ(ReadFile("Roms.lst"), "A.SMC:A\nOLD.SMC:Old\n");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"Roms.lst"}));
    ASSERT_EQ(os::OpenListFile("Roms.lst", 8, true, &list), os::ListOpen::Opened);
    std::fputs("B.SMC:B\n", list);
    EXPECT_EQ(os::CloseListFile(list, true), os::ListClose::Placed);
    char seen[64] = {};
    DWORD got = 0;
    EXPECT_TRUE(::ReadFile(held, seen, sizeof seen - 1, &got, nullptr));
    EXPECT_EQ(std::string(seen, got), "A.SMC:A\nB.SMC:B\n");
    ::CloseHandle(held);
    // Given up, an in-place rewrite puts the old list back.
    ASSERT_EQ(os::OpenListFile("Roms.lst", 0, true, &list), os::ListOpen::Opened);
    std::fputs("half a list", list);
    EXPECT_EQ(os::CloseListFile(list, false), os::ListClose::Failed);
    EXPECT_EQ(ReadFile("Roms.lst"), "A.SMC:A\nB.SMC:B\n");
}

// Whatever sharing another program holds the list with, a list it keeps
// from being deleted is never replaced, and the new list, not placed, is
// offered to be written in place; the old one stays whole meanwhile.
TEST_F(Win32Files, AListHeldOpenInAnyShareModeAsksForTheRewriteInPlace) {
    for (DWORD sharing : {DWORD{0}, DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
        MakeFile("Roms.lst", "A.SMC:A\n");
        HANDLE held =
            ::CreateFileA("Roms.lst", GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << sharing;
        std::FILE* list = nullptr;
        ASSERT_EQ(os::OpenListFile("Roms.lst", 0, false, &list), os::ListOpen::Opened) << sharing;
        std::fputs("B.SMC:B\n", list);
        EXPECT_EQ(os::CloseListFile(list, true), os::ListClose::InPlaceNeeded) << sharing;
        ::CloseHandle(held);
        EXPECT_EQ(ReadFile("Roms.lst"), "A.SMC:A\n") << sharing;
        EXPECT_EQ(ListFolder(), (std::vector<std::string>{"Roms.lst"})) << sharing;
    }
}

// A list with a second hard link is never rewritten in place: the other
// name would change with it.
TEST_F(Win32Files, AListWithASecondLinkIsNotRewrittenInPlace) {
    MakeFile("Roms.lst", "A.SMC:A\n");
    if (!::CreateHardLinkA("other.txt", "Roms.lst", nullptr)) GTEST_SKIP() << "no hard links here";
    std::FILE* list = nullptr;
    EXPECT_EQ(os::OpenListFile("Roms.lst", 0, true, &list), os::ListOpen::Refused);
    if (list) os::CloseListFile(list, true);
    EXPECT_EQ(ReadFile("Roms.lst"), "A.SMC:A\n");
    EXPECT_EQ(ReadFile("other.txt"), "A.SMC:A\n");
    EXPECT_EQ(os::OpenOldListFile("Roms.lst"), nullptr);
}

TEST_F(Win32Files, AListThatIsAFolderOrReadOnlyIsRefusedAndForeseen) {
    MakeFile("Roms.lst", "read-only list\n");
    MakeReadOnly("Roms.lst");
    MakeFolder("sub");
    MakeFolder("sub/Roms.lst");
    for (const char* path : {"Roms.lst", "sub/Roms.lst"}) {
        std::FILE* list = nullptr;
        EXPECT_FALSE(os::CanWriteListFile(path)) << path;
        EXPECT_EQ(os::OpenListFile(path, 0, false, &list), os::ListOpen::Refused) << path;
        EXPECT_EQ(list, nullptr) << path;
    }
    EXPECT_EQ(ReadFile("Roms.lst"), "read-only list\n");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"Roms.lst", "sub"}));
    EnterFolder("sub");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"Roms.lst"}));
    EnterFolder("..");
}

TEST_F(Win32Files, CanWriteListFileLeavesNothingBehind) {
    EXPECT_TRUE(os::CanWriteListFile("Roms.lst"));
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{}));
    MakeFile("Roms.lst", "old");
    MakeFile(NewList, "left by a run that died");
    EXPECT_TRUE(os::CanWriteListFile("Roms.lst"));
    EXPECT_EQ(ReadFile(NewList), "left by a run that died");
    EXPECT_EQ(ReadFile("Roms.lst"), "old");
}

// A lock_holder process: takes the lock of folder, says "locked" on its
// standard output, holds the lock for milliseconds, and ends. The locks are
// taken in other processes only: one is held until its process ends, and a
// folder made later may get the file index of one removed before it.
struct Holder {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;
};

Holder StartHolder(const std::string& folder, int milliseconds, const char* kind = "exclusive", bool unlock = false) {
    char self[MAX_PATH];
    DWORD length = ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string program =
        std::filesystem::path(std::string(self, length)).parent_path().string() + "\\" ROMLIST_LOCK_HOLDER;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    Holder holder;
    if (!::CreatePipe(&read, &write, &inherit, 0)) return holder;
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::string command = "\"" + program + "\" \"" + folder + "\" " + std::to_string(milliseconds) + " " + kind +
                          (unlock ? " unlock" : "");
    if (::CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                         &holder.process))
        holder.output = read;
    else
        ::CloseHandle(read);
    ::CloseHandle(write);
    return holder;
}

// Blocks until the holder says it holds the lock; otherwise fails with
// what it said and, once it has ended, its status (its reason is on
// standard error).
::testing::AssertionResult SaysLocked(const Holder& holder) {
    char said[16] = {};
    DWORD got = 0, total = 0;
    while (total < 6 && ::ReadFile(holder.output, said + total, 6 - total, &got, nullptr) && got > 0) total += got;
    if (std::string(said, total) == "locked") return ::testing::AssertionSuccess();
    DWORD status = STILL_ACTIVE;
    ::WaitForSingleObject(holder.process.hProcess, 30000);
    ::GetExitCodeProcess(holder.process.hProcess, &status);
    return ::testing::AssertionFailure() << "the holder said '" << std::string(said, total)
                                         << "' and ended with status " << status;
}

bool HasEnded(const Holder& holder) {
    return ::WaitForSingleObject(holder.process.hProcess, 0) == WAIT_OBJECT_0;
}

void Finish(Holder& holder) {
    ::WaitForSingleObject(holder.process.hProcess, 30000);
    ::CloseHandle(holder.process.hProcess);
    ::CloseHandle(holder.process.hThread);
    ::CloseHandle(holder.output);
}

using Win32Lock = InTempFolder;

TEST_F(Win32Lock, ASecondRunWaitsUntilTheFirstHasEnded) {
    std::string folder = std::filesystem::current_path().string();
    Holder first = StartHolder(folder, 1500);
    ASSERT_NE(first.output, nullptr) << "cannot start " ROMLIST_LOCK_HOLDER;
    ASSERT_TRUE(SaysLocked(first));
    Holder second = StartHolder(folder, 0);
    ASSERT_NE(second.output, nullptr);
    EXPECT_FALSE(HasEnded(first)) << "the first run ended before the second started";
    ASSERT_TRUE(SaysLocked(second));
    EXPECT_TRUE(HasEnded(first)) << "the second run took the folder while the first held it";
    Finish(first);
    Finish(second);
}

// A run lets the folder go before its box: a second run takes it at once,
// while the first still shows its box; and the lock folder is gone.
TEST_F(Win32Lock, ARunThatLetsTheFolderGoKeepsNoOtherRunWaiting) {
    std::string folder = std::filesystem::current_path().string();
    Holder first = StartHolder(folder, 3000, "exclusive", true);
    ASSERT_NE(first.output, nullptr) << "cannot start " ROMLIST_LOCK_HOLDER;
    ASSERT_TRUE(SaysLocked(first));
    EXPECT_FALSE(std::filesystem::exists(os::FolderLockName)) << "the lock folder stays after UnlockFolder";
    Holder second = StartHolder(folder, 0);
    ASSERT_TRUE(SaysLocked(second));
    EXPECT_FALSE(HasEnded(first)) << "the second run waited for the first to end";
    Finish(first);
    Finish(second);
    EXPECT_FALSE(std::filesystem::exists(os::FolderLockName)) << "a lock folder left";
}

// The lock folder is made while a run holds the folder, and removed when
// its process ends.
TEST_F(Win32Lock, TheLockFolderIsMadeAndRemoved) {
    std::string folder = std::filesystem::current_path().string();
    Holder holder = StartHolder(folder, 1500);
    ASSERT_NE(holder.output, nullptr) << "cannot start " ROMLIST_LOCK_HOLDER;
    ASSERT_TRUE(SaysLocked(holder));
    EXPECT_TRUE(std::filesystem::is_directory(os::FolderLockName));
    EXPECT_EQ(ReadFile(std::string(os::FolderLockName) + "/owner").rfind("romlist folder lock\n", 0), 0u);
    Finish(holder);
    EXPECT_FALSE(std::filesystem::exists(os::FolderLockName));
}

TEST_F(Win32Lock, RunsInOtherFoldersDoNotWait) {
    MakeFolder("one");
    MakeFolder("two");
    Holder first = StartHolder((std::filesystem::current_path() / "one").string(), 3000);
    ASSERT_NE(first.output, nullptr) << "cannot start " ROMLIST_LOCK_HOLDER;
    ASSERT_TRUE(SaysLocked(first));
    Holder second = StartHolder((std::filesystem::current_path() / "two").string(), 0);
    ASSERT_TRUE(SaysLocked(second));
    EXPECT_FALSE(HasEnded(first)) << "the run in another folder waited for the first";
    Finish(first);
    Finish(second);
}

TEST_F(Win32Lock, AnExclusiveLockRemovesALeftoverNewListAndASharedOneKeepsIt) {
    std::string folder = std::filesystem::current_path().string();
    MakeFile(NewList, "left by a run that died");
    Holder shared = StartHolder(folder, 0, "shared");
    ASSERT_NE(shared.output, nullptr) << "cannot start " ROMLIST_LOCK_HOLDER;
    ASSERT_TRUE(SaysLocked(shared));
    Finish(shared);
    EXPECT_EQ(ReadFile(NewList), "left by a run that died");
    Holder exclusive = StartHolder(folder, 0);
    ASSERT_TRUE(SaysLocked(exclusive));
    Finish(exclusive);
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{}));
}

// The advice names the romlist.com beside the program that runs, wherever
// it was unpacked or installed: here this test program's own folder.
TEST(Win32Advice, NamesTheRomlistComBesideTheRunningProgram) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::string folder = std::filesystem::path(self).parent_path().string();
    EXPECT_EQ(std::string(os::WhereAdviceRuns()),
              "Run these in a command prompt in the folder, romlist being:\r\n" + folder + "\\romlist.com");
    EXPECT_EQ(folder.find_first_of(" &()"), std::string::npos) << "a build folder that needs quotes: " << folder;
}

TEST(Win32Console, BoxesAreDialogsUnlessStartedFromAConsole) {
    // A console program always has a console: its own, or its parent's.
    EXPECT_FALSE(os::BoxesAreDialogs());
}

}  // namespace
