# orvani_unit_test(NAME <name>): the test executable <name> as a test of the
# same name. In the Windows build it runs under Wine (the cross-compiling
# emulator) and needs the stage's persistent wineserver: a plain `wine` that
# ran before wine_stage_begin would start a server without persistence, which
# shuts down whenever the prefix is empty and takes its desktop with it, under
# the tests that run beside (cmake/WineTestStage.cmake).
function(orvani_unit_test)
  cmake_parse_arguments(ARG "" "NAME" "" ${ARGN})
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(WIN32)
    set_tests_properties(${ARG_NAME} PROPERTIES FIXTURES_REQUIRED wine_stage)
  endif()
endfunction()

# orvani_wine_heap_test(NAME <name> TARGET <executable> ARGS <arg>...): in the
# Windows build, runs the test executable with ARGS under Wine's heap checks
# (cmake/wine-heap-check.sh), failing on any misuse of the heap Wine reports;
# nothing elsewhere.
function(orvani_wine_heap_test)
  cmake_parse_arguments(ARG "" "NAME;TARGET" "ARGS" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  add_test(NAME ${ARG_NAME} COMMAND "${PROJECT_SOURCE_DIR}/cmake/wine-heap-check.sh" $<TARGET_FILE:${ARG_TARGET}>
                                    ${ARG_ARGS})
  set_tests_properties(${ARG_NAME} PROPERTIES FIXTURES_REQUIRED wine_stage)
endfunction()
