# cmake -DCHANGELOG=CHANGELOG.md -DOUTPUT=rpm-changelog "-DMAINTAINER=..." -P
# Writes CHANGELOG.md's releases as the %changelog of an RPM spec, newest first: for each
# "## VERSION - YYYY-MM-DD" a line "* Www Mmm DD YYYY MAINTAINER - VERSION-1" and its "- "
# items (continuation lines indented by two blanks). Sections before the first release are left out.
include(${CMAKE_CURRENT_LIST_DIR}/release_dates.cmake)
file(STRINGS "${CHANGELOG}" lines)
set(text "")
set(version "")
set(item "")
set(items "")

# "Fri, 18 Dec 2026 12:00:00 +0000" (rfc2822_noon) as rpm's "Fri Dec 18 2026".
function(rpm_date iso_date result)
  rfc2822_noon("${iso_date}" long)
  string(REGEX REPLACE "^([A-Za-z]+), ([0-9]+) ([A-Za-z]+) ([0-9]+) .*$" "\\1 \\3 \\2 \\4" short
         "${long}")
  set(${result} "${short}" PARENT_SCOPE)
endfunction()

macro(flush_item)
  if(item)
    string(APPEND items "- ${item}\n")
  endif()
  set(item "")
endmacro()

macro(flush_release)
  flush_item()
  if(version)
    rpm_date("${date}" day)
    string(APPEND text "* ${day} ${MAINTAINER} - ${version}-1\n${items}\n")
  endif()
  set(version "")
  set(items "")
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9][^ ]*) - ([0-9-]+)$")
    flush_release()
    set(version "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^## ")
    flush_release()
  elseif(version AND line MATCHES "^- (.*)$")
    flush_item()
    set(item "${CMAKE_MATCH_1}")
  elseif(version AND line MATCHES "^  (.*)$")
    string(APPEND item "\n  ${CMAKE_MATCH_1}")
  endif()
endforeach()
flush_release()
string(REGEX REPLACE "\n\n$" "\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
