# The time stamp that builds and packages carry, so that two builds of one commit are
# byte for byte the same: SOURCE_DATE_EPOCH when it is set (the reproducible-builds
# convention), else the time of the last commit, else nothing (the build's own time).
function(bwtally_source_date_epoch source_dir result)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${result} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  find_program(BWTALLY_GIT git)
  if(BWTALLY_GIT)
    execute_process(COMMAND ${BWTALLY_GIT} -C ${source_dir} log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND epoch MATCHES "^[0-9]+$")
      set(${result} "${epoch}" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${result} "" PARENT_SCOPE)
endfunction()
