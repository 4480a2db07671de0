# SPDX-License-Identifier: Apache-2.0
# Installs the manual page gzipped (gzip -9n: no name or time stamp, so the
# same page gives the same bytes), its paths filled in from the prefix of
# this install. Included by the install script, which sets:
#   ROMLIST_MANUAL   doc/romlist.1, the page with @VARIABLE@ placeholders
#   ROMLIST_WORK     a folder of the build tree to work in
#   ROMLIST_GZIP     the gzip program
#   PROJECT_VERSION  the version the page shows
#   ROMLIST_BINDIR, ROMLIST_DATADIR, ROMLIST_DOCDIR, ROMLIST_LIBEXECDIR, ROMLIST_MANDIR
#                    GNUInstallDirs' folders, relative to the prefix or not
# and CMAKE_INSTALL_PREFIX, the prefix of this install.

foreach(dir BINDIR DATADIR DOCDIR LIBEXECDIR MANDIR)
  if(IS_ABSOLUTE "${ROMLIST_${dir}}")
    set(CMAKE_INSTALL_FULL_${dir} "${ROMLIST_${dir}}")
  else()
    set(CMAKE_INSTALL_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${ROMLIST_${dir}}")
  endif()
endforeach()

# A folder of its own, as two installs from one build may run at once.
string(RANDOM LENGTH 12 tag)
set(work "${ROMLIST_WORK}/manual-${tag}")
configure_file("${ROMLIST_MANUAL}" "${work}/romlist.1" @ONLY)
execute_process(COMMAND "${ROMLIST_GZIP}" -9n romlist.1 WORKING_DIRECTORY "${work}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "romlist: gzip of the manual page failed: ${status}")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_FULL_MANDIR}/man1" TYPE FILE FILES "${work}/romlist.1.gz")
file(REMOVE_RECURSE "${work}")
