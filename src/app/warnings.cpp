// SPDX-License-Identifier: Apache-2.0
// The run's warnings: what it tells besides its boxes and its failures.
#include <cstdio>
#include <string>

#include "romlist.h"

void Warn(const char*, const std::string& text) {
    std::fputs(text.c_str(), stderr);
}
