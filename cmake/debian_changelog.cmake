# cmake -DCHANGELOG=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=bwtally "-DMAINTAINER=..." -P
# Writes CHANGELOG.md's releases as a Debian changelog, newest first, as the .deb carries it
# (compressed, in /usr/share/doc/bwtally/changelog.gz). A release is a line
# "## VERSION - YYYY-MM-DD" followed by "- " items; an item's continuation lines start with
# two blanks. Sections before the first release, such as "Unreleased", are left out.
file(STRINGS "${CHANGELOG}" lines)
set(text "")
set(version "")
set(items "")
set(date "")

include(${CMAKE_CURRENT_LIST_DIR}/release_dates.cmake)

macro(flush_release)
  if(version)
    rfc2822_noon("${date}" rfc2822)
    string(APPEND text "${PACKAGE} (${version}) unstable; urgency=medium\n\n${items}\n"
                       " -- ${MAINTAINER}  ${rfc2822}\n\n")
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
    string(APPEND items "  * ${CMAKE_MATCH_1}\n")
  elseif(version AND line MATCHES "^  (.*)$")
    string(APPEND items "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
flush_release()
string(REGEX REPLACE "\n\n$" "\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
