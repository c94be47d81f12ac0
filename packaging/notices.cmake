# THIRD-PARTY-NOTICES.txt for the installer (included by package.cmake).
#
# Which component is in which shipped binary is read from the binary's own
# symbols (before it is stripped); the licence texts are the copyright files
# of the Debian packages the build took the components from, found through
# the files the compiler and the build use, and copied unchanged. A binary
# without symbols (a vendor's library, an allowed program built elsewhere) is
# not ours to describe: it is listed as such.
#
# Reads PKG_NM, PKG_CXX (the MinGW compiler) and PKG_BOOST_HEADER.

# One row per component: name; the symbols that show it in a binary (a regular
# expression over `nm` output); the file whose Debian package holds its
# licence, or "cxx:<library>" for a library of the compiler.
set(_notice_components
  "Boost (Asio, Beast)|[ _]_ZN[A-Z]*5boost[0-9]|header:PKG_BOOST_HEADER"
  "nghttp2|[ _]nghttp2_session_|header:/usr/include/nghttp2/nghttp2.h"
  "MinGW-w64 runtime (CRT, winpthreads)|mingw|cxx:libmingw32.a"
  "GCC runtime libraries (libstdc++, libgcc)|_ZNSt|_ZSt|__cxa_|__gxx_personality|_Unwind_|___chkstk_ms|cxx:libstdc++.a")

function(_notice_run out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE error
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "THIRD-PARTY-NOTICES.txt: ${command} failed:\n${error}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The Debian package that installed <file>, and its version.
function(_notice_package file package_var version_var)
  file(REAL_PATH "${file}" real)
  _notice_run(owner dpkg-query -S "${real}")
  string(REGEX REPLACE ":.*" "" package "${owner}")
  _notice_run(version dpkg-query -W "-f=\${Version}" "${package}")
  set(${package_var} "${package}" PARENT_SCOPE)
  set(${version_var} "${version}" PARENT_SCOPE)
endfunction()

# orvani_write_notices(<out> <version text> <name>=<binary>...)
function(orvani_write_notices out version_text)
  set(binaries ${ARGN})
  set(index 0)
  set(texts "")
  set(used)
  foreach(row IN LISTS _notice_components)
    # The symbol pattern holds "|" itself: the first field and the last are fixed.
    string(REGEX MATCH "^([^|]*)\\|(.*)\\|([a-z]+:[^|]*)$" _ "${row}")
    set(name_${index} "${CMAKE_MATCH_1}")
    set(pattern_${index} "${CMAKE_MATCH_2}")
    set(source_${index} "${CMAKE_MATCH_3}")
    math(EXPR index "${index} + 1")
  endforeach()
  math(EXPR last "${index} - 1")

  set(listing "")
  foreach(entry IN LISTS binaries)
    string(REGEX MATCH "^([^=]*)=(.*)$" _ "${entry}")
    set(binary_name "${CMAKE_MATCH_1}")
    set(binary "${CMAKE_MATCH_2}")
    _notice_run(symbols "${PKG_NM}" "${binary}")
    set(found)
    foreach(i RANGE ${last})
      if(symbols MATCHES "${pattern_${i}}")
        list(APPEND found "${name_${i}}")
        list(APPEND used ${i})
      endif()
    endforeach()
    if(found)
      list(JOIN found ", " found_text)
    else()
      set(found_text "no symbols to tell; see its own notices")
    endif()
    string(APPEND listing "  ${binary_name}: ${found_text}\n")
  endforeach()
  list(REMOVE_DUPLICATES used)
  list(SORT used COMPARE NATURAL)

  foreach(i IN LISTS used)
    string(REGEX MATCH "^([a-z]+):(.*)$" _ "${source_${i}}")
    set(kind "${CMAKE_MATCH_1}")
    set(what "${CMAKE_MATCH_2}")
    if(kind STREQUAL "cxx")
      _notice_run(file "${PKG_CXX}" "-print-file-name=${what}")
    elseif(what MATCHES "^PKG_")
      set(file "${${what}}")
    else()
      set(file "${what}")
    endif()
    _notice_package("${file}" package version)
    set(copyright "/usr/share/doc/${package}/copyright")
    if(NOT EXISTS "${copyright}")
      message(FATAL_ERROR "THIRD-PARTY-NOTICES.txt: ${copyright} is missing (the licence of ${name_${i}})")
    endif()
    file(READ "${copyright}" text)
    string(APPEND texts "\n\n==== ${name_${i}}: Debian package ${package} ${version}, ${copyright} ====\n\n${text}")
  endforeach()

  file(WRITE "${out}" "Orvani ${version_text}: third-party notices

The programs this package installs contain code of the components below. Each
component's notice is the copyright file of the Debian package the build took
it from, unchanged.

What each program contains:
${listing}${texts}")
endfunction()
