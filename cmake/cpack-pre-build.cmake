# cpack-pre-build.cmake: run by cpack once it has installed a package's files
# into the staging directory. rpmbuild only clamps file times newer than
# SOURCE_DATE_EPOCH down to it, so an older file would carry its checkout's
# time into the .rpm; every file and directory gets SOURCE_DATE_EPOCH itself,
# the time that the .deb and the archives give them.
if(CPACK_GENERATOR STREQUAL "RPM" AND DEFINED ENV{SOURCE_DATE_EPOCH})
  file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${staged}
    RESULT_VARIABLE touched)
  if(NOT touched EQUAL 0)
    message(FATAL_ERROR "cpack-pre-build.cmake: touch failed (${touched})")
  endif()
endif()
