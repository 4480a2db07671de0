// SPDX-License-Identifier: Apache-2.0
// Fuzzes the shortened name: at most 31 bytes, a head and a tail of the
// original, whole UTF-8 characters from valid UTF-8, and the ROM suffix kept.
#include "app/romlist.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string name = NameOf(data, size);
    while (name.size() <= static_cast<std::size_t>(ShortNameLength)) name += name;  // only long names are cut
    if (name.size() > 255) name.resize(255);
    const std::string shortened = ShortenedNameOf(name.c_str());

    FUZZ_CHECK(shortened.size() <= static_cast<std::size_t>(ShortNameLength));
    // A cut moves inwards only off a well-formed character it would split.
    const std::size_t head = SplitStartOf(name, ShortHeadLength);
    std::size_t tailCut = name.size() - ShortTailLength;
    const std::size_t split = SplitStartOf(name, tailCut);
    if (split != tailCut) {
        unsigned char lead = static_cast<unsigned char>(name[split]);
        tailCut = split + (lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2);
    }
    FUZZ_CHECK(shortened == name.substr(0, head) + name.substr(tailCut));
    if (IsValidUtf8(name)) FUZZ_CHECK(IsValidUtf8(shortened));
    const bool asciiEnding = static_cast<unsigned char>(name[name.size() - 3]) < 0x80 &&
                             static_cast<unsigned char>(name[name.size() - 2]) < 0x80 &&
                             static_cast<unsigned char>(name[name.size() - 1]) < 0x80;
    if (asciiEnding) FUZZ_CHECK(IsRom(shortened.c_str()) == IsRom(name.c_str()));
    return 0;
}
