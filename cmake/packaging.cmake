# The Windows build makes its own packages (installer and portable zip).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_package.cmake)
  return()
endif()
# The Debian package: the program, its resources under share/mirelo (found from the installed
# binary as <prefix>/share/mirelo), a desktop entry that offers the program for GeoTIFF files, the
# application icon in the standard sizes, and the copyright notice that every Debian package
# carries in share/doc/<package>. Dependencies are computed by dpkg-shlibdeps.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/mirelo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/mirelo_${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME mirelo.png)
endforeach()
install(FILES ${MIRELO_RESOURCE_SRC}/icons/00_app.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME mirelo.svg)
# Named after the package, not the project (share/doc/Mirelo would be CMAKE_INSTALL_DOCDIR).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mirelo
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirelo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Mirelo")
set(CPACK_PACKAGE_CONTACT "Mirelo developers <mirelo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop viewer for InSAR GeoTIFF products")
set(CPACK_PACKAGE_DESCRIPTION
  "Shows interferograms, unwrapped phase, displacement and velocity GeoTIFFs in a 16-colour palette over a web map, saves regions as PNG, JPEG or GeoTIFF, charts time series at chosen locations, and renders files and time-series stacks (as GIF or MP4 films) from the command line (mirelo export).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# dpkg-shlibdeps names the libraries the program links, libgif7 and FFmpeg's libavcodec59,
# libavformat59 and libswscale6 among them when the build found them (films as GIF and MP4).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so no library dependency names them: Qt's Japanese catalogue and a font
# with Japanese glyphs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, fonts-noto-cjk")
set(CPACK_STRIP_FILES ON)
include(CPack)
