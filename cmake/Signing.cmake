# Optional Authenticode signing of the launcher, done by tools/sign after
# each link. Without SIGN_PKCS12 or SIGN_CERT nothing is signed.

set(SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file (.p12/.pfx) with the signing certificate and key")
set(SIGN_CERT "" CACHE FILEPATH "PEM signing certificate (with SIGN_KEY)")
set(SIGN_KEY "" CACHE FILEPATH "PEM private key (with SIGN_CERT)")
set(SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the key's password")
set(SIGN_PASSWORD_ENV "" CACHE STRING
    "Name of an environment variable holding the key's password, read when the build runs")
set(SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp service, e.g. http://timestamp.example/")

# Signs `target` after each link when a signing identity is set; the
# signature's description and address are the launcher's own.
function(launcher_signing target product address)
  # A password as a setting would sit in CMakeCache.txt in clear text.
  if(DEFINED SIGN_PASSWORD OR DEFINED CACHE{SIGN_PASSWORD})
    unset(SIGN_PASSWORD CACHE)
    message(FATAL_ERROR "SIGN_PASSWORD is refused: a password is never a build setting. "
                        "Put it in a file named by SIGN_PASSWORD_FILE, or in an environment "
                        "variable named by SIGN_PASSWORD_ENV.")
  endif()
  if(SIGN_PKCS12 STREQUAL "" AND SIGN_CERT STREQUAL "" AND SIGN_KEY STREQUAL "")
    # A password with nothing to unlock is a signing set up by half: the
    # build would ship unsigned launchers, and the evidence would promise
    # a signed envelope it cannot write.
    if(NOT SIGN_PASSWORD_FILE STREQUAL "" OR NOT SIGN_PASSWORD_ENV STREQUAL "")
      message(FATAL_ERROR "Signing: a password is set (SIGN_PASSWORD_FILE or SIGN_PASSWORD_ENV) "
                          "but no key: set SIGN_PKCS12, or SIGN_CERT and SIGN_KEY.")
    endif()
    return()
  endif()
  if(NOT SIGN_PKCS12 STREQUAL "" AND NOT (SIGN_CERT STREQUAL "" AND SIGN_KEY STREQUAL ""))
    message(FATAL_ERROR "Signing: set either SIGN_PKCS12, or SIGN_CERT and SIGN_KEY, not both.")
  endif()
  if(SIGN_PKCS12 STREQUAL "" AND (SIGN_CERT STREQUAL "" OR SIGN_KEY STREQUAL ""))
    message(FATAL_ERROR "Signing: SIGN_CERT and SIGN_KEY go together; one of them is missing.")
  endif()
  if(NOT SIGN_PASSWORD_FILE STREQUAL "" AND NOT SIGN_PASSWORD_ENV STREQUAL "")
    message(FATAL_ERROR "Signing: set SIGN_PASSWORD_FILE or SIGN_PASSWORD_ENV, not both.")
  endif()
  if(NOT SIGN_PASSWORD_ENV STREQUAL "" AND NOT SIGN_PASSWORD_ENV MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "Signing: SIGN_PASSWORD_ENV \"${SIGN_PASSWORD_ENV}\" is not a variable name.")
  endif()
  foreach(setting SIGN_PKCS12 SIGN_CERT SIGN_KEY SIGN_PASSWORD_FILE)
    if(NOT "${${setting}}" STREQUAL "" AND NOT EXISTS "${${setting}}")
      message(FATAL_ERROR "Signing: ${setting} \"${${setting}}\" does not exist.")
    endif()
  endforeach()
  find_program(OSSLSIGNCODE osslsigncode)
  if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "Signing needs osslsigncode (apt-get install osslsigncode).")
  endif()
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${root}/tools/sign" "$<TARGET_FILE:${target}>" "${product}"
            "${address}" "${SIGN_PKCS12}" "${SIGN_CERT}" "${SIGN_KEY}"
            "${SIGN_PASSWORD_FILE}" "${SIGN_PASSWORD_ENV}" "${SIGN_TIMESTAMP_URL}"
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
  message(STATUS "${target} will be signed after each link.")
endfunction()
