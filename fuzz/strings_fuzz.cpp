// SPDX-License-Identifier: Apache-2.0
// Fuzzes the string functions and the pool: results against their
// definitions, and no read or write past a temporary (under ASan).
#include <cstring>

#include "fuzz_input.h"
#include "support/temp_strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int a = data[0], b = static_cast<signed char>(data[1]);
    const std::string text = TextOf(data + 2, size - 2, 4096);
    const int len = static_cast<int>(text.size());
    const char* t = text.c_str();

    const int n = a % (len + 256);  // 0 <= n <= len + 255
    FUZZ_CHECK(LeftOf(t, n) == text.substr(0, static_cast<std::size_t>(std::min(n, len))));
    FUZZ_CHECK(RightOf(t, n) == text.substr(static_cast<std::size_t>(len - std::min(n, len))));

    const int start = 1 + a % (len + 1);  // 1 <= start <= len + 1
    const int count = b < 0 ? -1 : b;
    const std::string mid = MidOf(t, start, count);
    const std::string expected = start > len ? "" : text.substr(static_cast<std::size_t>(start - 1), count < 0 ? std::string::npos : static_cast<std::size_t>(count));
    FUZZ_CHECK(mid == expected);

    const std::string upper = UpperOf(t), lower = LowerOf(t);
    FUZZ_CHECK(upper.size() == text.size() && lower.size() == text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        FUZZ_CHECK(upper[i] == AsciiUpper(text[i]));
        FUZZ_CHECK(lower[i] == AsciiLower(text[i]));
    }

    int codes[10] = {};
    for (std::size_t i = 0; i < 10 && i < size; ++i) codes[i] = data[i];
    const std::string chars = CharsOf(codes[0], codes[1], codes[2], codes[3], codes[4], codes[5], codes[6], codes[7], codes[8], codes[9]);
    std::size_t first_zero = 0;
    while (first_zero < 10 && codes[first_zero] != 0) ++first_zero;
    FUZZ_CHECK(chars.size() == first_zero);

    // A temporary survives 63 more and is zero-filled past its text.
    char* kept = LeftOf(t, len);
    for (int i = 0; i < TempPoolSize - 1; ++i) std::memset(TempString(a), 0x55, static_cast<std::size_t>(a) + TempSlack);
    FUZZ_CHECK(text == kept);
    for (int i = len; i < len + TempSlack; ++i) FUZZ_CHECK(kept[i] == '\0');
    return 0;
}
