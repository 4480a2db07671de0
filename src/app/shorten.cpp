// SPDX-License-Identifier: Apache-2.0
// The shortening pass: ROM names longer than ShortNameLength are renamed in
// place, never over an existing entry.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "romlist.h"
#include "support/platform.h"
#include "support/scan.h"
#include "support/temp_strings.h"

namespace {

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Moves a cut at offset cut by step (-1 or +1) until it falls on the first
// byte of a UTF-8 character. A character is at most four bytes, so a longer
// run of continuation bytes is no UTF-8, and then the cut stays where it was.
int CharacterBoundary(const char* name, int cut, int step) {
    for (int moved = 0; moved <= 3; ++moved)
        if (!IsContinuationByte(name[cut + moved * step])) return cut + moved * step;
    return cut;
}

// The renames a dry run would make, old name to new, and the new names they
// claim, so that a second long name shortening to a claimed one would fail.
std::map<std::string, std::string> PlannedRenames;
std::set<std::string> ClaimedNames;

}  // namespace

void PlanRename(const char* existing, const char* newName) {
    bool taken = os::GetFileAttributesA(newName) != os::NoAttributes || ClaimedNames.count(newName);
    std::printf("rename '%s' -> '%s'%s\n", existing, newName, taken ? ": would fail, the new name exists" : "");
    if (taken) return;
    PlannedRenames[existing] = newName;
    ClaimedNames.insert(newName);
}

const char* NameAfterPlannedRenames(const char* name) {
    auto planned = PlannedRenames.find(name);
    return planned == PlannedRenames.end() ? name : planned->second.c_str();
}

const char* ShortenedNameOf(const char* name) {
    int length = static_cast<int>(std::strlen(name));
    int head = CharacterBoundary(name, ShortHeadLength, -1);
    int tail = length - CharacterBoundary(name, length - ShortTailLength, +1);
    return JoinInto(WorkBuffer, {LeftOf(name, head), RightOf(name, tail)});
}

void ShortenLongNames() {
    std::strcpy(CurrentName, FindFirstName("*.*"));
    while (CurrentName[0] != '\0') {
        if (IsRom(CurrentName) && std::strlen(CurrentName) > ShortNameLength && !HasControlCharacter(CurrentName)) {
            std::strcpy(NewName, ShortenedNameOf(CurrentName));
            if (DryRun)
                PlanRename(CurrentName, NewName);
            else
                os::MoveFileA(CurrentName, NewName);
        }
        std::strcpy(CurrentName, FindNextName());
    }
}
