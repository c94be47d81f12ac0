# Authenticode signing with osslsigncode, in script mode:
#   cmake -DSETTINGS=<build>/authenticode-settings.cmake -DIN=<file> -DOUT=<file> -P authenticode_sign.cmake
# or include() it and call orvani_authenticode_sign(<settings> <in> <out>).
# <settings> (written by cmake/Authenticode.cmake) names the certificate; with
# none, <out> is a plain copy. IN and OUT may be the same file.
#
# Every signature: SHA-256, the description "Orvani", the signing time
# SOURCE_DATE_EPOCH (cmake/source_date_epoch.cmake) and, when a time-stamping
# server is named, its RFC 3161 countersignature. With a fixed signing time and
# an RSA key the signature is the same bytes in every build; a countersignature
# is not (it carries the server's time and serial number).
#
# A Windows program that already carries a signature (a vendor's release
# library, an allowed program signed by its publisher) keeps it: it is copied
# unchanged, since signing it again would replace its publisher's signature.
# Script mode starts with every policy unset: without this, the quoted
# "signed" below would be read as a variable's name.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/source_date_epoch.cmake")

# True when <file> is a PE file whose certificate table (data directory 4)
# is not empty.
function(orvani_pe_is_signed file out_var)
  set(${out_var} FALSE PARENT_SCOPE)
  file(READ "${file}" magic HEX LIMIT 2)
  if(NOT magic STREQUAL "4d5a")
    return()
  endif()
  file(READ "${file}" dos HEX OFFSET 60 LIMIT 4)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" e_lfanew "${dos}")
  # PE signature 4, COFF header 20, then the optional header: PE32+ (magic
  # 0x20b) has its data directories at 112, PE32 at 96; 8 bytes each.
  math(EXPR optional_at "0x${e_lfanew} + 24")
  file(READ "${file}" optional_magic HEX OFFSET ${optional_at} LIMIT 2)
  if(optional_magic STREQUAL "0b02")
    math(EXPR size_at "${optional_at} + 112 + 4 * 8 + 4")
  else()
    math(EXPR size_at "${optional_at} + 96 + 4 * 8 + 4")
  endif()
  file(READ "${file}" size HEX OFFSET ${size_at} LIMIT 4)
  if(NOT size STREQUAL "00000000" AND NOT size STREQUAL "")
    set(${out_var} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Signs <in> into <out>; sets <status-var> (optional, in the caller) to
# "signed", "kept" (already signed, copied) or "copied" (no certificate).
function(orvani_authenticode_sign settings in out)
  include("${settings}")
  set(status_var "${ARGV3}")
  if(SIGN_CERT STREQUAL "")
    set(result copied)
  else()
    orvani_pe_is_signed("${in}" already_signed)
    if(already_signed)
      set(result kept)
    else()
      set(result signed)
    endif()
  endif()
  if(NOT result STREQUAL "signed")
    if(NOT in STREQUAL out)
      file(COPY_FILE "${in}" "${out}")
    endif()
    if(status_var)
      set(${status_var} ${result} PARENT_SCOPE)
    endif()
    return()
  endif()

  orvani_source_date_epoch(epoch "${SIGN_SOURCE_DIR}")
  if(SIGN_KEY STREQUAL "")
    set(credentials -pkcs12 "${SIGN_CERT}")
  else()
    set(credentials -certs "${SIGN_CERT}" -key "${SIGN_KEY}")
  endif()
  if(NOT SIGN_PASSWORD_FILE STREQUAL "")
    list(APPEND credentials -readpass "${SIGN_PASSWORD_FILE}")
  endif()
  set(timestamp)
  if(NOT SIGN_TIMESTAMP_URL STREQUAL "")
    set(timestamp -ts "${SIGN_TIMESTAMP_URL}")
  endif()
  # osslsigncode refuses an existing output file.
  set(partial "${out}.signing")
  file(REMOVE "${partial}")
  execute_process(COMMAND "${SIGN_TOOL}" sign ${credentials} -h sha256 -n Orvani -time ${epoch} ${timestamp}
                          -in "${in}" -out "${partial}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0 OR NOT EXISTS "${partial}")
    file(REMOVE "${partial}")
    message(FATAL_ERROR "ORVANI_SIGN_CERT: osslsigncode could not sign ${in}:\n${output}")
  endif()
  file(RENAME "${partial}" "${out}")
  if(status_var)
    set(${status_var} signed PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(name IN ITEMS SETTINGS IN OUT)
    if(NOT DEFINED ${name})
      message(FATAL_ERROR "authenticode_sign.cmake: give -D${name}=...")
    endif()
  endforeach()
  orvani_authenticode_sign("${SETTINGS}" "${IN}" "${OUT}")
endif()
