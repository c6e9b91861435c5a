# version.cmake: the version a build carries. A commit whose CHANGELOG.md has
# nothing under "## Unreleased" is a release: it carries the number of
# project(tally VERSION ...), which must be CHANGELOG.md's newest release.
# A commit with entries there is not: it carries that number followed by
# "+dev" (0.3.0+dev), which Debian's and RPM's version ordering place after
# the release and before the next one, so that no build of unreleased changes
# passes for a release. Included by the top-level CMakeLists.txt and by
# changelog.cmake.

# Sets OUT_RELEASE to the version of the newest "## X.Y.Z — date" heading of
# FILE (empty when there is none) and OUT_UNRELEASED to whether a line that
# is not blank stands under "## Unreleased".
function(tally_changelog_state file out_release out_unreleased)
  file(STRINGS "${file}" lines ENCODING UTF-8)
  set(release "")
  set(unreleased FALSE)
  set(in_unreleased FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## Unreleased[ \t]*$")
      set(in_unreleased TRUE)
    elseif(line MATCHES "^## ([0-9][^ ]*) ")
      set(release "${CMAKE_MATCH_1}")
      break()
    elseif(line MATCHES "^## ")
      set(in_unreleased FALSE)
    elseif(in_unreleased AND line MATCHES "[^ \t]")
      set(unreleased TRUE)
    endif()
  endforeach()
  set(${out_release} "${release}" PARENT_SCOPE)
  set(${out_unreleased} ${unreleased} PARENT_SCOPE)
endfunction()

# Sets OUT_VERSION to the version this build of the sources carries, and
# OUT_BUILD to the fourth number of tally.exe's file version: 0 for a
# release, 1 for a build of changes past it. Fails when CHANGELOG's newest
# release is not PROJECT_VERSION: a version raised without its entry.
function(tally_build_version changelog project_version out_version out_build)
  tally_changelog_state("${changelog}" release unreleased)
  if(NOT release STREQUAL project_version)
    message(FATAL_ERROR "The newest release in ${changelog} is '${release}', while "
      "project(tally VERSION ...) says ${project_version}: a release sets both, the "
      "version and its '## ${project_version} — YYYY-MM-DD' heading")
  endif()
  if(unreleased)
    set(${out_version} "${project_version}+dev" PARENT_SCOPE)
    set(${out_build} 1 PARENT_SCOPE)
  else()
    set(${out_version} "${project_version}" PARENT_SCOPE)
    set(${out_build} 0 PARENT_SCOPE)
  endif()
endfunction()
