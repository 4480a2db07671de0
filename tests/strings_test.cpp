// SPDX-License-Identifier: Apache-2.0
// The temporary pool's lifetime and zero fill, and the string functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace
