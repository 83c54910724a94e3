# cmake -DCHANGELOG=CHANGELOG.md -DOUTPUT=FILE -DFORMAT=debian|rpm "-DMAINTAINER=..."
#       [-DPACKAGE=NAME] -P changelog.cmake
# Writes CHANGELOG.md's releases, newest first, as a package carries them. A release is a
# line "## VERSION - YYYY-MM-DD" followed by "- " items; an item's continuation lines start
# with two blanks. Sections before the first release, such as "Unreleased", are left out.
#   debian: a Debian changelog (the .deb's changelog.gz), for the package PACKAGE:
#           "PACKAGE (VERSION) unstable; urgency=medium", "  * " items, and a trailer line
#           with the maintainer and the release's date in RFC 2822;
#   rpm:    the RPM's %changelog: "* Www Mmm DD YYYY MAINTAINER - VERSION-1"
#           and "- " items.
include(${CMAKE_CURRENT_LIST_DIR}/release_dates.cmake)

if(FORMAT STREQUAL "debian")
  set(item_start "  * ")
  set(item_continued "    ")
elseif(FORMAT STREQUAL "rpm")
  set(item_start "- ")
  set(item_continued "  ")
else()
  message(FATAL_ERROR "FORMAT is debian or rpm, not '${FORMAT}'")
endif()

file(STRINGS "${CHANGELOG}" lines)
set(text "")
set(version "")
set(items "")
set(date "")

# The release read so far, in the format's own words.
macro(flush_release)
  if(version)
    rfc2822_noon("${date}" rfc2822)
    if(FORMAT STREQUAL "debian")
      string(APPEND text "${PACKAGE} (${version}) unstable; urgency=medium\n\n${items}\n"
                         " -- ${MAINTAINER}  ${rfc2822}\n\n")
    else()
      # "Fri, 18 Dec 2026 12:00:00 +0000" as rpm's "Fri Dec 18 2026".
      string(REGEX REPLACE "^([A-Za-z]+), ([0-9]+) ([A-Za-z]+) ([0-9]+) .*$" "\\1 \\3 \\2 \\4"
             day "${rfc2822}")
      string(APPEND text "* ${day} ${MAINTAINER} - ${version}-1\n${items}\n")
    endif()
  endif()
  set(version "")
  set(items "")
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9][^ ]*) - ([0-9-]+)$")
    # Taken before flush_release, whose own regular expression sets CMAKE_MATCH_n again.
    set(next_version "${CMAKE_MATCH_1}")
    set(next_date "${CMAKE_MATCH_2}")
    flush_release()
    set(version "${next_version}")
    set(date "${next_date}")
  elseif(line MATCHES "^## ")
    flush_release()
  elseif(version AND line MATCHES "^- (.*)$")
    string(APPEND items "${item_start}${CMAKE_MATCH_1}\n")
  elseif(version AND line MATCHES "^  (.*)$")
    string(APPEND items "${item_continued}${CMAKE_MATCH_1}\n")
  endif()
endforeach()
flush_release()
string(REGEX REPLACE "\n\n$" "\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
