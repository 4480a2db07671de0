// SPDX-License-Identifier: Apache-2.0
// The ROM-name test, the order of the catalogue, and the list line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/romlist.h"

namespace {

TEST(IsRom, LooksAtTheLastThreeCharactersInAnyCase) {
    for (const char* rom : {"GAME.SMC", "Game.Smc", "game.smc", "gamesmc", "a.fig", "b.SFC", "x.sFc", "smc", "FIG"})
        EXPECT_TRUE(IsRom(rom)) << rom;
    for (const char* other : {"game.smc.bak", "game.sm", "smc.txt", "sm", "", ".", "..", "game.smd", "Roms.lst"})
        EXPECT_FALSE(IsRom(other)) << other;
}

TEST(IsRomName, MatchesOnlyTheSuffixItIsGiven) {
    EXPECT_TRUE(IsRomName("Game.FIG", "fig"));
    EXPECT_FALSE(IsRomName("Game.FIG", "smc"));
    EXPECT_FALSE(IsRomName("Game.FIG", "sfc"));
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
    ResetCatalogue();
    for (const std::string& name : names) AddToCatalogue(name.c_str());
    SortCatalogue();
    std::vector<std::string> result;
    for (int i = 1; i < RomCount(); ++i) result.push_back(RomSlot(i));
    return result;
}

TEST(SortCatalogue, OrdersWithoutRegardToCase) {
    EXPECT_EQ(Sorted({"b.smc", "A.fig", "_x.sfc", "ab.fig", "a.smc"}),
              (std::vector<std::string>{"_x.sfc", "A.fig", "a.smc", "ab.fig", "b.smc"}));
}

TEST(SortCatalogue, FoldsLettersDownSoPunctuationBetweenTheCasesSortsFirst) {
    // 0x5B-0x60 lie between 'Z' and 'a'; folded to lower case, they precede
    // every letter. The dot precedes digits and letters.
    EXPECT_EQ(Sorted({"Zed.smc", "[a.smc", "\\b.smc", "]c.smc", "^d.smc", "_e.smc", "`f.smc", "a.smc", "1.smc", "..smc"}),
              (std::vector<std::string>{"..smc", "1.smc", "[a.smc", "\\b.smc", "]c.smc", "^d.smc", "_e.smc", "`f.smc",
                                        "a.smc", "Zed.smc"}));
}

TEST(SortCatalogue, TakesBytesAbove127AsUnsignedAndNeverFoldsThem) {
    // 0xC9 is 'E' with an acute accent in Latin-1; it must not meet 0xE9.
    EXPECT_EQ(Sorted({"\xe9.smc", "z.smc", "\xc9.smc", "\xc3\xa9.smc", "e.smc"}),
              (std::vector<std::string>{"e.smc", "z.smc", "\xc3\xa9.smc", "\xc9.smc", "\xe9.smc"}));
}

TEST(SortCatalogue, ComparesPastALongSharedPrefix) {
    // The names share 24 bytes, more than any key the sort may settle on,
    // then differ at the punctuation between the cases, by case alone, or
    // above 127: a comparator folding up instead of down, or signed bytes,
    // would order them otherwise.
    const std::string head = "Shared Prefix Of 24 Byte";
    EXPECT_EQ(Sorted({head + "s.smc", head + "_.smc", head + "S.smc", head + "\xe9.smc", head + "[.smc", head + "a.smc"}),
              (std::vector<std::string>{head + "[.smc", head + "_.smc", head + "a.smc", head + "S.smc", head + "s.smc",
                                        head + "\xe9.smc"}));
}

TEST(CompareNoCase, PutsAPrefixFirst) {
    EXPECT_LT(CompareNoCase("abc", "ABCD"), 0);
    EXPECT_GT(CompareNoCase("ABCD", "abc"), 0);
    EXPECT_EQ(CompareNoCase("Same.smc", "Same.smc"), 0);
}

TEST(SortCatalogue, BreaksCaseTiesByBytesWhateverTheOrderOfArrival) {
    const std::vector<std::string> expected{"gam.smc", "GAME.smc", "Game.smc", "game.smc", "gameboy.smc"};
    EXPECT_EQ(Sorted({"game.smc", "GAME.smc", "Game.smc", "gam.smc", "gameboy.smc"}), expected);
    EXPECT_EQ(Sorted({"gameboy.smc", "Game.smc", "gam.smc", "game.smc", "GAME.smc"}), expected);
}

TEST(SortCatalogue, KeepsTheEmptySlotZeroAndEveryName) {
    std::vector<std::string> many;
    for (int i = 12000; i > 0; --i) many.push_back("rom" + std::to_string(i) + ".smc");
    std::vector<std::string> sorted = Sorted(many);
    EXPECT_STREQ(RomSlot(0), "");
    ASSERT_EQ(sorted.size(), 12000u);
    EXPECT_EQ(sorted.front(), "rom1.smc");
    EXPECT_EQ(sorted.back(), "rom9999.smc");
}

TEST(ListLineOf, UpperCasesTheNameAndTitlesItWithoutItsLastFour) {
    const std::pair<const char*, const char*> cases[] = {
        {"My Game (E).fig", "MY GAME (E).FIG:My Game (E)\n"},
        {"quest.smc", "QUEST.SMC:Quest\n"},
        {"a.smc", "A.SMC:A\n"},
        {"gamesmc", "GAMESMC:Gam\n"},
        {"xsmc", "XSMC:Xsmc\n"},
        {"smc", "SMC:Smc\n"},
        {"FIG", "FIG:FIG\n"},
        {"\xe9" "clair.sfc", "\xe9" "CLAIR.SFC:\xe9" "clair\n"},
        {"An Extremely Long Game Titl.smc", "AN EXTREMELY LONG GAME TITL.SMC:An Extremely Long Game Titl\n"},
    };
    for (const auto& [name, line] : cases) EXPECT_STREQ(ListLineOf(name), line) << name;
}

TEST(TitleOf, KeepsTheCaseOfAllButTheFirstCharacter) {
    EXPECT_STREQ(TitleOf("mY gAME.smc"), "MY gAME");
    EXPECT_STREQ(TitleOf("_under.sfc"), "_under");
}

TEST(ControlCharacters, AreFoundAndEscapedForAWarning) {
    for (const char* bad : {"a\nb.smc", "\r.smc", "tab\t.fig", "del\x7f.sfc", "\x01.smc", "x\x1f.smc"})
        EXPECT_TRUE(HasControlCharacter(bad)) << EscapedNameOf(bad);
    for (const char* good : {"plain.smc", " spaced .smc", "\xc3\xa9.smc", "~.smc", "\x80\xff.smc"})
        EXPECT_FALSE(HasControlCharacter(good)) << good;
    EXPECT_STREQ(EscapedNameOf("a\nb\r\t\\\x01\x7f.smc"), "a\\nb\\r\\t\\\\\\x01\\x7f.smc");
}

}  // namespace
