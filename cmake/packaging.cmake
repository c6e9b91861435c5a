# packaging.cmake: tally's releases. Reproducible compiler and linker flags,
# the version resource of tally.exe, the install rules and the CPack packages:
# a .zip for Windows; for Linux a .tar.gz of the static program, or, from a
# build with TALLY_LINK=libc, a .deb and an .rpm by their distributions' rules.
# Included at the end of the top-level CMakeLists.txt, once the targets exist;
# every version here is TALLY_VERSION (cmake/version.cmake).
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

# A static program runs on any Linux, so it is what the .tar.gz holds. The
# .deb and the .rpm take a program linked to the system's C library (Debian's
# lintian and rpmlint both reject a static one), their dependencies computed
# from it, and the documents in the forms their distributions ask for.
if(NOT WIN32 AND NOT TALLY_LINK STREQUAL "static")
  set(TALLY_DISTRIBUTION_PACKAGES ON)
else()
  set(TALLY_DISTRIBUTION_PACKAGES OFF)
endif()
# example.org is reserved for examples: there is no project address yet.
set(TALLY_MAINTAINER "tally developers <tally@example.org>")

# The installed page carries the version; the template docs/tally.1.in has a
# placeholder in its place.
configure_file(${PROJECT_SOURCE_DIR}/docs/tally.1.in ${PROJECT_BINARY_DIR}/tally.1 @ONLY)

if(TALLY_DISTRIBUTION_PACKAGES)
  # Compressed as Debian's rules ask: gzip -9, and -n so that no name or
  # time of the build ends up in the file.
  find_program(TALLY_GZIP gzip REQUIRED)
  set(changelog_script ${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)
  set(changelog_args -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DVERSION=${TALLY_VERSION}
    -DMAINTAINER=${TALLY_MAINTAINER})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/tally.1.gz
    COMMAND ${TALLY_GZIP} -9nkf ${PROJECT_BINARY_DIR}/tally.1
    DEPENDS ${PROJECT_BINARY_DIR}/tally.1
    VERBATIM)
  # tally is its own upstream, so its version has no Debian revision and
  # lintian takes it for a native package, whose change log is changelog.gz
  # in Debian's format.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND ${CMAKE_COMMAND} ${changelog_args} -DFORMAT=debian
      -DOUTPUT=${PROJECT_BINARY_DIR}/changelog -P ${changelog_script}
    COMMAND ${TALLY_GZIP} -9nf ${PROJECT_BINARY_DIR}/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${changelog_script}
    VERBATIM)
  # The .rpm's %changelog section, read by cpack.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/rpm-changelog
    COMMAND ${CMAKE_COMMAND} ${changelog_args} -DFORMAT=rpm -DRELEASE=1
      -DOUTPUT=${PROJECT_BINARY_DIR}/rpm-changelog -P ${changelog_script}
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${changelog_script}
    VERBATIM)
  # Symbols bound at start and the relocations read-only after it, as the
  # RPM distributions build their programs and Debian's hardening flags
  # offer (lintian's hardening-no-bindnow): for tally's few calls into libc
  # it costs nothing measurable. _FORTIFY_SOURCE is left out: built with it,
  # tally comes out the same size with the same imports and no checked call,
  # as none of its calls has a size the compiler knows; so lintian's
  # hardening-no-fortify-functions (informational) stays either way.
  target_link_options(tally PRIVATE -Wl,-z,relro,-z,now)
  # Debian's dh_strip and rpmbuild's brp-strip-comment-note both remove the
  # compilers' version notes; so does this build, so that the .deb and the
  # .rpm hold the same program.
  add_custom_command(TARGET tally POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:tally>
    VERBATIM)
  add_custom_target(tally_package_documents ALL DEPENDS
    ${PROJECT_BINARY_DIR}/tally.1.gz ${PROJECT_BINARY_DIR}/changelog.gz ${PROJECT_BINARY_DIR}/rpm-changelog)

  # The copyright file in Debian's machine-readable format, from LICENSE:
  # its copyright line and the terms below it.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]*)\n\n+(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line followed by the terms")
  endif()
  set(TALLY_COPYRIGHT "${CMAKE_MATCH_1}")
  set(terms "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
  string(REPLACE "\n" "\n " terms "${terms}")
  set(TALLY_LICENSE_TERMS " ${terms}")
  if(TALLY_LINK STREQUAL "libc")
    set(TALLY_COPYRIGHT_COMMENT
      "Comment: usr/bin/tally also holds the parts of GCC's C++ runtime (libstdc++\n"
      " and libgcc) that it uses, linked in under the GCC Runtime Library Exception.\n")
    string(JOIN "" TALLY_COPYRIGHT_COMMENT ${TALLY_COPYRIGHT_COMMENT})
  else()
    set(TALLY_COPYRIGHT_COMMENT "")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
endif()

if(WIN32)
  # The zip is unpacked and used where it lies: everything at its top, a
  # license that Windows opens on a double click, and the text files with
  # Windows' line ends.
  set(windows_documents "")
  foreach(document IN ITEMS README.md CHANGELOG.md LICENSE)
    set(copy ${PROJECT_BINARY_DIR}/crlf/${document})
    if(document STREQUAL "LICENSE")
      set(copy ${copy}.txt)
    endif()
    add_custom_command(OUTPUT ${copy}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${document} -DOUTPUT=${copy}
        -P ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/${document} ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake
      VERBATIM)
    list(APPEND windows_documents ${copy})
  endforeach()
  add_custom_target(tally_windows_documents ALL DEPENDS ${windows_documents})
  install(TARGETS tally RUNTIME DESTINATION .)
  install(FILES ${windows_documents} DESTINATION .)
elseif(TALLY_DISTRIBUTION_PACKAGES)
  # copyright holds the license and changelog.gz the change log: no LICENSE
  # or CHANGELOG.md beside them.
  install(TARGETS tally RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/tally.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(TARGETS tally RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/tally.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME tally)
set(CPACK_PACKAGE_VENDOR "tally developers")
set(CPACK_PACKAGE_VERSION ${TALLY_VERSION})
set(CPACK_PACKAGE_CONTACT "${TALLY_MAINTAINER}")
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
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-pre-build.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tally-${TALLY_VERSION}-win32)
elseif(NOT TALLY_DISTRIBUTION_PACKAGES)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_STRIP_FILES ON)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" tally_platform)
  set(CPACK_PACKAGE_FILE_NAME tally-${TALLY_VERSION}-${tally_platform})
else()
  set(CPACK_GENERATOR DEB RPM)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALLY_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: as dpkg-shlibdeps reads it from the program's shared libraries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  # RPM's summaries are capitalized, Debian's are not.
  set(CPACK_RPM_PACKAGE_SUMMARY "Counts files and totals their sizes, as used on the volume")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/rpm-changelog)
  # The man page directories belong to the system's own packages.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
  # The same files as the .deb: no /usr/lib/.build-id links. Builds of one
  # commit give the same bytes: the build time is SOURCE_DATE_EPOCH, set
  # by cpack-project.cmake, so are the files' (cpack-pre-build.cmake), and
  # the host is not named.
  string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
    "%define packager ${TALLY_MAINTAINER}"
    "%define _build_id_links none"
    "%define use_source_date_epoch_as_buildtime 1"
    "%define clamp_mtime_to_source_date_epoch 1"
    "%define _buildhost reproducible")
endif()

include(CPack)
