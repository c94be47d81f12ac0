# The Windows test stage under Wine. ctest runs its tests in parallel (the
# windows test preset); what they really share is named by a RESOURCE_LOCK on
# the tests that share it:
#   port_47890       the service's address: the service tests and the installer test bind it
#   service_prefix   the Wine prefix of the service tests (ORVANI_SERVICE_WINEPREFIX), with
#                    OrvaniHelperService registered in it; they end and restart its wineserver
#   wine_display     the Xvfb display and the desktop program's window class in the build's prefix
# Every other test (the unit tests under Wine, each in a process of its own)
# runs beside them. The service tests run in a prefix of their own because
# restarting a prefix's wineserver ends every process of that prefix.
#
# The fixture wine_stage, required by the tests that need the display or a
# prefix's persistent server: wine_stage_begin starts Xvfb and the build
# prefix's server (scripts/wine-env.sh init), and wine_stage_end, which runs
# after every other test, ends every Wine process of the build's prefixes and
# that Xvfb, so that nothing the stage started is left running. The service
# that `make run` leaves on 127.0.0.1:47890 is stopped by the tests that need
# the port (hubtest.targets.free_service_port).
#
# Included by the top level after every test is added (Windows build only).

set(_orvani_wine_env "${PROJECT_SOURCE_DIR}/scripts/wine-env.sh")
add_test(NAME wine_stage_begin COMMAND "${_orvani_wine_env}" init)
set_tests_properties(wine_stage_begin PROPERTIES FIXTURES_SETUP wine_stage TIMEOUT 300)
add_test(NAME wine_stage_end COMMAND "${_orvani_wine_env}" stop "${ORVANI_SERVICE_WINEPREFIX}")

function(_orvani_tests_below dir out)
  get_property(found DIRECTORY "${dir}" PROPERTY TESTS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _orvani_tests_below("${sub}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

_orvani_tests_below("${PROJECT_SOURCE_DIR}" _orvani_stage_tests)
list(REMOVE_ITEM _orvani_stage_tests wine_stage_begin wine_stage_end)
set_tests_properties(wine_stage_end PROPERTIES
  FIXTURES_CLEANUP wine_stage
  DEPENDS "${_orvani_stage_tests}"
  TIMEOUT 120)
