// SPDX-License-Identifier: Apache-2.0
// The shared directory walk, the existence test, the no-replace rename and
// the list file beside a path, on real folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "support/platform.h"
#include "support/scan.h"
#include "temp_folder.h"

namespace {

// Runs the platform layer's folder functions against a real temporary folder that each test enters
// on SetUp and leaves on TearDown. A walk is state held behind FindFirstName and FindNextName: the
// first call starts it, each later call moves it on, and an empty string marks its end. Most walk
// tests therefore disturb that state, by stopping early, changing the folder or asking FileExists
// midway, and then compare complete sets of names. The rename tests check what is left on both
// sides of a refused move, once more with the kernel's no-replace rename switched off.
class InTempFolder : public ::testing::Test {
protected:
    void SetUp() override { EnterTempFolder(); }
    void TearDown() override { LeaveTempFolder(); }
};

// Gathers one whole walk. A multiset ignores the order in which the folder gives its entries, yet
// still shows a name returned twice, which a plain set would hide.
std::multiset<std::string> Walk() {
    std::multiset<std::string> names;
    for (std::string name = FindFirstName("*.*"); !name.empty(); name = FindNextName()) names.insert(name);
    return names;
}

using Scan = InTempFolder;

TEST_F(Scan, WalksEveryEntryOnceThenKeepsReturningEmpty) {
    MakeFile("a.smc");
    MakeFile(".hidden");
    MakeFolder("sub.sfc");
    EXPECT_EQ(Walk(), (std::multiset<std::string>{".", "..", ".hidden", "a.smc", "sub.sfc"}));
    // Asking past the end must stay harmless: it neither starts the walk again nor repeats the
    // last name.
    EXPECT_STREQ(FindNextName(), "");
    EXPECT_STREQ(FindNextName(), "");
}

TEST_F(Scan, WalksAndFindsLinksThatLeadNowhere) {
    MakeFile("a.smc");
    // MakeLink returns the reason it could not make the link, and an empty string on success, so a
    // system that refuses links skips the test.
    if (std::string why = MakeLink("nowhere", "dangling.fig"); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(Walk(), (std::multiset<std::string>{".", "..", "a.smc", "dangling.fig"}));
    // The entry itself counts, not what it points to; a test that followed the link would answer 0
    // here.
    EXPECT_EQ(FileExists("dangling.fig"), 1);
}

TEST_F(Scan, FindFirstNameStartsAgainFromTheFirstEntry) {
    MakeFile("a.smc");
    MakeFile("b.smc");
    std::string first = FindFirstName("*.*");
    FindNextName();
    EXPECT_EQ(FindFirstName("*.*"), first);
    // The four are ".", "..", a.smc and b.smc.
    EXPECT_EQ(Walk().size(), 4u);
}

TEST_F(Scan, AnUnmatchedPatternGivesAnEmptyWalk) {
    MakeFile("a.smc");
    EXPECT_STREQ(FindFirstName("missing.smc"), "");
    EXPECT_STREQ(FindNextName(), "");
    EXPECT_STREQ(FindFirstName("*.zip"), "");
    EXPECT_STREQ(FindNextName(), "");
}

TEST_F(Scan, FileExistsCountsAnyEntryTypeAndLeavesTheWalkAlone) {
    MakeFolder("Roms.lst");
    MakeFile("a.smc");
    MakeFile("b.smc");
    // This walk stays open while FileExists is called three times. If those calls shared its
    // state, the loop below would lose or repeat names.
    std::multiset<std::string> seen{FindFirstName("*.*")};
    EXPECT_EQ(FileExists("Roms.lst"), 1);
    EXPECT_EQ(FileExists("a.smc"), 1);
    EXPECT_EQ(FileExists("absent"), 0);
    for (std::string name = FindNextName(); !name.empty(); name = FindNextName()) seen.insert(name);
    EXPECT_EQ(seen, (std::multiset<std::string>{".", "..", "Roms.lst", "a.smc", "b.smc"}));
}

TEST_F(Scan, SeesItsOwnChanges) {
    MakeFile("a.smc");
    MakeFile("b.smc");
    // A walk before the changes, so that a listing remembered from it would show up as stale names
    // afterwards.
    Walk();
    ASSERT_TRUE(os::MoveFileA("a.smc", "renamed.smc"));
    EXPECT_EQ(Walk(), (std::multiset<std::string>{".", "..", "b.smc", "renamed.smc"}));
    ASSERT_TRUE(os::DeleteFileA("b.smc"));
    EXPECT_EQ(Walk(), (std::multiset<std::string>{".", "..", "renamed.smc"}));
}

TEST_F(Scan, EveryWalkReadsTheFolder) {
    MakeFile("a.smc");
    Walk();
    MakeFile("made behind its back.smc");  // not through the platform layer
    EXPECT_EQ(Walk(), (std::multiset<std::string>{".", "..", "a.smc", "made behind its back.smc"}));
}

// Enough names to fill several blocks of a folder's reading.
std::multiset<std::string> MakeManyFiles(int count, const std::string& stem) {
    // Walk returns the two dot entries as well, so they are put in here and the result can be
    // compared with it directly.
    std::multiset<std::string> made{".", ".."};
    for (int i = 0; i < count; ++i) {
        std::string name = stem + " with a name long enough to fill blocks " + std::to_string(i) + ".smc";
        MakeFile(name);
        made.insert(name);
    }
    return made;
}

TEST_F(Scan, AWalkAfterOneLeftHalfwaySeesEveryName) {
    std::multiset<std::string> names = MakeManyFiles(3000, "first");
    Walk();
    // Part of a walk, past its first blocks, then a new walk.
    std::string name = FindFirstName("*.*");
    // One name from FindFirstName and 2000 more reach entry 2001 of 3002 (3000 files and two dot
    // entries), so the walk is still unfinished.
    for (int i = 0; i < 2000; ++i) name = FindNextName();
    ASSERT_FALSE(name.empty());
    MakeFile("added.smc");
    names.insert("added.smc");
    EXPECT_EQ(Walk(), names);
}

TEST_F(Scan, AWalkSeesOnlyItsOwnFolder) {
    MakeFile("first.smc");
    Walk();
    // Swaps the fixture's folder for a fresh one; TearDown then leaves the second.
    LeaveTempFolder();
    EnterTempFolder();
    MakeFile("second.smc");
    EXPECT_EQ(Walk(), (std::multiset<std::string>{".", "..", "second.smc"}));
    MakeFolder("sub");
    EnterFolder("sub");
    EXPECT_EQ(Walk(), (std::multiset<std::string>{".", ".."}));
    // Goes back up, so that TearDown starts from the temporary folder itself.
    EnterFolder("..");
}

TEST_F(Scan, AWalkAfterAnUnfinishedOneSeesEveryName) {
    MakeFile("a.smc");
    FindFirstName("*.*");
    MakeFile("b.smc");
    EXPECT_EQ(Walk(), (std::multiset<std::string>{".", "..", "a.smc", "b.smc"}));
}

using Rename = InTempFolder;

TEST_F(Rename, MovesFilesAndFolders) {
    MakeFile("old.smc", "data");
    MakeFolder("old dir");
    EXPECT_TRUE(os::MoveFileA("old.smc", "new.smc"));
    EXPECT_TRUE(os::MoveFileA("old dir", "new dir"));
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"new dir", "new.smc"}));
    EXPECT_EQ(ReadFile("new.smc"), "data");
}

TEST_F(Rename, NeverReplacesAFileOrAnEmptyFolder) {
    MakeFile("source", "mine");
    MakeFile("file", "theirs");
    MakeFolder("folder");
    // A plain POSIX rename would silently replace "file", so the refusal has to come from the
    // platform layer.
    for (const char* target : {"file", "folder"}) EXPECT_FALSE(os::MoveFileA("source", target)) << target;
    EXPECT_EQ(ReadFile("source"), "mine");
    EXPECT_EQ(ReadFile("file"), "theirs");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"file", "folder", "source"}));
}

TEST_F(Rename, NeverReplacesALink) {
    MakeFile("source", "mine");
    if (std::string why = MakeLink("nowhere", "link"); !why.empty()) GTEST_SKIP() << why;
    EXPECT_FALSE(os::MoveFileA("source", "link"));
    EXPECT_EQ(ReadFile("source"), "mine");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"link", "source"}));
}

TEST_F(Rename, TheFallbackForFileSystemsWithoutNoReplaceNeverReplacesEither) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows' own rename never replaces; there is no fallback to try";
#endif
    // This switch is global: it is put back below, or later tests would run on the fallback too.
    os::NoReplaceRenameFails = true;
    MakeFile("source", "mine");
    // Without a lock folder to record its claims in, no claim is made.
    EXPECT_FALSE(os::MoveFileA("source", "free"));
    EXPECT_TRUE(os::NoSafeRename());
    ASSERT_EQ(os::LockFolder(true), os::FolderLock::Taken);
    MakeFile("file", "theirs");
    MakeFolder("folder");
    ASSERT_EQ(MakeLink("nowhere", "link"), "");
    MakeFolder("moving folder");
    MakeFile("moving folder/inside", "inside");
    // Both kinds of source meet each kind of target. A folder moved onto an empty folder matters
    // most, since POSIX rename allows that.
    for (const char* target : {"file", "folder", "link"}) {
        EXPECT_FALSE(os::MoveFileA("source", target)) << target;
        EXPECT_FALSE(os::MoveFileA("moving folder", target)) << target;
    }
    EXPECT_TRUE(os::MoveFileA("source", "free"));
    // A folder claims its new name with a folder of its own, and takes its place.
    EXPECT_TRUE(os::MoveFileA("moving folder", "moved folder"));
    // The flag set by the refusal without a lock must not outlast moves that succeeded.
    EXPECT_FALSE(os::NoSafeRename());
    os::UnlockFolder();
    os::NoReplaceRenameFails = false;
    EXPECT_EQ(ReadFile("free"), "mine");
    EXPECT_EQ(ReadFile("moved folder/inside"), "inside");
    EXPECT_EQ(ReadFile("file"), "theirs");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"file", "folder", "free", "link", "moved folder"}));
}

TEST_F(Rename, DeleteFileAKeepsFolders) {
    MakeFile("file");
    MakeFolder("folder");
    EXPECT_TRUE(os::DeleteFileA("file"));
    EXPECT_FALSE(os::DeleteFileA("folder"));
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"folder"}));
}

using ListFile = InTempFolder;

// The new list is made beside the list, in its folder, so that a list in a
// sub-folder is foreseen and written alike.
TEST_F(ListFile, AListInASubFolderIsForeseenAndWrittenThere) {
    MakeFolder("sub");
    EXPECT_TRUE(os::CanWriteListFile("sub/Roms.lst"));
    std::FILE* list = nullptr;
    // Keeps 0 bytes of an old list and asks for a new file, not a rewrite in place.
    ASSERT_EQ(os::OpenListFile("sub/Roms.lst", 0, false, &list), os::ListOpen::Opened);
    std::fputs("A.SMC:A\n", list);
    ASSERT_EQ(os::CloseListFile(list, true), os::ListClose::Placed);
    // Only "sub" may appear here: a new list made in the current folder would show beside it.
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"sub"}));
    EnterFolder("sub");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"Roms.lst"}));
    EXPECT_EQ(ReadFile("Roms.lst"), "A.SMC:A\n");
}

}  // namespace
