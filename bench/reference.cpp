// SPDX-License-Identifier: Apache-2.0
// The floor romlist is measured against: the same catalogue job done the most
// direct way. One readdir pass, the suffix test, a sort of pointers with the
// same comparison, one buffered write. It renames nothing and checks little.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>

namespace {

unsigned char Fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

unsigned char Upper(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

bool IsRom(const char* name, std::size_t length) {
    if (length < 3) return false;
    char tail[4] = {static_cast<char>(Fold(name[length - 3])), static_cast<char>(Fold(name[length - 2])),
                    static_cast<char>(Fold(name[length - 1])), 0};
    return !std::strcmp(tail, "smc") || !std::strcmp(tail, "fig") || !std::strcmp(tail, "sfc");
}

bool Before(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && Fold(*x) == Fold(*y)) ++x, ++y;
    int folded = Fold(*x) - Fold(*y);
    return folded != 0 ? folded < 0 : std::strcmp(a, b) < 0;
}

}  // namespace

int main() {
    DIR* dir = opendir(".");
    if (!dir) return 1;
    std::vector<char*> names;
    while (dirent* entry = readdir(dir)) {
        std::size_t length = std::strlen(entry->d_name);
        if (IsRom(entry->d_name, length)) names.push_back(strdup(entry->d_name));
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), Before);
    std::string out;
    for (const char* name : names) {
        std::size_t length = std::strlen(name);
        for (std::size_t i = 0; i < length; ++i) out += static_cast<char>(Upper(static_cast<unsigned char>(name[i])));
        out += ':';
        if (length > 0) out += static_cast<char>(Upper(static_cast<unsigned char>(name[0])));
        if (length > 5) out.append(name + 1, length - 5);
        else if (length > 1) out.append(name + 1, length - 1);
        out += '\n';
    }
    std::FILE* file = std::fopen("Roms.lst", "wb");
    if (!file) return 1;
    std::fwrite(out.data(), 1, out.size(), file);
    return std::fclose(file) != 0;
}
