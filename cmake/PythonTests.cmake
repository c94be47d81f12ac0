# The tests that are Python scripts: one interpreter for all of them, and
# orvani_add_python_test, which every such test is added with.
#
# The interpreter is Debian's /usr/bin/python3, which has the modules the
# scripts import (python3-h2, python3-pefile; scripts/setup.sh installs them).
# A python3 found earlier on PATH (a pyenv shim, a virtual environment) usually
# lacks them, and find_package would take it: on a Unix host that has
# /usr/bin/python3 it is therefore named here, as a cache default that
# -DPython3_EXECUTABLE=<path> overrides. Elsewhere find_package searches as usual.
#
# Included once by the top level, before any test is added.

if(CMAKE_HOST_UNIX AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH
      "Interpreter of the Python tests; needs the modules h2 and pefile")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# orvani_add_python_test(NAME <name> SCRIPT <script> [ARGS <arg>...]
#                        [HUBTEST] [SERVICE_PREFIX]
#                        [TIMEOUT <s>] [COST <n>] [RESOURCE_LOCK <lock>...]
#                        [FIXTURES_REQUIRED <fixture>...])
# Adds the test <name>, which runs <script> with <arg>s (generator expressions
# allowed) in the current binary directory.
#   HUBTEST          the script imports the package hubtest (helper/tests)
#   SERVICE_PREFIX   the script runs the service in the service tests' own Wine
#                    prefix (ORVANI_SERVICE_WINEPREFIX): sets WINEPREFIX and takes
#                    the lock service_prefix after the given ones
#                    (cmake/WineTestStage.cmake names the locks)
function(orvani_add_python_test)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "HUBTEST;SERVICE_PREFIX" "NAME;SCRIPT;TIMEOUT;COST"
                        "ARGS;RESOURCE_LOCK;FIXTURES_REQUIRED")
  if(NOT ARG_NAME OR NOT ARG_SCRIPT OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvani_add_python_test: give NAME and SCRIPT; unknown: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_test(NAME ${ARG_NAME} COMMAND "${Python3_EXECUTABLE}" "${ARG_SCRIPT}" ${ARG_ARGS})

  set(environment "")
  set(locks ${ARG_RESOURCE_LOCK})
  if(ARG_HUBTEST)
    list(APPEND environment "PYTHONPATH=${PROJECT_SOURCE_DIR}/helper/tests")
  endif()
  if(ARG_SERVICE_PREFIX)
    list(APPEND environment "WINEPREFIX=${ORVANI_SERVICE_WINEPREFIX}")
    list(APPEND locks service_prefix)
  endif()

  foreach(property IN ITEMS TIMEOUT COST)
    if(DEFINED ARG_${property})
      set_property(TEST ${ARG_NAME} PROPERTY ${property} ${ARG_${property}})
    endif()
  endforeach()
  if(environment)
    set_property(TEST ${ARG_NAME} PROPERTY ENVIRONMENT ${environment})
  endif()
  if(locks)
    set_property(TEST ${ARG_NAME} PROPERTY RESOURCE_LOCK ${locks})
  endif()
  if(ARG_FIXTURES_REQUIRED)
    set_property(TEST ${ARG_NAME} PROPERTY FIXTURES_REQUIRED ${ARG_FIXTURES_REQUIRED})
  endif()
endfunction()
