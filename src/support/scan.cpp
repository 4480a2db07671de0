// SPDX-License-Identifier: Apache-2.0
// The shared directory walk and the existence test.
#include "scan.h"

#include <cstring>

#include "temp_strings.h"

namespace SearchState {
os::HANDLE handle = nullptr;
os::FindRecord record;
}  // namespace SearchState

namespace {

// TempString adds TempSlack, so this holds NameCapacity bytes: any name the
// platform's record can carry, and its terminator.
constexpr int NameTempLength = os::NameCapacity - TempSlack;

}  // namespace

char* FindFirstName(const char* pattern) {
    char* name = TempString(NameTempLength);
    if (SearchState::handle) os::FindClose(SearchState::handle);
    SearchState::handle = os::FindFirstFileA(pattern, &SearchState::record);
    if (SearchState::handle == os::NoSearch) {
        SearchState::handle = nullptr;
        return name;
    }
    return std::strcpy(name, SearchState::record.cFileName);
}

char* FindNextName() {
    char* name = TempString(NameTempLength);
    if (SearchState::handle && os::FindNextFileA(SearchState::handle, &SearchState::record))
        std::strcpy(name, SearchState::record.cFileName);
    return name;
}

int FileExists(const char* path) {
    os::FindRecord record;
    os::HANDLE search = os::FindFirstFileA(path, &record);
    if (search == os::NoSearch) return 0;
    os::FindClose(search);
    return 1;
}
