# Optional Authenticode signing of the launchers, done by tools/sign after
# each link, and of the release evidence (ReleaseEvidence.cmake). The
# identity is a PKCS#12 file; or a PEM certificate with a PEM key, or with
# a key in a token or HSM (an RFC 7512 URI and its PKCS#11 module). Without
# one nothing is signed.

set(SITE_LAUNCHER_SIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file (.p12/.pfx) with the signing certificate and key")
set(SITE_LAUNCHER_SIGN_CERT "" CACHE FILEPATH
    "PEM signing certificate (with SITE_LAUNCHER_SIGN_KEY)")
set(SITE_LAUNCHER_SIGN_KEY "" CACHE FILEPATH "PEM private key (with SITE_LAUNCHER_SIGN_CERT)")
set(SITE_LAUNCHER_SIGN_PKCS11_URI "" CACHE STRING
    "RFC 7512 URI of a private key in a token or HSM (with SITE_LAUNCHER_SIGN_CERT)")
set(SITE_LAUNCHER_SIGN_PKCS11_MODULE "" CACHE FILEPATH
    "The PKCS#11 module that serves the token (with SITE_LAUNCHER_SIGN_PKCS11_URI)")
set(SITE_LAUNCHER_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the key's password")
set(SITE_LAUNCHER_SIGN_PASSWORD_ENV "" CACHE STRING
    "Name of an environment variable holding the key's password, read when the build runs")
set(SITE_LAUNCHER_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 timestamp service, e.g. http://timestamp.example/")
set(SITE_LAUNCHER_SIGN_TIMESTAMP_TIMEOUT "60" CACHE STRING
    "Seconds to wait for the timestamp service's answer (1 to 600)")
set(SITE_LAUNCHER_SIGN_CA_FILE "" CACHE FILEPATH
    "CA certificates (PEM) each launcher's signer must chain to, as a verifier's --ca-file")
set(SITE_LAUNCHER_SIGN_TSA_CA_FILE "" CACHE FILEPATH
    "CA certificates (PEM) each timestamp's signer must chain to, as a verifier's --tsa-ca-file")
set(SITE_LAUNCHER_SIGN_REQUIRE_TIMESTAMP "OFF" CACHE BOOL
    "Refuse a launcher's signature without a timestamp that holds")

# Signs `target` after each link when a signing identity is set; the
# signature's description and address are the launcher's own PRODUCT_NAME
# and SITE_ADDRESS. What tools/sign signed is judged by the verifier's
# rules before it replaces the launcher. The launchers of one build are
# signed one at a time (a Ninja job pool of one for their links, and a
# lock in <build>/site_launcher/signing that holds for any generator), and
# once the token refused the PIN no other launcher of the build tries it:
# a wrong PIN costs one try per build. The mark of a refused PIN is
# cleared as each build starts (_site_launcher_signing_start).
function(_site_launcher_signing target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PRODUCT_NAME;SITE_ADDRESS" "")
  set(product "${arg_PRODUCT_NAME}")
  set(address "${arg_SITE_ADDRESS}")
  set(prefix SITE_LAUNCHER_SIGN)
  # A password as a setting would sit in CMakeCache.txt in clear text.
  if(DEFINED ${prefix}_PASSWORD OR DEFINED CACHE{${prefix}_PASSWORD})
    unset(${prefix}_PASSWORD CACHE)
    message(FATAL_ERROR "${prefix}_PASSWORD is refused: a password is never a build setting. "
                        "Put it in a file named by ${prefix}_PASSWORD_FILE, or in an "
                        "environment variable named by ${prefix}_PASSWORD_ENV.")
  endif()
  # The PIN is a password like any other: never a setting, in any place
  # of the URI and any case, spelled out or percent-encoded. The URI goes
  # from the cache with it.
  string(TOLOWER "${${prefix}_PKCS11_URI}" folded)
  # Percent-encoded bytes read as what they encode, as tools/sign reads
  # them, so that no spelling of the name slips past one and not the other.
  string(REGEX MATCHALL "%[0-9a-f][0-9a-f]" encoded "${folded}")
  list(REMOVE_DUPLICATES encoded)
  foreach(escape IN LISTS encoded)
    string(SUBSTRING "${escape}" 1 2 hex)
    math(EXPR code "0x${hex}")
    if(code GREATER 32 AND code LESS 127)
      string(ASCII ${code} character)
      string(TOLOWER "${character}" character)
      string(REPLACE "${escape}" "${character}" folded "${folded}")
    endif()
  endforeach()
  if(folded MATCHES "pin-(value|source)")
    unset(${prefix}_PKCS11_URI CACHE)
    unset(${prefix}_PKCS11_URI)
    message(FATAL_ERROR "Signing: ${prefix}_PKCS11_URI holds a PIN (pin-value or "
                        "pin-source), and a PIN is never a build setting; the URI is removed "
                        "from the cache. Put the PIN in a file named by "
                        "${prefix}_PASSWORD_FILE, or in an environment variable named by "
                        "${prefix}_PASSWORD_ENV.")
  endif()
  # Nor is a timestamp service's password: an address with a user or a
  # password in it goes from the cache too.
  if("${${prefix}_TIMESTAMP_URL}" MATCHES "^[^/?#]*//[^/?#]*(@|%40)")
    unset(${prefix}_TIMESTAMP_URL CACHE)
    unset(${prefix}_TIMESTAMP_URL)
    message(FATAL_ERROR "Signing: ${prefix}_TIMESTAMP_URL names a user or a password, and a "
                        "password is never a build setting; the address is removed from the "
                        "cache. Use a timestamp service that asks for none.")
  endif()
  set(pkcs12 "${${prefix}_PKCS12}")
  set(cert "${${prefix}_CERT}")
  set(key "${${prefix}_KEY}")
  set(uri "${${prefix}_PKCS11_URI}")
  set(module "${${prefix}_PKCS11_MODULE}")
  set(password_file "${${prefix}_PASSWORD_FILE}")
  set(password_env "${${prefix}_PASSWORD_ENV}")
  set(timestamp_url "${${prefix}_TIMESTAMP_URL}")
  set(timeout "${${prefix}_TIMESTAMP_TIMEOUT}")
  if(pkcs12 STREQUAL "" AND cert STREQUAL "" AND key STREQUAL "" AND uri STREQUAL "" AND
     module STREQUAL "")
    # A password with nothing to unlock is a signing set up by half: the
    # build would ship unsigned launchers, and the evidence would promise
    # a signed envelope it cannot write. So is a timestamp service.
    if(NOT password_file STREQUAL "" OR NOT password_env STREQUAL "")
      message(FATAL_ERROR "Signing: a password is set (${prefix}_PASSWORD_FILE or "
                          "${prefix}_PASSWORD_ENV) but no key: set ${prefix}_PKCS12, or "
                          "${prefix}_CERT and ${prefix}_KEY, or ${prefix}_CERT and "
                          "${prefix}_PKCS11_URI.")
    endif()
    if(NOT timestamp_url STREQUAL "")
      message(FATAL_ERROR "Signing: ${prefix}_TIMESTAMP_URL is set but no key signs: set "
                          "${prefix}_PKCS12, or ${prefix}_CERT and ${prefix}_KEY, or "
                          "${prefix}_CERT and ${prefix}_PKCS11_URI.")
    endif()
    return()
  endif()
  set(keys "")
  foreach(setting PKCS12 KEY PKCS11_URI)
    if(NOT "${${prefix}_${setting}}" STREQUAL "")
      list(APPEND keys "${prefix}_${setting}")
    endif()
  endforeach()
  list(LENGTH keys key_count)
  if(key_count GREATER 1)
    list(JOIN keys " and " named)
    message(FATAL_ERROR "Signing: ${named} are set; set one key: ${prefix}_PKCS12, or "
                        "${prefix}_CERT and ${prefix}_KEY, or ${prefix}_CERT and "
                        "${prefix}_PKCS11_URI.")
  endif()
  if(NOT pkcs12 STREQUAL "" AND NOT cert STREQUAL "")
    message(FATAL_ERROR "Signing: set either ${prefix}_PKCS12, or ${prefix}_CERT and "
                        "${prefix}_KEY, not both.")
  endif()
  if(NOT uri STREQUAL "" OR NOT module STREQUAL "")
    if(uri STREQUAL "" OR module STREQUAL "" OR cert STREQUAL "")
      message(FATAL_ERROR "Signing: ${prefix}_PKCS11_URI, ${prefix}_PKCS11_MODULE and "
                          "${prefix}_CERT go together; one of them is missing.")
    endif()
    if(NOT uri MATCHES "^pkcs11:")
      message(FATAL_ERROR "Signing: ${prefix}_PKCS11_URI \"${uri}\" is not a PKCS#11 URI "
                          "(RFC 7512: pkcs11:token=...;object=...).")
    endif()
  elseif(pkcs12 STREQUAL "" AND (cert STREQUAL "" OR key STREQUAL ""))
    message(FATAL_ERROR "Signing: ${prefix}_CERT and ${prefix}_KEY go together; one of them "
                        "is missing.")
  endif()
  if(NOT timestamp_url STREQUAL "" AND NOT timestamp_url MATCHES "^https?://[^ \t\r\n]+$")
    message(FATAL_ERROR "Signing: ${prefix}_TIMESTAMP_URL \"${timestamp_url}\" is not an "
                        "http:// or https:// address.")
  endif()
  if(NOT timeout MATCHES "^[1-9][0-9]*$" OR timeout GREATER 600)
    message(FATAL_ERROR "Signing: ${prefix}_TIMESTAMP_TIMEOUT \"${timeout}\" is not a "
                        "number of seconds from 1 to 600.")
  endif()
  if(NOT password_file STREQUAL "" AND NOT password_env STREQUAL "")
    message(FATAL_ERROR "Signing: set ${prefix}_PASSWORD_FILE or ${prefix}_PASSWORD_ENV, "
                        "not both.")
  endif()
  if(NOT password_env STREQUAL "" AND NOT password_env MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "Signing: ${prefix}_PASSWORD_ENV \"${password_env}\" is not a "
                        "variable name.")
  endif()
  foreach(setting PKCS12 CERT KEY PKCS11_MODULE PASSWORD_FILE CA_FILE TSA_CA_FILE)
    if(NOT "${${prefix}_${setting}}" STREQUAL "" AND NOT EXISTS "${${prefix}_${setting}}")
      message(FATAL_ERROR "Signing: ${prefix}_${setting} \"${${prefix}_${setting}}\" does not "
                          "exist.")
    endif()
  endforeach()
  find_program(SITE_LAUNCHER_OSSLSIGNCODE osslsigncode)
  if(NOT SITE_LAUNCHER_OSSLSIGNCODE)
    message(FATAL_ERROR "Signing needs osslsigncode (apt-get install osslsigncode).")
  endif()
  find_program(SITE_LAUNCHER_EVIDENCE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(SITE_LAUNCHER_EVIDENCE_PYTHON NAMES python3 REQUIRED)
  # Only the settings given, each as its option; the password's file or
  # variable by name, never the password.
  set(options "")
  foreach(setting PKCS12 CERT KEY PKCS11_URI PKCS11_MODULE PASSWORD_FILE PASSWORD_ENV)
    if(NOT "${${prefix}_${setting}}" STREQUAL "")
      string(TOLOWER "--sign-${setting}" option)
      string(REPLACE "_" "-" option "${option}")
      # A URI's ";" would split it into two arguments of the command.
      string(REPLACE ";" "$<SEMICOLON>" value "${${prefix}_${setting}}")
      list(APPEND options "${option}" "${value}")
    endif()
  endforeach()
  if(NOT timestamp_url STREQUAL "")
    list(APPEND options --timestamp-url "${timestamp_url}" --timestamp-timeout "${timeout}")
  endif()
  foreach(setting CA_FILE TSA_CA_FILE)
    if(NOT "${${prefix}_${setting}}" STREQUAL "")
      string(TOLOWER "--${setting}" option)
      string(REPLACE "_" "-" option "${option}")
      list(APPEND options "${option}" "${${prefix}_${setting}}")
    endif()
  endforeach()
  if(${prefix}_REQUIRE_TIMESTAMP)
    list(APPEND options --require-timestamp)
  endif()
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  set(state "${CMAKE_BINARY_DIR}/site_launcher/signing")
  get_property(started GLOBAL PROPERTY _SITE_LAUNCHER_SIGNING_START)
  if(NOT started)
    set_property(GLOBAL PROPERTY _SITE_LAUNCHER_SIGNING_START TRUE)
    set_property(GLOBAL APPEND PROPERTY JOB_POOLS site_launcher_signing=1)
    add_custom_target(_site_launcher_signing_start
      COMMAND "${SITE_LAUNCHER_EVIDENCE_PYTHON}" "${root}/tools/sign" --new-build "${state}"
      VERBATIM)
  endif()
  # Runs before the link of each signed launcher, once per build; a target
  # dependency orders it without making the launcher link again.
  add_dependencies(${target} _site_launcher_signing_start)
  set_property(TARGET ${target} PROPERTY JOB_POOL_LINK site_launcher_signing)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${SITE_LAUNCHER_EVIDENCE_PYTHON}" "${root}/tools/sign" "$<TARGET_FILE:${target}>"
            --description "${product}" --url "${address}" ${options}
            --build-signing "${state}"
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
  message(STATUS "${target} will be signed after each link.")
endfunction()
