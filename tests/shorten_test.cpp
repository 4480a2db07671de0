// SPDX-License-Identifier: Apache-2.0
// Shortening of long ROM names: the replacement, and the pass over a real
// folder, which must never replace an existing entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/romlist.h"
#include "support/platform.h"
#include "temp_folder.h"

namespace {

TEST(ShortenedNameOf, KeepsTheFirst27AndLast4Bytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"An Extremely Long Game Title - Part Two (U).smc", "An Extremely Long Game Titl.smc"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh.SMC", "ABCDEFGHIJKLMNOPQRSTUVWXYZa.SMC"},
        {"0123456789012345678901234567.sfc", "012345678901234567890123456.sfc"},
        {"a long name without any dot at allfig", "a long name without any dotlfig"},
    };
    for (const auto& [name, shortened] : cases) EXPECT_STREQ(ShortenedNameOf(name), shortened) << name;
}

TEST(ShortenedNameOf, NeverSplitsAUtf8Character) {
    // "\xc3\xa9" is e-acute (2 bytes), "\xe2\x82\xac" the euro sign (3),
    // "\xf0\x9f\x8e\xae" a game controller (4).
    const std::pair<std::string, std::string> cases[] = {
        // The head's 27th byte ends a character: nothing to move.
        {std::string(25, 'a') + "\xc3\xa9" + "rest of it.smc", std::string(25, 'a') + "\xc3\xa9" + ".smc"},
        // Cutting at 27 would split a character: the head loses its lead byte.
        {std::string(26, 'a') + "\xc3\xa9" + "rest of it.smc", std::string(26, 'a') + ".smc"},
        {std::string(25, 'a') + "\xe2\x82\xac" + "rest of it.smc", std::string(25, 'a') + ".smc"},
        {std::string(24, 'a') + "\xf0\x9f\x8e\xae" + "rest of it.smc", std::string(24, 'a') + ".smc"},
        // The tail would start inside a character: it begins at the next one.
        {std::string(30, 'b') + "\xc3\xa9" + "smc", std::string(27, 'b') + "smc"},
        {std::string(30, 'b') + "\xf0\x9f\x8e\xae" + "smc", std::string(27, 'b') + "smc"},
        // Bytes that form no character around the cut are cut exactly: Latin-1
        // e-acute after 27 letters, a stray continuation byte, a lead byte
        // whose continuation is missing, an overlong form, a surrogate.
        {std::string(27, 'e') + "\xa9" + " in Latin-1 text.smc", std::string(27, 'e') + ".smc"},
        {std::string(26, 'e') + "\xe9" + "t\xe9 in Latin-1.smc", std::string(26, 'e') + "\xe9" + ".smc"},
        {std::string(26, 'a') + "\xe2\x82" + "broken euro.smc", std::string(26, 'a') + "\xe2" + ".smc"},
        {std::string(26, 'a') + "\xc0\xae" + "overlong dot.smc", std::string(26, 'a') + "\xc0" + ".smc"},
        {std::string(26, 'a') + "\xed\xa0\x80" + "surrogate.smc", std::string(26, 'a') + "\xed" + ".smc"},
        {std::string(30, 'b') + "\xa9" + "smc", std::string(27, 'b') + "\xa9" + "smc"},
    };
    for (const auto& [name, shortened] : cases) {
        std::string actual = ShortenedNameOf(name.c_str());
        EXPECT_EQ(actual, shortened) << name;
        EXPECT_LE(actual.size(), static_cast<size_t>(ShortNameLength));
    }
}

class ShortenLongNamesTest : public ::testing::Test {
protected:
    void SetUp() override { EnterTempFolder(); }
    void TearDown() override { LeaveTempFolder(); }
};

const std::string Name31 = std::string(27, 'x') + ".smc";
const std::string Name32 = std::string(28, 'y') + ".smc";

TEST_F(ShortenLongNamesTest, ShortensAbove31AndLeaves31Alone) {
    MakeFile(Name31, "31");
    MakeFile(Name32, "32");
    ShortenLongNames();
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{Name31, std::string(27, 'y') + ".smc"}));
    EXPECT_EQ(ReadFile(std::string(27, 'y') + ".smc"), "32");
}

TEST_F(ShortenLongNamesTest, ShortensALongSubFolderAndNoLongNonRom) {
    const std::string folder = "A Folder Whose Name Is Long Enough.sfc";
    const std::string text = "A long text file that is no rom at all.txt";
    MakeFolder(folder);
    MakeFile(folder + "/inside", "kept");
    MakeFile(text);
    ShortenLongNames();
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{"A Folder Whose Name Is Long.sfc", text}));
    EXPECT_EQ(ReadFile("A Folder Whose Name Is Long.sfc/inside"), "kept");
}

// The collision cases run twice: with the kernel's no-replace rename, and
// with the fallback that file systems without it get.
class NoReplaceTest : public ShortenLongNamesTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ShortenLongNamesTest::SetUp();
#ifdef _WIN32
        if (GetParam()) GTEST_SKIP() << "Windows' own rename never replaces; there is no fallback to try";
#endif
        os::NoReplaceRenameFails = GetParam();
        // The fallback's claims are recorded in the lock folder.
        if (GetParam()) {
            ASSERT_EQ(os::LockFolder(true), os::FolderLock::Taken);
        }
    }
    void TearDown() override {
        os::UnlockFolder();
        os::NoReplaceRenameFails = false;
        ShortenLongNamesTest::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(RenameKinds, NoReplaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "RenameNoReplace"; });

TEST_P(NoReplaceTest, OfTwoNamesThatCollideOnlyOneIsShortened) {
    const std::string a = "Same Twenty-Seven Character Prefix (U).smc";
    const std::string b = "Same Twenty-Seven Character Prefix (E).smc";
    const std::string shortened = "Same Twenty-Seven Character.smc";
    MakeFile(a, "from U");
    MakeFile(b, "from E");
    ShortenLongNames();
    std::vector<std::string> names = ListFolder();
    ASSERT_EQ(names.size(), 2u);
    std::string kept = names[0] == shortened ? names[1] : names[0];
    EXPECT_TRUE(kept == a || kept == b) << kept;
    EXPECT_TRUE(names[0] == shortened || names[1] == shortened) << names[0] << ", " << names[1];
    EXPECT_NE(ReadFile(shortened), ReadFile(kept));
}

TEST_P(NoReplaceTest, NeverReplacesAnExistingFileOrFolder) {
    const std::vector<std::string> entries{"Taken By A File Of That Nam.fig",
                                           "Taken By A File Of That Name Already.fig",
                                           "Taken By A Folder Of That N.smc", "Taken By A Folder Of That Name Too.smc"};
    MakeFile(entries[0], "short file");
    MakeFile(entries[1], "long file");
    MakeFolder(entries[2]);
    MakeFile(entries[3], "long file beside a folder");
    ShortenLongNames();
    EXPECT_EQ(ListFolder(), entries);
    EXPECT_EQ(ReadFile(entries[0]), "short file");
    EXPECT_EQ(ReadFile(entries[1]), "long file");
}

TEST_F(ShortenLongNamesTest, LeavesANameWithAControlCharacterAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows allows no control character in a name";
#endif
    const std::string name = "A long name with a line\nfeed in it.smc";
    MakeFile(name);
    ShortenLongNames();
    EXPECT_EQ(ListFolder(), (std::vector<std::string>{name}));
}

}  // namespace
