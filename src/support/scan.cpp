// SPDX-License-Identifier: Apache-2.0
// The shared directory walk and the existence test.
#include "scan.h"

#include <cstring>

#include "temp_strings.h"

namespace {

// The one shared search: its handle (null while none is open) and the record
// the platform fills.
namespace SearchState {
os::HANDLE handle = nullptr;
os::FindRecord record;
}  // namespace SearchState

// A temporary holding the record's name whole, whatever its length.
char* NameOf(const os::FindRecord& record) {
    std::size_t length = std::strlen(record.cFileName);
    // The extra byte is the terminator; TempSlack makes room for it, so an 8-character name copies
    // 9 bytes into a 264-byte buffer.
    return static_cast<char*>(std::memcpy(TempString(static_cast<int>(length)), record.cFileName, length + 1));
}

}  // namespace

char* FindFirstName(const char* pattern) {
    // A walk that ran to its end still holds its handle, which is released here when the next one
    // starts.
    if (SearchState::handle) os::FindClose(SearchState::handle);
    SearchState::handle = os::FindFirstFileA(pattern, &SearchState::record);
    if (SearchState::handle == os::NoSearch) {
        // Both walk functions test the handle for null alone, so NoSearch must not stay in it.
        SearchState::handle = nullptr;
        return TempString(0);
    }
    return NameOf(SearchState::record);
}

char* FindNextName() {
    if (SearchState::handle && os::FindNextFileA(SearchState::handle, &SearchState::record))
        return NameOf(SearchState::record);
    return TempString(0);
}

int FileExists(const char* path) {
    os::FindRecord record;
    os::HANDLE search = os::FindFirstFileA(path, &record);
    if (search == os::NoSearch) return 0;
    // Even a literal name that matched has a search allocated on POSIX, which would leak without
    // this.
    os::FindClose(search);
    return 1;
}
