# The Windows packages, made by `cmake --build <tree> --target package`: Mirelo-<version>-setup.exe
# (NSIS, installed per user) and Mirelo-<version>-portable.zip, both from the same installed tree:
# bin/ with mirelo.exe, mirelo.com, every DLL they load and Qt's plugins and Japanese catalogues;
# share/mirelo/ with the resources; share/proj and share/gdal; THIRD-PARTY-NOTICES.txt.
# CPack installs the tree into its staging folder and hands it to windows_package_script.cmake.
find_program(MIRELO_MAKENSIS makensis)

# Every DLL and plugin the programs load, from the SDK (followed through the DLLs' imports).
install(CODE "
  execute_process(COMMAND \"${WINSDK_PREFIX}/bin/winsdk-deploy\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\"
                          \"$<TARGET_FILE:mirelo>\" \"$<TARGET_FILE:mirelo_console>\" RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR \"winsdk-deploy failed\")
  endif()
  foreach(program mirelo.exe mirelo.com)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${program}\")
  endforeach()")
# Qt looks for its catalogues in <program folder>/translations when no qt.conf says otherwise.
install(FILES ${WINSDK_PREFIX}/translations/qt_ja.qm ${WINSDK_PREFIX}/translations/qtbase_ja.qm
  DESTINATION bin/translations)

# The licences of the bundled libraries: Debian's copyright files of the very source packages the
# SDK was built from (the host has them with its own builds of those packages), and the two that
# the SDK carries itself.
set(MIRELO_NOTICES ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
set(notice_sources
  "Qt 6.4.2 base (Core, Gui, Widgets, Network, Concurrent), LGPL-3 or GPL-2+|/usr/share/doc/libqt6core6/copyright"
  "Qt Charts 6.4.2, GPL-3|/usr/share/doc/libqt6charts6/copyright"
  "Qt SVG 6.4.2|/usr/share/doc/libqt6svg6/copyright"
  "Qt Qml 6.4.2|/usr/share/doc/libqt6qml6/copyright"
  "GDAL 3.6.2 (with its libtiff, libgeotiff, libjpeg, LERC, qhull, json-c, shapelib)|${WINSDK_PREFIX}/share/gdal/LICENSE.TXT"
  "PROJ 9.1.1|${WINSDK_PREFIX}/share/doc/proj/COPYING"
  "curl 7.88.1|/usr/share/doc/libcurl4/copyright"
  "libpng 1.6.39|/usr/share/doc/libpng16-16/copyright"
  "zlib 1.2.13|/usr/share/doc/zlib1g/copyright"
  "SQLite 3.40.1|/usr/share/doc/libsqlite3-0/copyright"
  "nlohmann-json 3.11.2|/usr/share/doc/nlohmann-json3-dev/copyright"
  "MinGW-w64 GCC 12 runtime (libstdc++, libgcc), GPL-3 with the GCC runtime library exception|/usr/share/doc/gcc-mingw-w64-base/copyright"
  "MinGW-w64 winpthreads|/usr/share/doc/mingw-w64-common/copyright")
set(notices "Mirelo ${PROJECT_VERSION}: third-party notices\n\nThe Windows programs of Mirelo carry these libraries. Each licence follows.\n")
foreach(entry IN LISTS notice_sources)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 title)
  list(GET parts 1 file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "licence of ${title} not found: ${file} (scripts/setup --windows installs it)")
  endif()
  file(READ "${file}" text)
  string(APPEND notices "\n\n==== ${title} ====\n\n${text}")
endforeach()
file(WRITE ${MIRELO_NOTICES} "${notices}")
install(FILES ${MIRELO_NOTICES} DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION . RENAME COPYRIGHT.txt)

set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/windows_package_script.cmake)
set(CPACK_PACKAGE_NAME Mirelo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Mirelo-${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "")
set(CPACK_MIRELO_MAKENSIS ${MIRELO_MAKENSIS})
set(CPACK_MIRELO_NSIS_SCRIPT ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi)
include(CPack)
