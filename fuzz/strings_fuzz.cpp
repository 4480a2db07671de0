// SPDX-License-Identifier: Apache-2.0
// Fuzzes the string functions and the pool: results against their
// definitions, and no read or write past a temporary (under ASan).
#include <cstring>

#include "fuzz_input.h"
#include "support/temp_strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int a = data[0];
    const std::string text = TextOf(data + 2, size - 2, 4096);
    const int len = static_cast<int>(text.size());
    const char* t = text.c_str();

    const int n = a % (len + 256);  // 0 <= n <= len + 255
    FUZZ_CHECK(LeftOf(t, n) == text.substr(0, static_cast<std::size_t>(std::min(n, len))));
    FUZZ_CHECK(RightOf(t, n) == text.substr(static_cast<std::size_t>(len - std::min(n, len))));

    // A temporary survives 63 more and is zero-filled past its text.
    char* kept = LeftOf(t, len);
    for (int i = 0; i < TempPoolSize - 1; ++i)
        std::memset(TempString(a), 0x55, static_cast<std::size_t>(a) + TempSlack);
    FUZZ_CHECK(text == kept);
    for (int i = len; i < len + TempSlack; ++i) FUZZ_CHECK(kept[i] == '\0');
    return 0;
}
