// SPDX-License-Identifier: Apache-2.0
// Test helpers: a scratch folder per test, and plain file access.
#include "temp_folder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {
fs::path StartFolder;
fs::path Scratch;
}  // namespace

std::string EnterTempFolder() {
    StartFolder = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "romlist-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Scratch = pattern;
    fs::current_path(Scratch);
    return pattern;
}

void LeaveTempFolder() {
    fs::current_path(StartFolder);
    fs::remove_all(Scratch);
}

void MakeFile(const std::string& name, const std::string& contents) {
    std::ofstream(name, std::ios::binary) << contents;
}

void MakeFolder(const std::string& name) {
    fs::create_directory(name);
}

std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> ListFolder() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("."))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
