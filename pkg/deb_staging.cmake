# SPDX-License-Identifier: Apache-2.0
# Run by CPack on the .deb's staging tree, before it is packed.
#
# KIO runs a service menu that is executable or owned by root. `cmake
# --install` makes it executable, for installs by an ordinary user; the
# package's files are root's once dpkg has installed them, so there it is a
# plain file, as Debian wants for anything that is not a program.
# (Components put the tree one folder down, in ALL_COMPONENTS_IN_ONE/.)
file(GLOB_RECURSE menus "${CPACK_TEMPORARY_DIRECTORY}/romlist.desktop")
list(FILTER menus INCLUDE REGEX "/share/kio/servicemenus/romlist.desktop$")
if(NOT menus)
  message(FATAL_ERROR "romlist: no service menu in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
file(CHMOD ${menus} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
