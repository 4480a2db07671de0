// SPDX-License-Identifier: Apache-2.0
// What the Windows files of the platform layer share among themselves, and
// nothing outside src/support/win32/ uses.
#pragma once

#include <cstddef>
#include <string>

#include "../platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace os {

// Whether romlist was started from a console, which it then joined; set
// before main.
extern const bool StartedFromConsole;

// The ANSI code page's form of a wide name, and the reverse.
std::string AnsiOf(const wchar_t* wide);
std::wstring WideOf(const char* ansi);

// Writes the system's message for error into out, as LastErrorText gives it.
void SaveErrorText(char* out, std::size_t size, ::DWORD error);

// An entry's identity on its file system: the volume's serial number and
// the file index.
struct Identity {
    ::DWORD volume, high, low;
};

// The file system's identity of the entry path names, itself and not where
// a link leads; false when it names nothing.
bool IdentityOf(const char* path, Identity* identity);

}  // namespace os
