# The dates of the changelogs, computed in CMake alone.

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
