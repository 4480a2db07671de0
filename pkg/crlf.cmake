# SPDX-License-Identifier: Apache-2.0
# Copies the text file FROM to TO with Windows line ends (CR LF), putting
# VERSION where @ROMLIST_VERSION@ stands: cmake -DFROM=... -DTO=...
# -DVERSION=... -P pkg/crlf.cmake
file(READ "${FROM}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "@ROMLIST_VERSION@" "${VERSION}" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TO}" "${text}")
