// SPDX-License-Identifier: Apache-2.0
// The ROM-name test, the order of the catalogue, and the list line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "app/romlist.h"
#include "support/platform.h"

namespace {

TEST(IsRom, LooksAtTheLastThreeCharactersInAnyCase) {
    for (const char* rom : {"GAME.SMC", "Game.Smc", "game.smc", "gamesmc", "a.fig", "b.SFC", "x.sFc", "smc", "FIG"})
        EXPECT_TRUE(IsRom(rom)) << rom;
    // Bytes above 127 are never folded, least of all onto ASCII letters.
    for (const char* other : {"game.smc.bak", "game.sm", "smc.txt", "sm", "", ".", "..", "game.smd", "Roms.lst",
                              "game.\xf3\xed\xe3", "game.\xd3\xcd\xc3", "game.sm\xe3", "game.\xe6ig"})
        EXPECT_FALSE(IsRom(other)) << other;
}

TEST(IsRomName, MatchesOnlyTheSuffixItIsGiven) {
    auto is = [](const char* name, const char* suffix) { return IsRomName(name, std::strlen(name), suffix); };
    EXPECT_TRUE(is("Game.FIG", "fig"));
    EXPECT_TRUE(is("gamesFc", "sfc"));
    EXPECT_FALSE(is("Game.FIG", "smc"));
    EXPECT_FALSE(is("Game.FIG", "sfc"));
    EXPECT_FALSE(is("Game.FIGS", "fig"));
    EXPECT_FALSE(is("fi", "fi"));
    EXPECT_FALSE(is("Game.fig", "figs"));
    // Only the length given counts: the bytes past it are not the name's.
    EXPECT_TRUE(IsRomName("Game.smc.bak", 8, "smc"));
    EXPECT_FALSE(IsRomName("Game.smc", 7, "smc"));
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
    ResetCatalogue();
    for (const std::string& name : names) AddToCatalogue(name.c_str(), name.size());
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
    EXPECT_EQ(
        Sorted({"Zed.smc", "[a.smc", "\\b.smc", "]c.smc", "^d.smc", "_e.smc", "`f.smc", "a.smc", "1.smc", "..smc"}),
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
    EXPECT_EQ(
        Sorted({head + "s.smc", head + "_.smc", head + "S.smc", head + "\xe9.smc", head + "[.smc", head + "a.smc"}),
        (std::vector<std::string>{head + "[.smc", head + "_.smc", head + "a.smc", head + "S.smc", head + "s.smc",
                                  head + "\xe9.smc"}));
}

TEST(SortCatalogue, ComparesAtEveryDepthOfALongSharedHead) {
    // The sort compares folded bytes a few at a time and goes deeper only
    // for names that tie: heads that end on either side of such a step, and
    // far past it, must all leave the same order.
    for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 31u, 32u, 33u, 63u, 64u, 65u, 200u}) {
        const std::string head =
            std::string("Series Of Games With One Long Name Head, Volume After Volume ").substr(0, 60) +
            std::string(200, 'X');
        const std::string h = head.substr(0, length);
        EXPECT_EQ(Sorted({h + "s.smc", h + "_.smc", h + "S.smc", h + "\xe9.smc", h + "[.smc", h + "a.smc", h + "B.smc",
                          h + ".smc", h + "\x80.smc", h + "`.smc"}),
                  (std::vector<std::string>{h + ".smc", h + "[.smc", h + "_.smc", h + "`.smc", h + "a.smc", h + "B.smc",
                                            h + "S.smc", h + "s.smc", h + "\x80.smc", h + "\xe9.smc"}))
            << "head of " << length << " bytes";
    }
}

TEST(SortCatalogue, PutsANameBeforeItsLongerSelfAtEveryLength) {
    // A name that ends where another goes on sorts first, wherever it ends.
    std::vector<std::string> names, expected;
    const std::string text = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (std::size_t length = 1; length <= text.size(); ++length) expected.push_back(text.substr(0, length));
    names.assign(expected.rbegin(), expected.rend());
    EXPECT_EQ(Sorted(names), expected);
}

// The order the list must have, written from its definition: ASCII letters
// folded down, bytes unsigned, ties by bytes.
bool ModelBefore(const std::string& a, const std::string& b) {
    auto fold = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]);
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;  // std::string compares bytes as unsigned char
}

TEST(SortCatalogue, AgreesWithItsDefinitionOnManyNamesWithSharedHeads) {
    // Few distinct bytes, the letters of both cases, the punctuation between
    // them and bytes above 127, on heads shared at many lengths: every path
    // through the sort, with ties of every kind.
    const std::string alphabet = "aAbB[_`\x7e\x80\xe9. ";
    // A fixed seed unless ROMLIST_SEED gives one; printed, to replay a failure.
    const char* given = std::getenv("ROMLIST_SEED");
    const unsigned long seed = given && *given ? std::strtoul(given, nullptr, 10) : 20240607;
    std::printf("seed %lu (replay: ROMLIST_SEED=%lu)\n", seed, seed);
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    // Some 1.3 MB of names: the blocks they fill end in names of every
    // length, which the sort reads a byte at a time.
    std::vector<std::string> names;
    for (int i = 0; i < 50000; ++i) {
        std::string name = i % 3 ? names.empty() ? "" : names[random() % names.size()].substr(0, random() % 40) : "";
        for (std::size_t extra = 1 + random() % 12; extra > 0; --extra) name += alphabet[random() % alphabet.size()];
        names.push_back(name + ".smc");
    }
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end(), ModelBefore);
    EXPECT_EQ(Sorted(names), expected);
}

std::string FlippedCase(std::string name) {
    for (char& c : name)
        if (std::isalpha(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) c ^= 0x20;
    return name;
}

TEST(SortCatalogue, ReadsNamesThatEndAtTheEndOfABlock) {
    // The sort reads eight bytes at once where a name's block goes on that
    // far, and a byte at a time near its end: a name that ends there must
    // sort against names read the other way as any name would, at every
    // depth its ties reach.
    const std::string text =
        "aB_[`Ab\xe9"
        "cD]^eF\\gHiJ kL.mN0pQ";
    for (std::size_t length = 1; length <= 28; ++length) {
        const std::string target = text.substr(0, length), shorter = target.substr(0, length - 1);
        // Slot 0 takes the block's first byte; the filler leaves room for
        // the target and its terminator exactly.
        std::vector<std::string> names{std::string(RomBlockSize - 3 - length, 'z'), target};
        for (const std::string& other : {FlippedCase(target), target + "a", target + "_", target + "A", shorter,
                                         shorter + "_", shorter + "A", shorter + "a", shorter + "\x80", shorter + "~"})
            if (other != target && !other.empty()) names.push_back(other);
        ResetCatalogue();
        for (const std::string& name : names) AddToCatalogue(name.c_str(), name.size());
        ASSERT_EQ(RomCatalogue[2] % RomBlockSize + length + 1, RomBlockSize) << "the target ends its block";
        SortCatalogue();
        std::vector<std::string> sorted, expected = names;
        for (int i = 1; i < RomCount(); ++i) sorted.push_back(RomSlot(i));
        std::sort(expected.begin(), expected.end(), ModelBefore);
        EXPECT_EQ(sorted, expected) << "a name of " << length << " bytes at the end of a block";
    }
}

TEST(AsciiLowerEach, FoldsEachOfEightBytesAsAsciiLowerFoldsOne) {
    // Every byte value in every place, beside neighbours that are capitals,
    // small letters, zero and 0xFF, so that no byte's result leaks into the
    // next.
    for (unsigned neighbour : {0x00u, 0x41u, 0x5Au, 0x61u, 0x7Fu, 0x80u, 0xC1u, 0xFFu}) {
        for (unsigned value = 0; value < 256; ++value) {
            for (int place = 0; place < 8; ++place) {
                std::uint64_t bytes = 0, expected = 0;
                for (int i = 0; i < 8; ++i) {
                    unsigned byte = i == place ? value : neighbour;
                    bytes |= std::uint64_t{byte} << (8 * i);
                    expected |= std::uint64_t{os::AsciiLower(static_cast<unsigned char>(byte))} << (8 * i);
                }
                ASSERT_EQ(os::AsciiLowerEach(bytes), expected) << value << " at " << place << " among " << neighbour;
            }
        }
    }
}

TEST(CompareNoCase, FoldsDownAndTakesBytesAsUnsigned) {
    // name, name, the sign of their comparison
    const std::tuple<const char*, const char*, int> cases[] = {
        {"_", "a", -1},
        {"[", "A", -1},
        {"`x", "Ax", -1},
        {"Z", "[", 1},
        {"z", "_", 1},
        {"\xe9", "z", 1},
        {"\x80", "\x7f", 1},
        {"A", "a", -1},
        {"ab", "AB", 1},
        {"aB", "Ab", 1},
        {"Same long head, then _", "SAME LONG HEAD, THEN a", -1},
    };
    for (const auto& [a, b, sign] : cases) {
        int result = CompareNoCase(a, b);
        EXPECT_EQ((result > 0) - (result < 0), sign) << a << " against " << b;
        int reverse = CompareNoCase(b, a);
        EXPECT_EQ((reverse > 0) - (reverse < 0), -sign) << b << " against " << a;
    }
}

TEST(Catalogue, KeepsEveryNameWholeAcrossItsBlocks) {
    // Names whose lengths meet a block's end in every way: filling it to the
    // byte, one byte short or over, and one longer than a whole block.
    std::vector<std::string> names;
    const std::size_t lengths[] = {RomBlockSize - 2,
                                   0,
                                   5,
                                   RomBlockSize - 8,
                                   1,
                                   2,
                                   RomBlockSize + 70000,
                                   3,
                                   RomBlockSize - 1,
                                   RomBlockSize / 2,
                                   RomBlockSize / 2 - 1,
                                   4095,
                                   4095,
                                   4095};
    for (std::size_t i = 0; i < std::size(lengths); ++i)
        names.push_back(std::string(lengths[i], static_cast<char>('a' + i)));
    for (int i = 0; i < 5000; ++i) names.push_back("rom " + std::to_string(i) + ".smc");
    for (int round = 0; round < 2; ++round) {
        ResetCatalogue();
        ASSERT_EQ(RomCount(), 1);
        for (const std::string& name : names) AddToCatalogue(name.c_str(), name.size());
        ASSERT_EQ(RomCount(), static_cast<int>(names.size()) + 1);
        EXPECT_STREQ(RomSlot(0), "");
        for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(RomSlot(static_cast<int>(i) + 1), names[i]) << i;
    }
    ResetCatalogue();
    EXPECT_EQ(RomCount(), 1);
    EXPECT_STREQ(RomSlot(0), "");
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
        {"\xe9"
         "clair.sfc",
         "\xe9"
         "CLAIR.SFC:\xe9"
         "clair\n"},
        {"An Extremely Long Game Titl.smc", "AN EXTREMELY LONG GAME TITL.SMC:An Extremely Long Game Titl\n"},
        // Only ASCII letters change case; bytes above 127 and the
        // punctuation between the cases stay as they are.
        {"abc.Smc", "ABC.SMC:Abc\n"},
        {"\xe9t\xc3\xa9.smc", "\xe9T\xc3\xa9.SMC:\xe9t\xc3\xa9\n"},
        {"[_]`{~}.sfc", "[_]`{~}.SFC:[_]`{~}\n"},
    };
    for (const auto& [name, line] : cases) EXPECT_STREQ(ListLineOf(name), line) << name;
}

TEST(TitleOf, KeepsAllButTheLastFourBytesAndTheCaseOfAllButTheFirst) {
    // name, its title: the cut is never inside a UTF-8 character, and a name
    // of three or four bytes keeps them all.
    const std::pair<const char*, const char*> cases[] = {
        {"mY gAME.smc", "MY gAME"},
        {"_under.sfc", "_under"},
        {"hello", "H"},
        {"a.smc", "A"},
        {"xsmc", "Xsmc"},
        {"smc", "Smc"},
        {"x\xc3\xa9smc", "X"},
        {"\xc3\xa9smc", ""},
        {"Caf\xc3\xa9.smc", "Caf\xc3\xa9"},
    };
    for (const auto& [name, title] : cases) {
        // The title and its terminator, and not a byte more.
        char out[64];
        std::memset(out, '#', sizeof out);
        const char* end = TitleOf(name, std::strlen(name), out);
        EXPECT_STREQ(out, title) << name;
        EXPECT_EQ(end, out + std::strlen(title)) << name;
        EXPECT_EQ(out[std::strlen(title) + 1], '#') << name;
    }
}

TEST(ControlCharacters, OnlyLineBreaksAreFoundAndAllAreEscapedForAWarning) {
    for (const char* bad : {"a\nb.smc", "\r.smc", "two\r\n.fig"})
        EXPECT_TRUE(HoldsLineBreak(bad)) << EscapedNameOf(bad);
    for (const char* good : {"plain.smc", " spaced .smc", "\xc3\xa9.smc", "~.smc", "\x80\xff.smc", "tab\t.fig",
                             "del\x7f.sfc", "\x01.smc", "x\x1f.smc", "\x1b[31m.smc"})
        EXPECT_FALSE(HoldsLineBreak(good)) << EscapedNameOf(good);
    EXPECT_STREQ(EscapedNameOf("a\nb\r\t\\\x01\x7f.smc"), "a\\nb\\r\\t\\\\\\x01\\x7f.smc");
}

}  // namespace
