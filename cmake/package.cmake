# Installation and the Debian package: the two programs, a desktop entry named after the
# application ID, the icon in the hicolor theme and AppStream metainfo. `cpack` in a build
# directory writes vaplo_<version>_amd64.deb; its dependencies come from the binaries.
include(GNUInstallDirs)

if(TARGET vaplo)
  install(TARGETS vaplo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(${PROJECT_SOURCE_DIR}/app/vaplo.desktop.in ${PROJECT_BINARY_DIR}/${VAPLO_APP_ID}.desktop @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/app/vaplo.metainfo.xml.in
                 ${PROJECT_BINARY_DIR}/${VAPLO_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${VAPLO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_BINARY_DIR}/${VAPLO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  # The same 192x192 image the program carries inside.
  install(FILES ${PROJECT_SOURCE_DIR}/app/Icon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/192x192/apps
          RENAME ${VAPLO_APP_ID}.png)
endif()
if(TARGET vaplo-node)
  install(TARGETS vaplo-node RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vaplo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "The VAPLO developers <developers@vaplo.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${PROJECT_DESCRIPTION}
 VAPLO runs a libp2p peer-to-peer node: hand its connection string to other users,
 paste theirs, and a mesh fills in by itself. It holds the desktop application
 (vaplo) and a headless node for terminals and scripts (vaplo-node).")
include(CPack)
