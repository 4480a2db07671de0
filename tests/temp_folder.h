// SPDX-License-Identifier: Apache-2.0
// A temporary folder that a test works in as its current directory, and the
// small file helpers the tests share.
#pragma once

#include <string>
#include <vector>

// Creates a fresh empty folder, makes it the current directory, and returns
// its path. LeaveTempFolder removes it and returns to where the test started.
std::string EnterTempFolder();
void LeaveTempFolder();

// Makes name, relative to the current directory, the current directory.
void EnterFolder(const std::string& name);

// Creates a file holding contents, or a directory, in the current directory.
void MakeFile(const std::string& name, const std::string& contents = "");
void MakeFolder(const std::string& name);

// Creates a symbolic link name to target. Returns "" on success, else why
// not: Windows lets only some users make them, Wine none.
std::string MakeLink(const std::string& target, const std::string& name);

// The contents of a file, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& name);

// The current directory's entry names, '.' and '..' left out, sorted by bytes.
std::vector<std::string> ListFolder();
