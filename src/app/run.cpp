// SPDX-License-Identifier: Apache-2.0
// The run sequence, the ROM-name test and the catalogue: collection and sort.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "romlist.h"
#include "support/platform.h"
#include "support/scan.h"
#include "support/temp_strings.h"

char CurrentName[FixedBufferSize];
char NewName[FixedBufferSize];
char MessageText[FixedBufferSize];
char WorkBuffer[1048576];

bool DryRun = false;
bool Verbose = false;
bool WithCompanions = false;

const char* const RomSuffixes[3] = {"smc", "fig", "sfc"};

// Empty until ResetCatalogue: an allocation in a static initialiser runs
// before main, where no handler could report that memory ran out.
std::vector<char> RomNameBytes;
std::vector<std::size_t> RomCatalogue;

char* JoinInto(char* out, std::initializer_list<const char*> pieces) {
    char* end = out;
    for (const char* piece : pieces) {
        std::size_t length = std::strlen(piece);
        std::memcpy(end, piece, length);
        end += length;
    }
    *end = '\0';
    return out;
}

int RomCount() {
    return static_cast<int>(RomCatalogue.size());
}

const char* RomSlot(int index) {
    return RomNameBytes.data() + RomCatalogue[static_cast<std::size_t>(index)];
}

void ResetCatalogue() {
    RomNameBytes.assign(1, '\0');
    RomCatalogue.assign(1, 0);
}

void AddToCatalogue(const char* name) {
    RomCatalogue.push_back(RomNameBytes.size());
    RomNameBytes.insert(RomNameBytes.end(), name, name + std::strlen(name) + 1);
}

void FailRun(const char* text) {
    os::ReportError(text);
    std::exit(1);
}

int FinishOutput(int status) {
    errno = 0;
    bool lost = std::fflush(stdout) != 0;
    // A failed flush empties the buffer, so the reason is only known when
    // something was still waiting in it; an earlier loss shows as I/O error.
    int error = lost && errno ? errno : EIO;
    if (!lost && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "romlist: write error: %s\n", std::strerror(error));
    return 1;
}

namespace {

// A walk that could not read the whole folder must not pass for the folder:
// it would list some ROMs as all of them, or none as an empty folder.
void StopIfUnreadable() {
    if (const char* reason = os::SearchFailed()) {
        std::string text = std::string("romlist: cannot read the folder: ") + reason + "\n";
        FailRun(text.c_str());
    }
}

}  // namespace

int BuildRomList(int, char**, char**) {
    // A run waits for another one in the same folder to end, then sees
    // what it did; a dry run changes nothing, so dry runs may share.
    os::LockFolder(!DryRun);
    ShortenLongNames();
    StopIfUnreadable();
    CollectRomNames();
    StopIfUnreadable();
    if (RomCount() == 1) {
        os::MessageBoxA(os::GetActiveWindow(), "No roms are present in this directory.",
                        "Error Starting Program", os::BoxExclamation | os::BoxOk);
        os::ExitProcess(FinishOutput(0));
    }
    SortCatalogue();
    WriteRomList();
    return 0;
}

namespace {

// Into tail, four bytes: the text LowerOf(RightOf(name, 3)) gives, made on
// the stack. The test runs for every entry of both walks, where two
// temporaries per suffix would cost more than the rest of the pass.
char* LowerTailOf(const char* name, char* tail) {
    std::size_t length = std::strlen(name);
    std::strcpy(tail, name + (length > 3 ? length - 3 : 0));
    return os::_strlwr(tail);
}

}  // namespace

bool IsRomName(const char* name, const char* suffix) {
    char tail[4];
    return std::strcmp(LowerTailOf(name, tail), suffix) == 0;
}

bool IsRom(const char* name) {
    char tail[4];
    LowerTailOf(name, tail);
    return std::any_of(std::begin(RomSuffixes), std::end(RomSuffixes),
                       [&tail](const char* suffix) { return std::strcmp(tail, suffix) == 0; });
}

bool HasControlCharacter(const char* name) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

const char* EscapedNameOf(const char* name) {
    char* out = WorkBuffer;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        switch (*p) {
            case '\n': out += std::sprintf(out, "\\n"); break;
            case '\r': out += std::sprintf(out, "\\r"); break;
            case '\t': out += std::sprintf(out, "\\t"); break;
            case '\\': out += std::sprintf(out, "\\\\"); break;
            default:
                if (*p < 0x20 || *p == 0x7F)
                    out += std::sprintf(out, "\\x%02x", *p);
                else
                    *out++ = static_cast<char>(*p);
        }
    }
    *out = '\0';
    return WorkBuffer;
}

void CollectRomNames() {
    ResetCatalogue();
    std::strcpy(CurrentName, FindFirstName("*.*"));
    while (CurrentName[0] != '\0') {
        if (IsRom(CurrentName)) {
            if (HasControlCharacter(CurrentName)) {
                std::fprintf(stderr, "romlist: skipping '%s': the name holds a control character\n",
                             EscapedNameOf(CurrentName));
            } else {
                const char* listed = DryRun ? NameAfterPlannedRenames(CurrentName) : CurrentName;
                // Windows and FAT forbid ':' in names; elsewhere it makes the
                // line's split into name and title ambiguous.
                if (std::strchr(listed, ':'))
                    std::fprintf(stderr, "romlist: listing '%s': the name holds a colon, which also ends the "
                                 "name in its line\n", listed);
                AddToCatalogue(listed);
            }
        }
        std::strcpy(CurrentName, FindNextName());
    }
}

int CompareNoCase(const char* a, const char* b) {
    int folded = os::_stricmp(a, b);
    return folded != 0 ? folded : std::strcmp(a, b);
}

namespace {

// The first eight bytes of name, ASCII letters folded to lower case, as one
// big-endian number, zero-padded past the end of a shorter name: comparing
// two of these compares those bytes as CompareNoCase does. Most comparisons
// of a sort are settled here, without reaching into the names themselves.
std::uint64_t FoldedPrefixOf(const char* name) {
    char head[9] = {};
    std::strncpy(head, name, 8);
    os::_strlwr(head);
    std::uint64_t key = 0;
    for (char c : std::string_view(head, 8)) key = key << 8 | static_cast<unsigned char>(c);
    return key;
}

}  // namespace

void SortCatalogue() {
    const char* names = RomNameBytes.data();
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    keyed.reserve(RomCatalogue.size() - 1);
    for (auto slot = RomCatalogue.begin() + 1; slot != RomCatalogue.end(); ++slot)
        keyed.emplace_back(FoldedPrefixOf(names + *slot), *slot);
    std::sort(keyed.begin(), keyed.end(), [names](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return CompareNoCase(names + a.second, names + b.second) < 0;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) RomCatalogue[i + 1] = keyed[i].second;
}
