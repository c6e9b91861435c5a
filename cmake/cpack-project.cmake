# cpack-project.cmake: read by cpack before it builds each of tally's
# packages. Unless the caller chose a SOURCE_DATE_EPOCH, the time of the
# commit being packaged is used, so packaging one commit twice gives
# identical archives.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${CPACK_TALLY_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE tally_commit_time
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE tally_git_result)
  if(tally_git_result EQUAL 0 AND tally_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${tally_commit_time}")
  endif()
endif()
