// SPDX-License-Identifier: Apache-2.0
// Fuzzes the ROM-name test, the title, the list line, the comparator and
// the sort against their definitions.
#include <cstring>

#include "app/romlist.h"
#include "fuzz_input.h"

namespace {

int Sign(int value) {
    return (value > 0) - (value < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t split = size / 2;
    const std::string name = NameOf(data, split), other = NameOf(data + split, size - split);
    const char* n = name.c_str();

    std::string tail = name.size() >= 3 ? name.substr(name.size() - 3) : name;
    for (char& c : tail) c = AsciiLower(c);
    FUZZ_CHECK(IsRom(n) == (tail == "smc" || tail == "fig" || tail == "sfc"));

    std::string title(name.size() + 1, '\0');
    title.resize(static_cast<std::size_t>(TitleOf(n, name.size(), title.data()) - title.data()));
    // Four bytes go, and with them the first bytes of a character they split.
    std::string expected_title(1, AsciiUpper(name[0]));
    const std::size_t cut = name.size() >= 5 ? SplitStartOf(name, name.size() - 4) : name.size();
    expected_title = cut == 0 ? "" : expected_title + name.substr(1, cut - 1);
    FUZZ_CHECK(title == expected_title);

    const std::string line = ListLineOf(n);
    std::string upper = name;
    for (char& c : upper) c = AsciiUpper(c);
    FUZZ_CHECK(line == upper + ":" + title + "\n");
    if (!HoldsLineBreak(n)) FUZZ_CHECK(line.find('\n') == line.size() - 1);

    const int forward = Sign(CompareNoCase(n, other.c_str())), backward = Sign(CompareNoCase(other.c_str(), n));
    FUZZ_CHECK(forward == -backward);
    FUZZ_CHECK((forward == 0) == (name == other));

    // The sort, which compares folded keys a few bytes at a time, orders
    // the two as the comparator does, whichever comes first.
    for (int turn = 0; turn < 2; ++turn) {
        ResetCatalogue();
        AddToCatalogue(turn ? other.c_str() : n, turn ? other.size() : name.size());
        AddToCatalogue(turn ? n : other.c_str(), turn ? name.size() : other.size());
        SortCatalogue();
        FUZZ_CHECK(RomCount() == 3);
        FUZZ_CHECK(CompareNoCase(RomSlot(1), RomSlot(2)) <= 0);
        FUZZ_CHECK((RomSlot(1) == name && RomSlot(2) == other) || (RomSlot(1) == other && RomSlot(2) == name));
    }
    return 0;
}
