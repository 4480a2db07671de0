// SPDX-License-Identifier: Apache-2.0
// Test helpers: a scratch folder per test, and plain file access, over
// std::filesystem so that they work alike on POSIX systems and Windows.
#include "temp_folder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/platform.h"

namespace fs = std::filesystem;

namespace {
#ifdef ROMLIST_SCRATCH_TAG
constexpr const char* ScratchTag = ROMLIST_SCRATCH_TAG "-";
#else
constexpr const char* ScratchTag = "";
#endif
fs::path StartFolder;
fs::path Scratch;
}  // namespace

std::string EnterTempFolder() {
    StartFolder = fs::current_path();
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        // The build's tag tells this suite's scratch folders, and the
        // journals that name them, from another build's (tests/own_files.py).
        fs::path candidate = fs::temp_directory_path() / ("romlist-test-" + std::string(ScratchTag) + std::to_string(random()));
        if (fs::create_directory(candidate)) {
            Scratch = candidate;
            break;
        }
        if (attempt == 100) throw std::runtime_error("no fresh scratch folder name in 100 tries");
    }
    fs::current_path(Scratch);
    return Scratch.string();
}

void LeaveTempFolder() {
    fs::current_path(StartFolder);
    fs::remove_all(Scratch);
}

void EnterFolder(const std::string& name) {
    fs::current_path(name);
}

void MakeFile(const std::string& name, const std::string& contents) {
    std::ofstream(name, std::ios::binary) << contents;
}

void MakeFolder(const std::string& name) {
    fs::create_directory(name);
}

std::string MakeLink(const std::string& target, const std::string& name) {
    std::error_code error;
    fs::create_symlink(target, name, error);
    return error ? "cannot make a symbolic link here: " + error.message() : "";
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
    // The lock folder of a test that holds the folder is none of its entries.
    for (const auto& entry : fs::directory_iterator("."))
        if (entry.path().filename() != os::FolderLockName) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
