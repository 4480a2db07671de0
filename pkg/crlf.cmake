# SPDX-License-Identifier: Apache-2.0
# Copies the text file FROM to TO with Windows line ends (CR LF), putting
# VERSION where @ROMLIST_VERSION@ stands: cmake -DFROM=... -DTO=...
# -DVERSION=... [-DPACKAGE=msi|zip] -P pkg/crlf.cmake
# With PACKAGE, a line that begins "[msi] " or "[zip] " is kept, without
# that mark, only in that package's copy, so that each README says only what
# its package has; and a rule of '=' under the first line is made as long as
# that line.
file(READ "${FROM}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "@ROMLIST_VERSION@" "${VERSION}" text "${text}")
if(PACKAGE)
  foreach(other msi zip)
    if(NOT other STREQUAL PACKAGE)
      string(REGEX REPLACE "\n\\[${other}\\] [^\n]*" "" text "${text}")
    endif()
  endforeach()
  string(REPLACE "\n[${PACKAGE}] " "\n" text "${text}")
  string(FIND "${text}" "\n" end)
  string(SUBSTRING "${text}" 0 ${end} title)
  string(LENGTH "${title}" length)
  string(REPEAT "=" ${length} rule)
  string(REGEX REPLACE "^([^\n]*)\n=+\n" "\\1\n${rule}\n" text "${text}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TO}" "${text}")
