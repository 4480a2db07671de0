// SPDX-License-Identifier: Apache-2.0
// What the POSIX files of the platform layer share among themselves, and
// nothing outside src/support/posix/ uses.
#pragma once

#include "../platform.h"

namespace os {

// True when path names a folder itself, not a link to one.
bool IsDirectory(const char* path);

}  // namespace os
