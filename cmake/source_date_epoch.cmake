# orvani_source_date_epoch(<out-var> <source-dir>)
# The time every dated field of a release takes (the installer's summary
# information, its files' times in the cabinet, the signing time of the
# Authenticode signatures), in seconds since 1970: SOURCE_DATE_EPOCH from the
# environment when set, else the commit time of the source tree's HEAD, so
# that two builds of one commit agree. A tree that is no git checkout (a
# source archive) needs SOURCE_DATE_EPOCH. Usable in script mode.
function(orvani_source_date_epoch out_var source_dir)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    find_program(ORVANI_GIT git)
    set(epoch "")
    if(ORVANI_GIT)
      execute_process(COMMAND "${ORVANI_GIT}" -C "${source_dir}" log -1 --format=%ct
                      RESULT_VARIABLE status OUTPUT_VARIABLE epoch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT status EQUAL 0)
        set(epoch "")
      endif()
    endif()
    if(epoch STREQUAL "")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH: ${source_dir} is no git checkout; set SOURCE_DATE_EPOCH "
                          "(seconds since 1970) to the release's date")
    endif()
  endif()
  # Cabinet and installer times are DOS times: 1980 to 2107.
  if(NOT epoch MATCHES "^[0-9]+$" OR epoch LESS 315532800 OR epoch GREATER 4354819199)
    message(FATAL_ERROR "SOURCE_DATE_EPOCH: '${epoch}' is no time between 1980 and 2107 in seconds since 1970")
  endif()
  set(${out_var} "${epoch}" PARENT_SCOPE)
endfunction()
