# The time stamp that builds and packages carry, so that two builds of one commit are
# byte for byte the same, in this order:
#   1. SOURCE_DATE_EPOCH when it is set (the reproducible-builds convention);
#   2. the last commit's time, when the source directory is the top of its own git
#      repository (an export unpacked inside another repository must not take that one's);
#   3. cmake/source-date-epoch, into which `git archive` writes the commit's time
#      (export-subst in .gitattributes); in the repository it holds the unexpanded
#      placeholder, which is no number;
#   4. else nothing, and the build's own time is used.
function(bwtally_source_date_epoch source_dir result)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${result} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  find_program(BWTALLY_GIT git)
  if(BWTALLY_GIT)
    execute_process(COMMAND ${BWTALLY_GIT} -C ${source_dir} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source_dir}" source)
    endif()
    if(NOT failed AND top STREQUAL source)
      execute_process(COMMAND ${BWTALLY_GIT} -C ${source_dir} log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE failed ERROR_QUIET)
      if(NOT failed AND epoch MATCHES "^[0-9]+$")
        set(${result} "${epoch}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  file(STRINGS "${source_dir}/cmake/source-date-epoch" stamp LIMIT_COUNT 1)
  if(stamp MATCHES "^[0-9]+$")
    set(${result} "${stamp}" PARENT_SCOPE)
    return()
  endif()
  set(${result} "" PARENT_SCOPE)
endfunction()
