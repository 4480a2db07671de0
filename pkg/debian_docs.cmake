# SPDX-License-Identifier: Apache-2.0
# Makes Debian's changelog.gz and copyright in the current folder from
# SOURCE/changelog and SOURCE/copyright, less the comment lines that head
# them there. gzip -9n, as Debian wants: best compression, no name or time
# stamp. Run as cmake -DSOURCE=DIR -DGZIP=PROGRAM -P debian_docs.cmake.

foreach(name changelog copyright)
  file(READ "${SOURCE}/${name}" text)
  string(REGEX REPLACE "^(#[^\n]*\n)+" "" text "${text}")
  file(WRITE "${name}" "${text}")
endforeach()
execute_process(COMMAND "${GZIP}" -9nf changelog RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "romlist: gzip of the changelog failed: ${status}")
endif()
