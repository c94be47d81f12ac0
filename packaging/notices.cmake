# THIRD-PARTY-NOTICES.txt for the installer, and the list of components the
# SBOM describes (included by package.cmake).
#
# Which component is in which shipped binary is read from the binary's own
# symbols (before it is stripped); the licence texts are the copyright files
# of the Debian packages the build took the components from, found through
# the files the compiler and the build use, and copied unchanged. A binary
# without symbols (a vendor's library, an allowed program built elsewhere) is
# not ours to describe: it is listed as such.
#
# Reads PKG_NM, PKG_CXX (the MinGW compiler) and PKG_BOOST_HEADER.

# One row per component, the notices' groups in the order they print:
#   group        the notices' name for it: components of one group share one
#                licence text, that of the group's first row
#   component    the SBOM's name for it
#   symbols      a regular expression over `nm` output that shows it in a binary
#   file         the file whose Debian package it comes from, "header:<path>"
#                (or a PKG_ variable naming one), or "cxx:<library>" for a
#                library of the compiler
#   package      "binary": that package; "source": the Debian source package it
#                was built from here (nghttp2: scripts/setup.sh builds it for
#                MinGW from Debian's source package)
#   folders      the folders of the source package the component's code comes
#                from: the SBOM's licence is that of the Files paragraphs of a
#                machine-readable copyright file that cover them (packaging/sbom.py)
set(_notice_components
  "Boost (Asio, Beast)|Boost (Asio, Beast)|[ _]_ZN[A-Z]*5boost[0-9]|header:PKG_BOOST_HEADER|binary|libs/asio/ libs/beast/"
  "nghttp2|nghttp2|[ _]nghttp2_session_|header:/usr/include/nghttp2/nghttp2.h|source|lib/"
  "MinGW-w64 runtime (CRT, winpthreads)|MinGW-w64 CRT|mingw|cxx:libmingw32.a|binary|mingw-w64-crt/"
  "MinGW-w64 runtime (CRT, winpthreads)|winpthreads|[ _]pthread_|cxx:libwinpthread.a|binary|mingw-w64-libraries/winpthreads/"
  "GCC runtime libraries (libstdc++, libgcc)|libstdc++|_ZNSt|_ZSt|__cxa_|__gxx_personality|cxx:libstdc++.a|binary|libstdc++-v3/"
  "GCC runtime libraries (libstdc++, libgcc)|libgcc|_Unwind_|___chkstk_ms|cxx:libgcc.a|binary|libgcc/")

function(_notice_run out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE error
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "THIRD-PARTY-NOTICES.txt: ${command} failed:\n${error}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The Debian package that installed <file>: <prefix>_package, _version,
# _arch, _source and _source_version.
function(_notice_package file prefix)
  file(REAL_PATH "${file}" real)
  _notice_run(owner dpkg-query -S "${real}")
  string(REGEX REPLACE ":.*" "" package "${owner}")
  _notice_run(fields dpkg-query -W "-f=\${Version}|\${Architecture}|\${source:Package}|\${source:Version}" "${package}")
  string(REPLACE "|" ";" fields "${fields}")
  set(${prefix}_package "${package}" PARENT_SCOPE)
  foreach(name IN ITEMS version arch source source_version)
    list(POP_FRONT fields value)
    set(${prefix}_${name} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()

# The file a row's "file" field names.
function(_notice_file entry out_var)
  string(REGEX MATCH "^([a-z]+):(.*)$" _ "${entry}")
  set(kind "${CMAKE_MATCH_1}")
  set(what "${CMAKE_MATCH_2}")
  if(kind STREQUAL "cxx")
    _notice_run(file "${PKG_CXX}" "-print-file-name=${what}")
  elseif(what MATCHES "^PKG_")
    set(file "${${what}}")
  else()
    set(file "${what}")
  endif()
  set(${out_var} "${file}" PARENT_SCOPE)
endfunction()

# orvani_write_notices(<out> <components out> <version text> <name>=<binary>...)
# Writes the notices to <out> and the components found to <components out>,
# one tab-separated line each (packaging/sbom.py reads them): component,
# package kind, Debian package, version, architecture, source package, source
# version, copyright file, folders, and the binaries that contain it ("/"
# between names).
function(orvani_write_notices out components_out version_text)
  set(binaries ${ARGN})
  set(index 0)
  set(texts "")
  set(used)
  set(groups)
  foreach(row IN LISTS _notice_components)
    # The symbol pattern holds "|" itself: the fields around it are fixed.
    if(NOT row MATCHES "^([^|]*)\\|([^|]*)\\|(.*)\\|([a-z]+:[^|]*)\\|(binary|source)\\|([^|]*)$")
      message(FATAL_ERROR "notices.cmake: malformed component row '${row}'")
    endif()
    set(group_${index} "${CMAKE_MATCH_1}")
    set(name_${index} "${CMAKE_MATCH_2}")
    set(pattern_${index} "${CMAKE_MATCH_3}")
    set(source_${index} "${CMAKE_MATCH_4}")
    set(kind_${index} "${CMAKE_MATCH_5}")
    set(folders_${index} "${CMAKE_MATCH_6}")
    set(in_${index} "")
    # A group's licence text is that of its first row.
    if(NOT "${CMAKE_MATCH_1}" IN_LIST groups)
      list(APPEND groups "${CMAKE_MATCH_1}")
      set(group_row_${CMAKE_MATCH_1} ${index})
    endif()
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
        if(NOT "${group_${i}}" IN_LIST found)
          list(APPEND found "${group_${i}}")
        endif()
        list(APPEND used ${i})
        list(APPEND in_${i} "${binary_name}")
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

  set(used_groups)
  set(components "")
  foreach(i IN LISTS used)
    if(NOT "${group_${i}}" IN_LIST used_groups)
      list(APPEND used_groups "${group_${i}}")
    endif()
    _notice_file("${source_${i}}" file)
    _notice_package("${file}" p)
    set(copyright "/usr/share/doc/${p_package}/copyright")
    if(NOT EXISTS "${copyright}")
      message(FATAL_ERROR "THIRD-PARTY-NOTICES.txt: ${copyright} is missing (the licence of ${name_${i}})")
    endif()
    list(JOIN in_${i} "/" in_text)
    string(APPEND components "${name_${i}}\t${kind_${i}}\t${p_package}\t${p_version}\t${p_arch}\t${p_source}\t"
                             "${p_source_version}\t${copyright}\t${folders_${i}}\t${in_text}\n")
  endforeach()

  foreach(group IN LISTS groups)
    if(NOT group IN_LIST used_groups)
      continue()
    endif()
    set(i ${group_row_${group}})
    _notice_file("${source_${i}}" file)
    _notice_package("${file}" p)
    set(copyright "/usr/share/doc/${p_package}/copyright")
    if(NOT EXISTS "${copyright}")
      message(FATAL_ERROR "THIRD-PARTY-NOTICES.txt: ${copyright} is missing (the licence of ${group})")
    endif()
    file(READ "${copyright}" text)
    string(APPEND texts "\n\n==== ${group}: Debian package ${p_package} ${p_version}, ${copyright} ====\n\n${text}")
  endforeach()

  file(WRITE "${components_out}" "${components}")
  file(WRITE "${out}" "Orvani ${version_text}: third-party notices

The programs this package installs contain code of the components below. Each
component's notice is the copyright file of the Debian package the build took
it from, unchanged.

What each program contains:
${listing}${texts}")
endfunction()
