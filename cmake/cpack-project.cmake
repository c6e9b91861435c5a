# cpack-project.cmake: read by cpack before it builds each of tally's
# packages. Unless the caller chose a SOURCE_DATE_EPOCH, the packages carry
# the time source-date.cmake gives the sources (the commit's, or without git
# the newest release's date), so packaging one commit twice gives identical
# archives, with git or without.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  include(${CMAKE_CURRENT_LIST_DIR}/source-date.cmake)
  tally_source_date("${CPACK_TALLY_SOURCE_DIR}" tally_source_seconds tally_source_whence)
  set(ENV{SOURCE_DATE_EPOCH} "${tally_source_seconds}")
endif()
