# packaging.cmake: tally's releases. Reproducible compiler and linker flags,
# the version resource of tally.exe, the install rules and the CPack packages
# (a .zip for Windows, a .deb and a .tar.gz for Linux). Included at the end of
# the top-level CMakeLists.txt, once the targets exist; every version number
# here comes from project(tally VERSION ...).
include(GNUInstallDirs)

# The same commit must give the same bytes in any checkout and build
# directory. GCC tries the last prefix map first, so the build directory,
# which may lie inside the sources, is mapped after them.
foreach(target IN ITEMS tally tally_core tally_system)
  target_compile_options(${target} PRIVATE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endforeach()
if(WIN32)
  # Otherwise ld stamps the PE header with the time of the link.
  target_link_options(tally PRIVATE -Wl,--no-insert-timestamp)
else()
  # A hash of the linked contents: stable across builds, and still there
  # for the tools that look binaries up by build id.
  target_link_options(tally PRIVATE -Wl,--build-id=sha1)
endif()

if(WIN32)
  enable_language(RC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tally.rc.in ${PROJECT_BINARY_DIR}/tally.rc @ONLY)
  target_sources(tally PRIVATE ${PROJECT_BINARY_DIR}/tally.rc)
endif()

# The installed page carries the version; the template docs/tally.1.in has a
# placeholder in its place.
configure_file(${PROJECT_SOURCE_DIR}/docs/tally.1.in ${PROJECT_BINARY_DIR}/tally.1 @ONLY)

if(WIN32)
  # The zip is unpacked and used where it lies: everything at its top, and
  # a license that Windows opens on a double click.
  install(TARGETS tally RUNTIME DESTINATION .)
  install(FILES README.md CHANGELOG.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  install(TARGETS tally RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/tally.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME tally)
set(CPACK_PACKAGE_VENDOR "tally developers")
set(CPACK_PACKAGE_CONTACT "tally developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "counts files and totals their sizes, as used on the volume")
set(CPACK_PACKAGE_DESCRIPTION
  "tally measures one path, a plain file or a directory's whole tree, or every\n"
  "path listed in a response file, and prints one line: the number of files,\n"
  "the space they take on their volume in whole clusters, and the plain total\n"
  "of their sizes.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Read by cpack-project.cmake, which pins the packages' timestamps.
set(CPACK_TALLY_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tally-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_STRIP_FILES ON)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" tally_platform)
  set(CPACK_PACKAGE_FILE_NAME tally-${PROJECT_VERSION}-${tally_platform})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tally developers")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # tally is linked statically: the package depends on nothing.
endif()

include(CPack)
