# SPDX-License-Identifier: Apache-2.0
# Cross-building for 64-bit Windows with Debian's mingw-w64 compilers
# (g++-mingw-w64-x86-64-posix). The posix-threads variant is named outright:
# the win32-threads one has no std::mutex, which GoogleTest needs, and the
# unsuffixed names follow whichever variant the alternatives system picked.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ROMLIST_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ROMLIST_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ROMLIST_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ROMLIST_MINGW_TRIPLET}-windres)
# windres runs the resource script through this preprocessor.
set(CMAKE_RC_FLAGS_INIT "--preprocessor=${ROMLIST_MINGW_TRIPLET}-gcc-posix --preprocessor-arg=-E --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED")

set(CMAKE_FIND_ROOT_PATH /usr/${ROMLIST_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
