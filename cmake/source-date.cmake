# source-date.cmake: the time tally's packages carry, so that packaging one
# commit twice gives identical archives. In a git checkout, with git
# installed, it is the commit's time; otherwise, as in a release's source
# archive, which has no history, it is midnight UTC of the newest release's
# date in CHANGELOG.md, which every copy of the sources holds. Included by
# cpack-project.cmake; run as a script it prints the time and where it came
# from (scripts/check-packages asks it so):
#   cmake -DSOURCES=DIR -P source-date.cmake   prints "SECONDS WHENCE"

# Days from 1970-01-01 to the date YEAR-MONTH-DAY of the Gregorian calendar,
# counted from March so that a leap day ends its year.
function(tally_days_since_epoch year month day out_days)
  # Leading zeros would read as octal.
  foreach(part IN ITEMS year month day)
    string(REGEX REPLACE "^0+([0-9])" "\\1" ${part} "${${part}}")
  endforeach()
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ((${month} + 9) % 12) + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
    "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${out_days} ${days} PARENT_SCOPE)
endfunction()

# Sets OUT_SECONDS to the time the packages of the sources in SOURCES carry
# and OUT_WHENCE to one word for where it came from: "git", or, from
# CHANGELOG.md, "no-checkout" (no .git) or "no-git" (git is not installed,
# or cannot read the history). Fails when CHANGELOG.md has no dated release.
function(tally_source_date sources out_seconds out_whence)
  set(whence no-checkout)
  if(EXISTS "${sources}/.git")
    set(whence no-git)
    # Without git, RESULT_VARIABLE holds the reason it did not start.
    execute_process(
      COMMAND git -C "${sources}" log -1 --format=%ct
      OUTPUT_VARIABLE commit_time
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE git_result)
    if(git_result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(${out_seconds} ${commit_time} PARENT_SCOPE)
      set(${out_whence} git PARENT_SCOPE)
      return()
    endif()
  endif()
  file(STRINGS "${sources}/CHANGELOG.md" headings ENCODING UTF-8
    REGEX "^## [0-9][^ ]* [^0-9]*[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  if(NOT headings)
    message(FATAL_ERROR "source-date.cmake: ${sources}/CHANGELOG.md has no "
      "'## X.Y.Z — YYYY-MM-DD' heading to date the packages by")
  endif()
  list(GET headings 0 newest)
  string(REGEX MATCH "([0-9]+)-([0-9]+)-([0-9]+)$" date "${newest}")
  tally_days_since_epoch(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} days)
  math(EXPR seconds "${days} * 86400")
  set(${out_seconds} ${seconds} PARENT_SCOPE)
  set(${out_whence} ${whence} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED SOURCES)
    message(FATAL_ERROR "source-date.cmake: SOURCES is not set")
  endif()
  tally_source_date("${SOURCES}" seconds whence)
  # To standard output, where message() would write to standard error.
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${seconds} ${whence}")
endif()
