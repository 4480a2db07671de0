# SPDX-License-Identifier: Apache-2.0
# Installs the file managers' actions with the path of the undo's question,
# libexec/romlist/ask-undo, filled in from the prefix of this install, as
# the manual's paths are (pkg/install_manual.cmake). Included by the
# install script, which sets:
#   ROMLIST_SOURCE     the source folder
#   ROMLIST_WORK       a folder of the build tree to work in
#   ROMLIST_DATADIR, ROMLIST_LIBEXECDIR
#                      GNUInstallDirs' folders, relative to the prefix or not
# and CMAKE_INSTALL_PREFIX, the prefix of this install.

foreach(dir DATADIR LIBEXECDIR)
  if(IS_ABSOLUTE "${ROMLIST_${dir}}")
    set(full_${dir} "${ROMLIST_${dir}}")
  else()
    set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${ROMLIST_${dir}}")
  endif()
endforeach()
set(ROMLIST_ASK_UNDO "${full_LIBEXECDIR}/romlist/ask-undo")

# A folder of its own, as two installs from one build may run at once.
string(RANDOM LENGTH 12 tag)
set(work "${ROMLIST_WORK}/actions-${tag}")
configure_file("${ROMLIST_SOURCE}/res/romlist-dolphin.desktop" "${work}/kio/romlist.desktop" @ONLY)
configure_file("${ROMLIST_SOURCE}/res/romlist-nautilus.py" "${work}/nautilus/romlist.py" @ONLY)
file(GLOB nemo_actions "${ROMLIST_SOURCE}/res/nemo/*.nemo_action")
foreach(action ${nemo_actions})
  get_filename_component(name "${action}" NAME)
  configure_file("${action}" "${work}/nemo/${name}" @ONLY)
endforeach()

# KIO 5.85 and later run a service menu only when it is executable or
# root's; pkg/deb_staging.cmake clears the bit in the .deb.
file(INSTALL DESTINATION "${full_DATADIR}/kio/servicemenus" TYPE FILE FILES "${work}/kio/romlist.desktop"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(GLOB configured "${work}/nemo/*.nemo_action")
file(INSTALL DESTINATION "${full_DATADIR}/nemo/actions" TYPE FILE FILES ${configured})
file(INSTALL DESTINATION "${full_DATADIR}/nautilus-python/extensions" TYPE FILE FILES "${work}/nautilus/romlist.py")
file(INSTALL DESTINATION "${full_LIBEXECDIR}/romlist" TYPE PROGRAM RENAME ask-undo
  FILES "${ROMLIST_SOURCE}/res/romlist-ask-undo")
file(REMOVE_RECURSE "${work}")
