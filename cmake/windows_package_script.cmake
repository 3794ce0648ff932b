# Run by CPack (External generator) on the staged installed tree: the NSIS installer and the
# portable zip, side by side in the package folder.
if(NOT CPACK_MIRELO_MAKENSIS)
  message(FATAL_ERROR "makensis not found (scripts/setup --windows installs nsis)")
endif()
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(name "${CPACK_PACKAGE_FILE_NAME}")
set(setup "${CPACK_PACKAGE_DIRECTORY}/${name}-setup.exe")
set(zip "${CPACK_PACKAGE_DIRECTORY}/${name}-portable.zip")
execute_process(
  COMMAND "${CPACK_MIRELO_MAKENSIS}" -V2 -DSTAGE=${stage} -DOUTFILE=${setup} -DVERSION=${CPACK_PACKAGE_VERSION}
          "${CPACK_MIRELO_NSIS_SCRIPT}"
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "makensis failed")
endif()
# The portable folder: the same tree under a folder of the package's name, zipped.
set(portable "${CPACK_TOPLEVEL_DIRECTORY}/portable/${name}")
file(REMOVE_RECURSE "${CPACK_TOPLEVEL_DIRECTORY}/portable")
file(COPY "${stage}/" DESTINATION "${portable}")
file(REMOVE "${zip}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${zip}" --format=zip "${name}"
                WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}/portable" RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "zip failed")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${setup}" "${zip}")
