// SPDX-License-Identifier: Apache-2.0
// The list file's platform calls: a new list that begins with the bytes it
// shares with the old one, in a new file or in place; a second name where a
// folder holds the first; leftovers; which old lists may be left alone; and
// a claim of a taken name that never takes it over.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/platform.h"
#include "temp_folder.h"

namespace {

class InTempFolderOfItsOwn : public ::testing::Test {
protected:
    void SetUp() override { EnterTempFolder(); }
    void TearDown() override { LeaveTempFolder(); }
};

using ListReplace = InTempFolderOfItsOwn;

std::string Written(const char* rest, std::uint64_t kept, bool inPlace) {
    std::FILE* list = nullptr;
    if (os::OpenListFile("Roms.lst", kept, inPlace, &list) != os::ListOpen::Opened) return "<refused>";
    std::fputs(rest, list);
    if (os::CloseListFile(list, true) != os::ListClose::Placed) return "<not placed>";
    return ReadFile("Roms.lst");
}

TEST_F(ListReplace, BeginsWithTheBytesItKeepsInANewFileOrInPlace) {
    for (bool inPlace : {false, true}) {
        MakeFile("Roms.lst", "A.SMC:A\nB.SMC:B\nOLD.SMC:Old\n");
        EXPECT_EQ(Written("C.SMC:C\n", 16, inPlace), "A.SMC:A\nB.SMC:B\nC.SMC:C\n") << inPlace;
        EXPECT_EQ(Written("", 8, inPlace), "A.SMC:A\n") << inPlace;
        EXPECT_EQ(ListFolder(), (std::vector<std::string>{"Roms.lst"})) << inPlace;
    }
}

TEST_F(ListReplace, AnInPlaceRewriteGivenUpPutsTheOldListBack) {
    MakeFile("Roms.lst", "A.SMC:A\nOLD.SMC:Old\n");
    std::FILE* list = nullptr;
    ASSERT_EQ(os::OpenListFile("Roms.lst", 8, true, &list), os::ListOpen::Opened);
    std::fputs("NEW.SMC:New\n", list);
    EXPECT_EQ(os::CloseListFile(list, false), os::ListClose::Failed);
    EXPECT_EQ(ReadFile("Roms.lst"), "A.SMC:A\nOLD.SMC:Old\n");
}

TEST_F(ListReplace, AFolderUnderTheNewListsNameIsPassedByAndLeft) {
    MakeFolder(".Roms.lst.romlist-new");
    MakeFile("Roms.lst", "old\n");
    EXPECT_EQ(Written("A.SMC:A\n", 0, false), "A.SMC:A\n");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{".Roms.lst.romlist-new", "Roms.lst"}));
    // With both names held, the list is rewritten in place.
    MakeFolder(".Roms.lst.romlist-new-2");
    EXPECT_EQ(Written("B.SMC:B\n", 0, false), "B.SMC:B\n");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{".Roms.lst.romlist-new", ".Roms.lst.romlist-new-2", "Roms.lst"}));
}

TEST_F(ListReplace, LeftoversAreRemovedButNoFolder) {
    MakeFile(".Roms.lst.romlist-new", "A.SMC:A\n");
    MakeFolder(".Roms.lst.romlist-new-2");
    os::RemoveLeftoverListFile("Roms.lst");
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{".Roms.lst.romlist-new-2"}));
}

TEST_F(ListReplace, OnlyAPlainFileIsAnOldListToLeaveAlone) {
    EXPECT_EQ(os::OpenOldListFile("Roms.lst"), nullptr);
    MakeFile("Roms.lst", "A.SMC:A\n");
    std::FILE* old = os::OpenOldListFile("Roms.lst");
    ASSERT_NE(old, nullptr);
    char bytes[16] = {};
    EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, old), 8u);
    std::fclose(old);
    MakeFolder("folder");
    EXPECT_EQ(os::OpenOldListFile("folder"), nullptr);
    if (MakeLink("Roms.lst", "link").empty()) {
        EXPECT_EQ(os::OpenOldListFile("link"), nullptr);
    }
}

using RenameClaim = InTempFolderOfItsOwn;

// Where the kernel cannot promise a rename that never replaces, the new name
// is claimed by an exclusive create: an empty file already there is no
// claim of this run's, and is never replaced.
TEST_F(RenameClaim, AnEmptyFileUnderTheNewNameIsNeverTakenForAClaim) {
    os::NoReplaceRenameFails = true;
    MakeFile("A Long Name Of A Rom That Waits.smc", "rom");
    MakeFile("A Long Name.smc", "");
    EXPECT_FALSE(os::MoveFileA("A Long Name Of A Rom That Waits.smc", "A Long Name.smc"));
    os::NoReplaceRenameFails = false;
    EXPECT_EQ(ReadFile("A Long Name Of A Rom That Waits.smc"), "rom");
    EXPECT_EQ(ReadFile("A Long Name.smc"), "");
}

}  // namespace
