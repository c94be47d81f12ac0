# EXPECTED_DIGEST: the SHA-256 of the one program the service may start, fixed
# at build time. Set at most one of
#   ORVANI_HELPER_DIGEST            64 lowercase hex characters
#   ORVANI_HELPER_ALLOWED_PROGRAM   path of the allowed program; hashed at build
#                                   time and again whenever the file changes
# With neither, the digest is that of the sample program built in this tree.
# The program the package installs is the one hashed: with a certificate
# (cmake/Authenticode.cmake) it is signed first (the sample program right
# after it is linked, another program into a signed copy in the build tree,
# named by the global property ORVANI_SHIPPED_ALLOWED_PROGRAM).

set(ORVANI_HELPER_DIGEST "" CACHE STRING "SHA-256 (64 lowercase hex characters) of the program the service may start")
set(ORVANI_HELPER_ALLOWED_PROGRAM "" CACHE FILEPATH "Path of the program the service may start; its SHA-256 is computed at build time")

set(_orvani_digest_script "${CMAKE_CURRENT_LIST_DIR}/write_digest_source.cmake")

# orvani_digest_source(<out-var> <name> DIGEST <hex> | FILE <path> | TARGET <target>)
# Generates <name>.cpp defining orvani::hub::EXPECTED_DIGEST and stores its path in <out-var>.
function(orvani_digest_source out_var name)
  cmake_parse_arguments(ARG "" "DIGEST;FILE;TARGET" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  if(DEFINED ARG_DIGEST)
    execute_process(COMMAND ${CMAKE_COMMAND} -DDIGEST=${ARG_DIGEST} -DOUT=${out} -P ${_orvani_digest_script})
  elseif(DEFINED ARG_FILE)
    # A file another directory's rule makes (the signed allowed program) is
    # reached through its target.
    set(maker)
    if(TARGET orvani_signed_allowed_program)
      set(maker orvani_signed_allowed_program)
    endif()
    add_custom_command(OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DIN=${ARG_FILE} -DOUT=${out} -P ${_orvani_digest_script}
      DEPENDS "${ARG_FILE}" ${maker} ${_orvani_digest_script}
      COMMENT "SHA-256 of ${ARG_FILE}" VERBATIM)
  elseif(DEFINED ARG_TARGET)
    add_custom_command(OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DIN=$<TARGET_FILE:${ARG_TARGET}> -DOUT=${out} -P ${_orvani_digest_script}
      DEPENDS ${ARG_TARGET} ${_orvani_digest_script}
      COMMENT "SHA-256 of ${ARG_TARGET}" VERBATIM)
  else()
    message(FATAL_ERROR "orvani_digest_source: give DIGEST, FILE or TARGET")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The service's own digest source, from the settings above.
function(orvani_service_digest_source out_var default_target)
  if(NOT ORVANI_HELPER_DIGEST STREQUAL "" AND NOT ORVANI_HELPER_ALLOWED_PROGRAM STREQUAL "")
    message(FATAL_ERROR "Set only one of ORVANI_HELPER_DIGEST and ORVANI_HELPER_ALLOWED_PROGRAM")
  endif()
  if(NOT ORVANI_HELPER_DIGEST STREQUAL "")
    if(NOT ORVANI_HELPER_DIGEST MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "ORVANI_HELPER_DIGEST must be 64 lowercase hexadecimal characters; got '${ORVANI_HELPER_DIGEST}'")
    endif()
    string(LENGTH "${ORVANI_HELPER_DIGEST}" len)
    if(NOT len EQUAL 64)
      message(FATAL_ERROR "ORVANI_HELPER_DIGEST must be 64 lowercase hexadecimal characters; got ${len}")
    endif()
    orvani_digest_source(src expected_digest DIGEST "${ORVANI_HELPER_DIGEST}")
  elseif(NOT ORVANI_HELPER_ALLOWED_PROGRAM STREQUAL "")
    if(NOT IS_ABSOLUTE "${ORVANI_HELPER_ALLOWED_PROGRAM}" OR IS_DIRECTORY "${ORVANI_HELPER_ALLOWED_PROGRAM}"
       OR NOT EXISTS "${ORVANI_HELPER_ALLOWED_PROGRAM}")
      message(FATAL_ERROR "ORVANI_HELPER_ALLOWED_PROGRAM must be the absolute path of an existing file; got '${ORVANI_HELPER_ALLOWED_PROGRAM}'")
    endif()
    # With a certificate (cmake/Authenticode.cmake) the package installs a
    # signed copy, and the digest is that copy's: signed after hashing, the
    # program would be refused by the service that ships with it.
    set(shipped "${ORVANI_HELPER_ALLOWED_PROGRAM}")
    if(DEFINED ORVANI_SIGN_CERT AND NOT ORVANI_SIGN_CERT STREQUAL "")
      get_filename_component(name "${ORVANI_HELPER_ALLOWED_PROGRAM}" NAME)
      set(shipped "${PROJECT_BINARY_DIR}/allowed-program/${name}")
      # One rule for the copy, however many programs carry the digest.
      if(NOT TARGET orvani_signed_allowed_program)
        add_custom_command(OUTPUT "${shipped}"
          COMMAND ${CMAKE_COMMAND} -DSETTINGS=${ORVANI_AUTHENTICODE_SETTINGS} -DIN=${ORVANI_HELPER_ALLOWED_PROGRAM}
                  -DOUT=${shipped} -P ${PROJECT_SOURCE_DIR}/cmake/authenticode_sign.cmake
          DEPENDS "${ORVANI_HELPER_ALLOWED_PROGRAM}" "${ORVANI_AUTHENTICODE_SETTINGS}"
                  ${PROJECT_SOURCE_DIR}/cmake/authenticode_sign.cmake
          COMMENT "Signing the allowed program ${name}" VERBATIM)
        add_custom_target(orvani_signed_allowed_program DEPENDS "${shipped}")
      endif()
    endif()
    set_property(GLOBAL PROPERTY ORVANI_SHIPPED_ALLOWED_PROGRAM "${shipped}")
    orvani_digest_source(src expected_digest FILE "${shipped}")
  else()
    orvani_digest_source(src expected_digest TARGET ${default_target})
  endif()
  set(${out_var} "${src}" PARENT_SCOPE)
endfunction()
