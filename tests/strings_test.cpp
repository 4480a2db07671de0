// SPDX-License-Identifier: Apache-2.0
// The temporary pool's lifetime and zero fill, the string functions, and
// the text the platform layer makes valid UTF-8 and the paths it joins.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/platform.h"
#include "support/temp_strings.h"

namespace {

// Checks that TempString memory is zero over the requested length plus TempSlack, also when the
// ring hands a slot out again, that a full ring of temporaries keeps its contents, and that LeftOf
// and RightOf return the whole text when the count exceeds its length.
bool AllZero(const char* buffer, int size) {
    for (int i = 0; i < size; ++i)
        if (buffer[i] != '\0') return false;
    return true;
}

TEST(TempString, IsZeroFilledForLengthPlusSlack) {
    EXPECT_TRUE(AllZero(TempString(0), TempSlack));
    EXPECT_TRUE(AllZero(TempString(100), 100 + TempSlack));
}

TEST(TempString, SlotReusedAfterAFullRingIsZeroFilledAgain) {
    // Dirties a full ring, slack included, so that the next loop would meet a leftover 'x' in a
    // slot not cleared again.
    for (int i = 0; i < TempPoolSize; ++i) std::memset(TempString(40), 'x', 40 + TempSlack);
    for (int i = 0; i < TempPoolSize; ++i) ASSERT_TRUE(AllZero(TempString(40), 40 + TempSlack)) << i;
}

TEST(TempString, StaysValidWhile63FurtherTemporariesAreTaken) {
    // The 8 characters fill the requested length, so the terminating zero lands in the slack.
    char* first = std::strcpy(TempString(8), "survivor");
    // With first, these make TempPoolSize temporaries; one more call could reuse first's slot.
    char* others[TempPoolSize - 1];
    for (int i = 0; i < TempPoolSize - 1; ++i) others[i] = std::strcpy(TempString(8), "other");
    EXPECT_STREQ(first, "survivor");
    for (char* other : others) EXPECT_STREQ(other, "other");
}

struct Case {
    const char* expression;
    // std::string owns its text, so the later comparison is by content and needs no live
    // temporary.
    std::string actual;
    std::string expected;
};

TEST(StringFunctions, GiveTheirDocumentedResults) {
    const Case cases[] = {
        {"LeftOf('ab', 5)", LeftOf("ab", 5), "ab"},
        {"LeftOf('abcdef', 3)", LeftOf("abcdef", 3), "abc"},
        {"LeftOf('abc', 0)", LeftOf("abc", 0), ""},
        {"RightOf('ab', 5)", RightOf("ab", 5), "ab"},
        {"RightOf('game.smc', 3)", RightOf("game.smc", 3), "smc"},
        {"RightOf('abc', 0)", RightOf("abc", 0), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.expression;
}

TEST(ValidUtf8, KeepsEveryWellFormedCharacterAndEscapesEveryOtherByte) {
    const Case cases[] = {
        {"ASCII and controls", os::ValidUtf8("Quest\t(E).smc"), "Quest\t(E).smc"},
        {"2, 3 and 4 bytes", os::ValidUtf8("Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae"),
         "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae"},
        {"Latin-1", os::ValidUtf8("Caf\xe9.smc"), "Caf\\xe9.smc"},
        {"a lone continuation", os::ValidUtf8("a\x80-"), "a\\x80-"},
        {"a character cut short", os::ValidUtf8("\xe2\x82"), "\\xe2\\x82"},
        {"a lead byte before ASCII", os::ValidUtf8("\xc3(E)"), "\\xc3(E)"},
        {"an overlong form", os::ValidUtf8("\xc0\xaf\xe0\x80\xaf"), "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"a surrogate", os::ValidUtf8("\xed\xa0\x80"), "\\xed\\xa0\\x80"},
        {"past U+10FFFF", os::ValidUtf8("\xf4\x90\x80\x80\xff"), "\\xf4\\x90\\x80\\x80\\xff"},
        {"the last code point", os::ValidUtf8("\xf4\x8f\xbf\xbf"), "\xf4\x8f\xbf\xbf"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.expression;
}

TEST(JoinPath, AddsTheSystemsSeparatorOnlyWhereNoneEndsTheFolder) {
#ifdef _WIN32
    const Case cases[] = {
        {"a drive's root", os::JoinPath("E:\\", "Hacks"), "E:\\Hacks"},
        {"a folder", os::JoinPath("E:\\Games", "Hacks"), "E:\\Games\\Hacks"},
        {"the current folder", os::JoinPath(".", "Hacks"), ".\\Hacks"},
        {"a slash typed", os::JoinPath("E:/", "Hacks"), "E:/Hacks"},
        {"a drive's current folder", os::JoinPath("E:", "Hacks"), "E:Hacks"},
    };
#else
    const Case cases[] = {
        {"the root", os::JoinPath("/", "Hacks"), "/Hacks"},
        {"a folder", os::JoinPath("/media/card", "Hacks"), "/media/card/Hacks"},
        {"the current folder", os::JoinPath(".", "Hacks"), "./Hacks"},
        {"a slash typed", os::JoinPath("card/", "Hacks"), "card/Hacks"},
        {"a backslash is a name's", os::JoinPath("a\\", "Hacks"), "a\\/Hacks"},
    };
#endif
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.expression;
}

}  // namespace
