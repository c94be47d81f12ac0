# Builds the Orvani installer (run by the `package` target):
#   cmake -DSETTINGS=<build>/packaging/package-settings.cmake [overrides] -P package.cmake
# SETTINGS, written at configure time, names the inputs; any of these may be
# given on the command line to override it (the tests build variants so):
#   PKG_VERSION          four dotted numbers, the installer's version
#   PKG_VERSION_TEXT     the version in the file name
#   PKG_BUNDLE_DIR       flutter_windows.dll, the plugin libraries and data/
#   PKG_ALLOWED_PROGRAM  the program the service allows
#   PKG_TEST_PACKAGE     true when the bundle or the allowed program is a
#                        stand-in: the names get "-test" / "(test package)"
#   PKG_DIST_DIR         where the .msi and its debug files go
#   PKG_WORK_DIR         staging area
#   PKG_SIGN_SETTINGS    the signing settings (cmake/Authenticode.cmake)
#   PKG_RELEASE_URL      the folder the release is published in (empty: no
#                        winget manifests)
# Output: PKG_DIST_DIR/Orvani-<version text>-x64[-test].msi and beside it
# Orvani-<version text>-x64[-test]-debug/ with the debug information of every file
# that was stripped, each linked from its binary by .gnu_debuglink, and
# SHA256SUMS: the SHA-256 of the package and of every file it installs
# (<package name>/<path in the install folder>) and of the SBOM, in the
# format of sha256sum; the SBOM, Orvani-<version text>-x64[-test].spdx.json
# (SPDX 2.3: the package, its files and the third-party components in them,
# packaging/sbom.py); with PKG_RELEASE_URL, winget/ with the Windows Package
# Manager's manifests of the package (packaging/winget.py).
#
# Two runs on the same inputs give the same bytes: every date is
# SOURCE_DATE_EPOCH (cmake/source_date_epoch.cmake), the product and package
# codes are derived from the package's content, and what wixl writes beyond
# its source is set here (see "the package" below).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/authenticode_sign.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/notices.cmake")

foreach(name PKG_VERSION PKG_VERSION_TEXT PKG_BUNDLE_DIR PKG_ALLOWED_PROGRAM PKG_TEST_PACKAGE PKG_DIST_DIR PKG_WORK_DIR
             PKG_SIGN_SETTINGS PKG_RELEASE_URL)
  if(DEFINED ${name})
    set(_override_${name} "${${name}}")
  endif()
endforeach()
include("${SETTINGS}")
foreach(name PKG_VERSION PKG_VERSION_TEXT PKG_BUNDLE_DIR PKG_ALLOWED_PROGRAM PKG_TEST_PACKAGE PKG_DIST_DIR PKG_WORK_DIR
             PKG_SIGN_SETTINGS PKG_RELEASE_URL)
  if(DEFINED _override_${name})
    set(${name} "${_override_${name}}")
  endif()
endforeach()

# --- inputs -----------------------------------------------------------------
# Every failure names the setting to change.
function(fail setting)
  list(JOIN ARGN "" text)
  message(FATAL_ERROR "${setting}: ${text}")
endfunction()

if(NOT PKG_WIXL)
  fail(ORVANI_WIXL "wixl was not found; install Debian's wixl package or set ORVANI_WIXL to the program")
endif()
if(NOT PKG_MSIBUILD)
  fail(ORVANI_MSIBUILD "msibuild was not found; install Debian's msitools package or set ORVANI_MSIBUILD to the program")
endif()
if(NOT PKG_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(\\.[0-9]+)?$"
   OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
  fail(PKG_VERSION "'${PKG_VERSION}' is no installer version (a.b.c[.d], a and b at most 255, c at most 65535)")
endif()

if(NOT PKG_RELEASE_URL STREQUAL "" AND NOT PKG_RELEASE_URL MATCHES "^[Hh][Tt][Tt][Pp][Ss]?://[^/ ]+")
  fail(ORVANI_RELEASE_URL "'${PKG_RELEASE_URL}' is no http or https URL (the Windows Package Manager "
                          "downloads over no other): name the folder the release is published in")
endif()

if(PKG_BUNDLE_DIR STREQUAL "" OR NOT IS_DIRECTORY "${PKG_BUNDLE_DIR}")
  fail(ORVANI_BUNDLE_DIR "'${PKG_BUNDLE_DIR}' is not a directory")
endif()
set(bundle_libraries flutter_windows.dll ${PKG_PLUGIN_DLLS})
foreach(library IN LISTS bundle_libraries)
  if(NOT EXISTS "${PKG_BUNDLE_DIR}/${library}")
    if(library STREQUAL "flutter_windows.dll")
      fail(ORVANI_BUNDLE_DIR "${PKG_BUNDLE_DIR} lacks the engine library ${library}")
    else()
      fail(ORVANI_BUNDLE_DIR "${PKG_BUNDLE_DIR} lacks the plugin library ${library}")
    endif()
  endif()
endforeach()
foreach(entry data/flutter_assets data/icudtl.dat data/app.so)
  if(NOT EXISTS "${PKG_BUNDLE_DIR}/${entry}")
    fail(ORVANI_BUNDLE_DIR "${PKG_BUNDLE_DIR} lacks ${entry}")
  endif()
endforeach()

if(PKG_ALLOWED_PROGRAM STREQUAL "")
  fail(ORVANI_HELPER_ALLOWED_PROGRAM "the package installs the program the service allows: name it with "
                                     "ORVANI_HELPER_ALLOWED_PROGRAM (ORVANI_HELPER_DIGEST names no file)")
endif()
if(NOT EXISTS "${PKG_ALLOWED_PROGRAM}" OR IS_DIRECTORY "${PKG_ALLOWED_PROGRAM}")
  fail(ORVANI_HELPER_ALLOWED_PROGRAM "'${PKG_ALLOWED_PROGRAM}' is not an existing file")
endif()
get_filename_component(allowed_name "${PKG_ALLOWED_PROGRAM}" NAME)

# The install folder's top level: our two programs, the allowed program and
# every library of the bundle, each name once (Windows names ignore case).
file(GLOB bundle_dlls RELATIVE "${PKG_BUNDLE_DIR}" "${PKG_BUNDLE_DIR}/*.dll")
list(SORT bundle_dlls)
set(top_names Orvani.exe helper.exe data THIRD-PARTY-NOTICES.txt)
foreach(name IN LISTS bundle_dlls)
  list(APPEND top_names "${name}")
endforeach()
list(TRANSFORM top_names TOLOWER OUTPUT_VARIABLE lower_names)
string(TOLOWER "${allowed_name}" lower_allowed)
if(lower_allowed IN_LIST lower_names)
  fail(ORVANI_HELPER_ALLOWED_PROGRAM "its file name '${allowed_name}' is taken by another file of the package")
endif()

# The allowed program must be the very file whose SHA-256 helper.exe carries
# (as its 64 hex characters): a program signed after its digest was taken
# would be refused by the service it ships with.
file(SHA256 "${PKG_ALLOWED_PROGRAM}" allowed_digest)
string(HEX "${allowed_digest}" allowed_digest_hex)
file(READ "${PKG_HELPER_EXE}" helper_hex HEX)
string(FIND "${helper_hex}" "${allowed_digest_hex}" digest_at)
unset(helper_hex)
if(digest_at EQUAL -1)
  fail(ORVANI_HELPER_ALLOWED_PROGRAM "helper.exe does not carry the SHA-256 of '${PKG_ALLOWED_PROGRAM}' "
       "(${allowed_digest}): the service would refuse it; rebuild helper.exe from this program")
endif()

orvani_source_date_epoch(epoch "${PKG_SOURCE_DIR}")
# objcopy and strip write the current time into the PE header of what they
# write, unless SOURCE_DATE_EPOCH names one.
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")

# --- staging: copies, stripped where they carry symbols ----------------------
if(PKG_TEST_PACKAGE)
  set(package_name "Orvani-${PKG_VERSION_TEXT}-x64-test")
  set(PKG_PRODUCT_NAME "${PKG_RECORD_PRODUCT_NAME} (test package)")
else()
  set(package_name "Orvani-${PKG_VERSION_TEXT}-x64")
  set(PKG_PRODUCT_NAME "${PKG_RECORD_PRODUCT_NAME}")
endif()
set(stage "${PKG_WORK_DIR}/${package_name}")
set(debug_dir "${PKG_DIST_DIR}/${package_name}-debug")
file(REMOVE_RECURSE "${stage}" "${debug_dir}")
file(MAKE_DIRECTORY "${stage}" "${debug_dir}" "${PKG_DIST_DIR}")

# True when the PE file has a COFF symbol table (and with it any DWARF
# sections, whose long names live in that table's string area). Release
# builds of other toolchains have none, and are shipped as they are: that
# keeps a vendor's signature intact.
function(pe_has_symbols file out_var)
  file(READ "${file}" dos HEX OFFSET 60 LIMIT 4)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" e_lfanew "${dos}")
  math(EXPR symbols_at "0x${e_lfanew} + 16")
  file(READ "${file}" count HEX OFFSET ${symbols_at} LIMIT 4)
  set(${out_var} FALSE PARENT_SCOPE)
  if(NOT count STREQUAL "00000000")
    set(${out_var} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}\n${out}")
  endif()
endfunction()

# Copies <source> to the stage as <name>; strips it when it carries symbols,
# keeping them in <debug_dir>/<name>.debug.
set(stripped)
set(notice_inputs)
function(stage_binary source name)
  file(COPY_FILE "${source}" "${stage}/${name}")
  pe_has_symbols("${stage}/${name}" has_symbols)
  if(has_symbols)
    set(notice_inputs ${notice_inputs} "${name}=${source}" PARENT_SCOPE)
    set(debug "${debug_dir}/${name}.debug")
    run("${PKG_OBJCOPY}" --only-keep-debug "${stage}/${name}" "${debug}")
    run("${PKG_STRIP}" --strip-all "${stage}/${name}")
    run("${PKG_OBJCOPY}" "--add-gnu-debuglink=${debug}" "${stage}/${name}")
    set(stripped ${stripped} "${name}" PARENT_SCOPE)
  endif()
endfunction()

stage_binary("${PKG_ORVANI_EXE}" Orvani.exe)
stage_binary("${PKG_HELPER_EXE}" helper.exe)
foreach(name IN LISTS bundle_dlls)
  stage_binary("${PKG_BUNDLE_DIR}/${name}" "${name}")
endforeach()
# Never altered: the service compares this file's SHA-256 with its own.
file(COPY_FILE "${PKG_ALLOWED_PROGRAM}" "${stage}/${allowed_name}")
list(APPEND notice_inputs "${allowed_name}=${PKG_ALLOWED_PROGRAM}")
file(COPY "${PKG_BUNDLE_DIR}/data" DESTINATION "${stage}")

# The licence texts of what is linked into each shipped binary.
set(components "${PKG_WORK_DIR}/${package_name}.components")
orvani_write_notices("${stage}/THIRD-PARTY-NOTICES.txt" "${components}" "${PKG_VERSION_TEXT}" ${notice_inputs})

# --- signing -------------------------------------------------------------------
# After stripping, which would drop a signature; the allowed program was
# signed before its digest was taken (cmake/Authenticode.cmake). Libraries
# that carry a signature already keep it.
set(signed)
foreach(name helper.exe Orvani.exe ${bundle_dlls})
  orvani_authenticode_sign("${PKG_SIGN_SETTINGS}" "${stage}/${name}" "${stage}/${name}" result)
  if(result STREQUAL "signed")
    list(APPEND signed "${name}")
  endif()
endforeach()

# Every staged file dated SOURCE_DATE_EPOCH: the cabinet keeps the times.
file(GLOB_RECURSE staged_paths "${stage}/*")
list(SORT staged_paths)
execute_process(COMMAND touch -h -d "@${epoch}" ${staged_paths} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "touch could not date the files in ${stage}")
endif()

# --- installer source --------------------------------------------------------
function(xml_escape text out_var)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

set(xml "")
set(refs "")
set(component_count 0)
set(directory_count 0)

# Sources are relative to the .wxs file's folder, where wixl runs: it takes no
# absolute paths.
# One component per file: <indent><Component ...><File .../></Component>.
function(add_file_component indent path name)
  math(EXPR n "${component_count} + 1")
  set(component_count ${n} PARENT_SCOPE)
  xml_escape("${path}" source)
  xml_escape("${name}" file_name)
  string(APPEND xml "${indent}<Component Id=\"File${n}\" Guid=\"*\" Win64=\"yes\">"
                    "<File Id=\"File${n}\" Name=\"${file_name}\" Source=\"${source}\" KeyPath=\"yes\"/></Component>\n")
  string(APPEND refs "      <ComponentRef Id=\"File${n}\"/>\n")
  set(xml "${xml}" PARENT_SCOPE)
  set(refs "${refs}" PARENT_SCOPE)
endfunction()

# The folder <path> (staged, relative) as <Directory> with its files and
# subfolders, and a component that creates it, so that an empty folder is
# installed too. Every folder up to the install folder has one: at removal,
# Wine's installer takes a created folder away only after the plain folders
# it holds were tried, so a plain parent of an empty folder would stay.
function(add_directory indent path name)
  math(EXPR d "${directory_count} + 1")
  set(directory_count ${d})
  xml_escape("${name}" dir_name)
  string(APPEND xml "${indent}<Directory Id=\"Dir${d}\" Name=\"${dir_name}\">\n")
  file(GLOB entries RELATIVE "${PKG_WORK_DIR}/${path}" "${PKG_WORK_DIR}/${path}/*")
  list(SORT entries)
  math(EXPR n "${component_count} + 1")
  set(component_count ${n})
  # With no file to derive it from, the GUID comes from the folder's path:
  # the same folder keeps its GUID from one package to the next.
  string(REGEX REPLACE "^[^/]*/" "" install_path "${path}")
  string(UUID guid NAMESPACE D06C523A-351D-4800-A4AF-90AB0F68FBA3 NAME "${install_path}" TYPE SHA1 UPPER)
  string(APPEND xml "${indent}  <Component Id=\"Folder${n}\" Guid=\"${guid}\" Win64=\"yes\"><CreateFolder/></Component>\n")
  string(APPEND refs "      <ComponentRef Id=\"Folder${n}\"/>\n")
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${PKG_WORK_DIR}/${path}/${entry}")
      add_directory("${indent}  " "${path}/${entry}" "${entry}")
    else()
      add_file_component("${indent}  " "${path}/${entry}" "${entry}")
    endif()
  endforeach()
  string(APPEND xml "${indent}</Directory>\n")
  foreach(var xml refs component_count directory_count)
    set(${var} "${${var}}" PARENT_SCOPE)
  endforeach()
endfunction()

foreach(name IN LISTS bundle_dlls)
  add_file_component("          " "${package_name}/${name}" "${name}")
endforeach()
add_directory("          " "${package_name}/data" data)

set(PKG_BUNDLE_XML "${xml}")
set(PKG_COMPONENT_REFS "${refs}")
xml_escape("${package_name}/Orvani.exe" PKG_STAGE_ORVANI)
xml_escape("${package_name}/helper.exe" PKG_STAGE_HELPER)
xml_escape("${package_name}/${allowed_name}" PKG_STAGE_ALLOWED)
xml_escape("${package_name}/THIRD-PARTY-NOTICES.txt" PKG_STAGE_NOTICES)
xml_escape("${allowed_name}" PKG_ALLOWED_NAME)
xml_escape("${PKG_VERSION_TEXT}" PKG_VERSION_TEXT_XML)
xml_escape("${PKG_PRODUCT_NAME}" PKG_PRODUCT_NAME_XML)
xml_escape("${PKG_PUBLISHER}" PKG_PUBLISHER_XML)
# The upgrade code stays for the life of the product.
set(PKG_UPGRADE_CODE D06C523A-351D-4800-A4AF-90AB0F68FBA3)
# The service's recovery actions, as ChangeServiceConfig2W stores them in the
# FailureActions value: SERVICE_FAILURE_ACTIONS with 32-bit fields whatever
# the bitness (dwResetPeriod 86400 s, lpRebootMsg 0, lpCommand 0, cActions 3,
# lpsaActions 0x14: the actions follow the 20-byte head), then SC_ACTION
# {Type, Delay ms} each: restart after 5 s twice, then nothing.
set(PKG_FAILURE_ACTIONS_HEX "80510100" "00000000" "00000000" "03000000" "14000000"
                            "01000000" "88130000" "01000000" "88130000" "00000000" "00000000")
string(REPLACE ";" "" PKG_FAILURE_ACTIONS_HEX "${PKG_FAILURE_ACTIONS_HEX}")
set(PKG_EVENT_SOURCE_KEY "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OrvaniHelperService")
# The product and package codes: name-based UUIDs of the package's content
# (the installer source without them and every staged file), so that they
# change whenever the package does, as Windows Installer requires, and only
# then.
set(PKG_PRODUCT_CODE "")
set(PKG_PACKAGE_CODE "")
file(READ "${CMAKE_CURRENT_LIST_DIR}/Orvani.wxs.in" wxs_template)
string(CONFIGURE "${wxs_template}" content @ONLY)
foreach(path IN LISTS staged_paths)
  file(SHA256 "${path}" digest)
  file(RELATIVE_PATH relative "${stage}" "${path}")
  string(APPEND content "\n${digest}  ${relative}")
endforeach()
string(APPEND content "\n${epoch}")
string(SHA256 content_digest "${content}")
set(code_namespace ${PKG_UPGRADE_CODE})
string(UUID PKG_PRODUCT_CODE NAMESPACE ${code_namespace} NAME "product ${content_digest}" TYPE SHA1 UPPER)
string(UUID PKG_PACKAGE_CODE NAMESPACE ${code_namespace} NAME "package ${content_digest}" TYPE SHA1 UPPER)

set(wxs "${PKG_WORK_DIR}/${package_name}.wxs")
configure_file("${CMAKE_CURRENT_LIST_DIR}/Orvani.wxs.in" "${wxs}" @ONLY)

# --- the package --------------------------------------------------------------
set(msi "${PKG_DIST_DIR}/${package_name}.msi")
file(REMOVE "${msi}")
# The cabinet stores its files' times as local times: UTC makes them the same
# on every machine.
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC "${PKG_WIXL}" -a x64 -o "${msi}" "${wxs}"
                WORKING_DIRECTORY "${PKG_WORK_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
# wixl warns that Package has no Platform property (-a x64 sets it), and that
# it knows no ForceDeleteOnUninstall (set below).
string(REGEX REPLACE "[^\n]*(Platform|ForceDeleteOnUninstall)[^\n]*\n?" "" out "${out}")
string(STRIP "${out}" out)
if(NOT status EQUAL 0 OR NOT EXISTS "${msi}")
  message(FATAL_ERROR "wixl failed on ${wxs}:\n${out}")
endif()
if(NOT out STREQUAL "")
  message(STATUS "wixl: ${out}")
endif()

# wixl (msitools 0.101) writes every registry value as a plain string and
# leaves out the key rows of RegistryKey's ForceDeleteOnUninstall: give the
# Registry table what the .wxs declares. Binary data takes the prefix #x, an
# expandable string #%; the Name "-" with no value removes the key with
# everything below it at uninstall.
set(fix_registry
  "UPDATE `Registry` SET `Value` = '#x${PKG_FAILURE_ACTIONS_HEX}' WHERE `Name` = 'FailureActions'"
  "UPDATE `Registry` SET `Value` = '#%[#HelperExe]' WHERE `Name` = 'EventMessageFile'"
  "INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('EventSourceKey', 2, '${PKG_EVENT_SOURCE_KEY}', '-', 'HelperExe')")
foreach(query IN LISTS fix_registry)
  execute_process(COMMAND "${PKG_MSIBUILD}" "${msi}" -q "${query}" RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    file(REMOVE "${msi}")
    message(FATAL_ERROR "msibuild failed on ${msi} (${query}):\n${out}")
  endif()
endforeach()

# wixl writes the time it runs and a random package code into the summary
# information, and takes neither from its source: set them.
execute_process(COMMAND "${PKG_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/msi_summary.py" "${msi}" ${epoch} ${PKG_PACKAGE_CODE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  file(REMOVE "${msi}")
  message(FATAL_ERROR "msi_summary.py failed on ${msi}:\n${out}")
endif()

# Signed last: the signature covers every stream of the package.
orvani_authenticode_sign("${PKG_SIGN_SETTINGS}" "${msi}" "${msi}" result)
if(result STREQUAL "signed")
  list(APPEND signed "${package_name}.msi")
endif()

# --- what describes the package --------------------------------------------------
function(run_python script)
  execute_process(COMMAND "${PKG_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/${script}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${script} failed:\n${out}")
  endif()
endfunction()

# The SBOM: the package, its files and the components in them.
set(sbom "${PKG_DIST_DIR}/${package_name}.spdx.json")
file(REMOVE "${sbom}")
run_python(sbom.py --out "${sbom}" --msi "${msi}" --stage "${stage}" --components "${components}" --epoch ${epoch}
           --name "${PKG_PRODUCT_NAME}" --version "${PKG_VERSION_TEXT}" --publisher "${PKG_PUBLISHER}"
           --copyright "${PKG_COPYRIGHT}")

# The Windows Package Manager's manifests, for the folder the release is
# published in; left out, not guessed, without one. They are not in
# SHA256SUMS: a rebuild without ORVANI_RELEASE_URL compares the same files.
set(manifests "${PKG_DIST_DIR}/winget")
file(REMOVE_RECURSE "${manifests}")
if(PKG_RELEASE_URL STREQUAL "")
  message(STATUS "winget manifests: not written: ORVANI_RELEASE_URL names no folder the release is published in")
else()
  run_python(winget.py --out-dir "${manifests}" --msi "${msi}" --url "${PKG_RELEASE_URL}"
             --product-code "${PKG_PRODUCT_CODE}" --upgrade-code "${PKG_UPGRADE_CODE}" --version "${PKG_VERSION}"
             --name "${PKG_PRODUCT_NAME}" --publisher "${PKG_PUBLISHER}" --copyright "${PKG_COPYRIGHT}"
             --description "${PKG_DESCRIPTION}" --readme "${PKG_SOURCE_DIR}/README.md")
  message(STATUS "winget manifests: ${manifests} (installer URL in ${PKG_RELEASE_URL})")
endif()

# SHA256SUMS: the package, its SBOM and what it installs, as a rebuild
# compares them.
file(SHA256 "${msi}" digest)
set(sums "${digest}  ${package_name}.msi\n")
file(SHA256 "${sbom}" digest)
string(APPEND sums "${digest}  ${package_name}.spdx.json\n")
foreach(path IN LISTS staged_paths)
  file(SHA256 "${path}" digest)
  file(RELATIVE_PATH relative "${PKG_WORK_DIR}" "${path}")
  string(APPEND sums "${digest}  ${relative}\n")
endforeach()
file(WRITE "${PKG_DIST_DIR}/SHA256SUMS" "${sums}")

# What went in, with sizes.
if(signed)
  list(JOIN signed ", " signed_text)
  message(STATUS "signed: ${signed_text}")
endif()
file(SIZE "${msi}" msi_size)
message(STATUS "${msi}: ${msi_size} bytes")
file(GLOB_RECURSE staged RELATIVE "${stage}" "${stage}/*")
list(SORT staged)
foreach(file IN LISTS staged)
  file(SIZE "${stage}/${file}" size)
  set(note "")
  if(file IN_LIST stripped)
    file(SIZE "${debug_dir}/${file}.debug" debug_size)
    set(note " (stripped; ${file}.debug ${debug_size} bytes)")
  endif()
  message(STATUS "  ${file}: ${size} bytes${note}")
endforeach()
