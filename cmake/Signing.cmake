# Optional Authenticode signing of the launchers, done by tools/sign after
# each link, and of the release evidence (ReleaseEvidence.cmake). Without
# SITE_LAUNCHER_SIGN_PKCS12 or SITE_LAUNCHER_SIGN_CERT nothing is signed.

set(SITE_LAUNCHER_SIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file (.p12/.pfx) with the signing certificate and key")
set(SITE_LAUNCHER_SIGN_CERT "" CACHE FILEPATH
    "PEM signing certificate (with SITE_LAUNCHER_SIGN_KEY)")
set(SITE_LAUNCHER_SIGN_KEY "" CACHE FILEPATH "PEM private key (with SITE_LAUNCHER_SIGN_CERT)")
set(SITE_LAUNCHER_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the key's password")
set(SITE_LAUNCHER_SIGN_PASSWORD_ENV "" CACHE STRING
    "Name of an environment variable holding the key's password, read when the build runs")
set(SITE_LAUNCHER_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 timestamp service, e.g. http://timestamp.example/")

# Signs `target` after each link when a signing identity is set; the
# signature's description and address are the launcher's own.
function(_site_launcher_signing target product address)
  set(prefix SITE_LAUNCHER_SIGN)
  # A password as a setting would sit in CMakeCache.txt in clear text.
  if(DEFINED ${prefix}_PASSWORD OR DEFINED CACHE{${prefix}_PASSWORD})
    unset(${prefix}_PASSWORD CACHE)
    message(FATAL_ERROR "${prefix}_PASSWORD is refused: a password is never a build setting. "
                        "Put it in a file named by ${prefix}_PASSWORD_FILE, or in an "
                        "environment variable named by ${prefix}_PASSWORD_ENV.")
  endif()
  set(pkcs12 "${${prefix}_PKCS12}")
  set(cert "${${prefix}_CERT}")
  set(key "${${prefix}_KEY}")
  set(password_file "${${prefix}_PASSWORD_FILE}")
  set(password_env "${${prefix}_PASSWORD_ENV}")
  if(pkcs12 STREQUAL "" AND cert STREQUAL "" AND key STREQUAL "")
    # A password with nothing to unlock is a signing set up by half: the
    # build would ship unsigned launchers, and the evidence would promise
    # a signed envelope it cannot write.
    if(NOT password_file STREQUAL "" OR NOT password_env STREQUAL "")
      message(FATAL_ERROR "Signing: a password is set (${prefix}_PASSWORD_FILE or "
                          "${prefix}_PASSWORD_ENV) but no key: set ${prefix}_PKCS12, or "
                          "${prefix}_CERT and ${prefix}_KEY.")
    endif()
    return()
  endif()
  if(NOT pkcs12 STREQUAL "" AND NOT (cert STREQUAL "" AND key STREQUAL ""))
    message(FATAL_ERROR "Signing: set either ${prefix}_PKCS12, or ${prefix}_CERT and "
                        "${prefix}_KEY, not both.")
  endif()
  if(pkcs12 STREQUAL "" AND (cert STREQUAL "" OR key STREQUAL ""))
    message(FATAL_ERROR "Signing: ${prefix}_CERT and ${prefix}_KEY go together; one of them "
                        "is missing.")
  endif()
  if(NOT password_file STREQUAL "" AND NOT password_env STREQUAL "")
    message(FATAL_ERROR "Signing: set ${prefix}_PASSWORD_FILE or ${prefix}_PASSWORD_ENV, "
                        "not both.")
  endif()
  if(NOT password_env STREQUAL "" AND NOT password_env MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "Signing: ${prefix}_PASSWORD_ENV \"${password_env}\" is not a "
                        "variable name.")
  endif()
  foreach(setting PKCS12 CERT KEY PASSWORD_FILE)
    if(NOT "${${prefix}_${setting}}" STREQUAL "" AND NOT EXISTS "${${prefix}_${setting}}")
      message(FATAL_ERROR "Signing: ${prefix}_${setting} \"${${prefix}_${setting}}\" does not "
                          "exist.")
    endif()
  endforeach()
  find_program(SITE_LAUNCHER_OSSLSIGNCODE osslsigncode)
  if(NOT SITE_LAUNCHER_OSSLSIGNCODE)
    message(FATAL_ERROR "Signing needs osslsigncode (apt-get install osslsigncode).")
  endif()
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${root}/tools/sign" "$<TARGET_FILE:${target}>" "${product}" "${address}"
            "${pkcs12}" "${cert}" "${key}" "${password_file}" "${password_env}"
            "${${prefix}_TIMESTAMP_URL}"
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
  message(STATUS "${target} will be signed after each link.")
endfunction()
