# The product version has one home: the version record of Orvani.exe
# (desktop/runner/resources/Orvani.rc, ORVANI_VERSION_NUMBERS and
# ORVANI_VERSION_TEXT). This reads it back for whatever else needs it:
#   ORVANI_VERSION        the four numbers, dotted: 0.2.3.65061
#   ORVANI_VERSION_TEXT   the version text: 0.2.3+2026110501
set(_orvani_version_rc "${PROJECT_SOURCE_DIR}/desktop/runner/resources/Orvani.rc")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_orvani_version_rc}")
file(STRINGS "${_orvani_version_rc}" _orvani_numbers REGEX "^#define ORVANI_VERSION_NUMBERS ")
file(STRINGS "${_orvani_version_rc}" _orvani_text REGEX "^#define ORVANI_VERSION_TEXT ")
if(NOT _orvani_numbers MATCHES "ORVANI_VERSION_NUMBERS +([0-9]+),([0-9]+),([0-9]+),([0-9]+) *$")
  message(FATAL_ERROR "${_orvani_version_rc}: no '#define ORVANI_VERSION_NUMBERS a,b,c,d' line")
endif()
set(ORVANI_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
if(NOT _orvani_text MATCHES "ORVANI_VERSION_TEXT +\"([^\"]+)\" *$")
  message(FATAL_ERROR "${_orvani_version_rc}: no '#define ORVANI_VERSION_TEXT \"...\"' line")
endif()
set(ORVANI_VERSION_TEXT "${CMAKE_MATCH_1}")

# The strings of its U.S. English block (040904e4), as the installer and the
# release's descriptions (packaging/) show them:
#   ORVANI_PUBLISHER      CompanyName
#   ORVANI_PRODUCT_NAME   ProductName
#   ORVANI_DESCRIPTION    FileDescription
#   ORVANI_COPYRIGHT      LegalCopyright
file(STRINGS "${_orvani_version_rc}" _orvani_values REGEX "^ *VALUE +\"[A-Za-z]+\", +\"[^\"]*\" *$")
foreach(_orvani_pair IN ITEMS PUBLISHER=CompanyName PRODUCT_NAME=ProductName DESCRIPTION=FileDescription
                              COPYRIGHT=LegalCopyright)
  string(REPLACE "=" ";" _orvani_pair "${_orvani_pair}")
  list(GET _orvani_pair 0 _orvani_var)
  list(GET _orvani_pair 1 _orvani_key)
  set(ORVANI_${_orvani_var} "")
  foreach(_orvani_line IN LISTS _orvani_values)
    if(_orvani_line MATCHES "VALUE +\"${_orvani_key}\", +\"([^\"]*)\"")
      set(ORVANI_${_orvani_var} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(ORVANI_${_orvani_var} STREQUAL "")
    message(FATAL_ERROR "${_orvani_version_rc}: the version record has no VALUE \"${_orvani_key}\", \"...\" line")
  endif()
endforeach()
file(STRINGS "${_orvani_version_rc}" _orvani_block REGEX "^ *BLOCK +\"[0-9a-fA-F]+\"")
if(NOT _orvani_block MATCHES "BLOCK +\"040904")
  message(FATAL_ERROR "${_orvani_version_rc}: the version record's strings are not in a U.S. English (0409) block")
endif()
