# SPDX-License-Identifier: Apache-2.0
# CPack's per-generator settings (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  # Installed with DESTDIR and the package's own prefix, so that the manual,
  # configured while installing, names /usr.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/deb_staging.cmake")
endif()
