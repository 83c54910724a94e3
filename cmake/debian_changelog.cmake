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

# "YYYY-MM-DD" as the RFC 2822 date of its noon UTC, "Fri, 18 Dec 2026 12:00:00 +0000", in
# CMake alone (GNU date's -R and -d are not on every system). The weekday comes from the
# number of days since 1970-01-01, a Thursday (days_from_civil: March-based years, so that
# the leap day ends the year).
function(rfc2822_noon iso_date result)
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" matched "${iso_date}")
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "1${CMAKE_MATCH_2} - 100") # "08" is not octal this way
  math(EXPR day "1${CMAKE_MATCH_3} - 100")
  if(month LESS_EQUAL 2)
    math(EXPR year_from_march "${year} - 1")
    math(EXPR month_from_march "${month} + 9")
  else()
    set(year_from_march ${year})
    math(EXPR month_from_march "${month} - 3")
  endif()
  math(EXPR era "${year_from_march} / 400")
  math(EXPR year_of_era "${year_from_march} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month_from_march} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR weekday "(${days} + 4) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  list(GET weekdays ${weekday} weekday_name)
  math(EXPR month_index "${month} - 1")
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET months ${month_index} month_name)
  if(day LESS 10)
    set(day "0${day}")
  endif()
  set(${result} "${weekday_name}, ${day} ${month_name} ${year} 12:00:00 +0000" PARENT_SCOPE)
endfunction()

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
