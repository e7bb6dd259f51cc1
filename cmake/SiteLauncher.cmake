# SiteLauncher: branded launchers for a vendor's own CMake project, which
# takes this module in with find_package(SiteLauncher), FetchContent or
# add_subdirectory. This header is the module's whole reference; every
# setting's rule is in SettingRules.cmake, the one place both the build and
# tools/verify-release read them from. docs/vendors.md says how to ship.
#
# Synopsis
# --------
#
#   add_site_launcher(<target>
#                     SITE_ADDRESS <https address>
#                     PRODUCT_NAME <text>
#                     COMPANY_NAME <text>
#                     [ICON_FILE <png>]
#                     [FILE_NAME <name>]
#                     [CONTACT <email or https address>]
#                     [FLAGS <flag>...]
#                     [DESTINATION <folder>] [COMPONENT <component>])
#
# Example
# -------
#
#   cmake_minimum_required(VERSION 3.25)
#   project(example_launchers LANGUAGES CXX)
#   find_package(SiteLauncher REQUIRED)    # or FetchContent, add_subdirectory
#   set(SITE_LAUNCHER_VENDOR_CONTACT "security@example.com")
#   add_site_launcher(reader
#     SITE_ADDRESS https://reader.example.org/
#     PRODUCT_NAME "Example Reader"
#     COMPANY_NAME "Reader Software GmbH"
#     ICON_FILE    ${CMAKE_CURRENT_SOURCE_DIR}/branding/reader.png
#     FILE_NAME    "Open Example Reader.exe")
#
# configured with the Windows toolchain (a copy of this project's
# cmake/mingw-w64-x86_64.cmake):
#
#   cmake -S . -B build -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake
#   cmake --build build && cmake --install build --prefix dist
#
# add_site_launcher
# -----------------
#
# Adds <target>, one branded launcher: an executable that opens
# SITE_ADDRESS and ends, with its own generated files in
# <build>/site_launcher/<target>/ (site address, manifest, resource script),
# an install rule to the release's bin/, and a place in the release
# evidence. Each value is checked at configure; a refused one stops the
# configure step with a message that names the call, the keyword and the
# rule. The launcher is made in a directory of the module's own, so that
# none of the calling directory's options, definitions, include folders,
# link options and libraries, nor CMAKE_<LANG>_FLAGS or
# CMAKE_EXE_LINKER_FLAGS of any configuration, reaches it: its compile
# and link lines are the module's and its FLAGS.
#
#   <target>
#     The target's name. Refused: a name beginning with "_site_launcher_"
#     (in any case), which the module keeps for its own targets, or one a
#     target has already.
#
#   SITE_ADDRESS <https address>   (required)
#     The address the launcher opens. Refused: anything but an absolute
#     "https://" address in lower case, ASCII as a URI is (the message
#     gives the IDNA and percent-encoded form of a non-ASCII one), whose
#     path is "/", with a host, an optional port up to 65535, an optional
#     query and fragment of the characters RFC 3986 allows there, and no
#     user name or password; or one that holds ".exe" or "file:" anywhere,
#     in any case or percent-encoded, which security products take for
#     rundll32's entry point misused (docs/vendors.md). A space, a missing
#     "/" after the host and a non-ASCII address get the form to write.
#
#   PRODUCT_NAME <text>   (required)
#     The product's display name (the version block's CompanyName, the
#     manifest's description, the signature's description). Refused: empty,
#     not UTF-8, holding control characters, or beginning or ending with a
#     space.
#
#   COMPANY_NAME <text>   (required)
#     The maker's legal company name (the version block's Comments,
#     LegalCopyright and LegalTrademarks). Refused as PRODUCT_NAME is.
#
#   ICON_FILE <png>
#     The icon; this project's globe (resources/icon.png) by default.
#     Refused: empty, missing, not a 256 by 256 PNG of 8-bit RGB without
#     alpha, interlaced, a file name that is not UTF-8, or a PNG that is
#     not whole and sound: a chunk whose CRC fails, no IEND or bytes after
#     it, a tRNS chunk (transparency), an unknown critical chunk, or image
#     data that does not inflate to exactly its 256 rows (tools/check-icon).
#
#   FILE_NAME <name>
#     The executable's file name; <target>.exe by default (".exe" is added
#     when missing). Refused: empty, not UTF-8, holding control characters
#     or \ / : * ? " < > |, beginning with a space or ending with a dot or a
#     space, a reserved device name (CON, NUL, COM1...), the file name of
#     another launcher, whatever its case (they all install to bin/), or
#     the output of another of the project's targets in the same folder.
#
#   CONTACT <email or https address>
#     Who answers for this launcher, in the release evidence;
#     SITE_LAUNCHER_VENDOR_CONTACT by default, else the site address.
#     Refused: anything but an email address or an https address.
#
#   FLAGS <flag>...
#     The vendor's own flags for this launcher, after the module's own on
#     its compile and link lines and on those of the code it links;
#     recorded in the release evidence, and used by the verifier's rebuild.
#     Refused: any flag outside the allow-list of SettingRules.cmake
#     (optimisation levels, -march/-mtune, instruction-set switches, -D
#     and -U, a few code-generation -f switches), which holds no flag that
#     can make the compiler or the linker run or load other code.
#
#   DESTINATION <folder>
#     Where the release installs, relative to the install prefix: the
#     launchers in its bin/, the evidence and the launchers' licence
#     (site-launcher-LICENSE.txt) in it; the prefix itself by default.
#   COMPONENT <component>
#     The install component of the launchers and the evidence; CMake's
#     default one by default.
#     A build's launchers are one release: the first launcher's
#     DESTINATION and COMPONENT (given or by default) are every
#     launcher's, and a later one that names others is refused.
#
#   Any other argument is refused.
#
# Release-wide settings
# ---------------------
#
# Cache variables the module creates; set them with -D, or with set() or
# set(... CACHE ...) in the top-level CMakeLists.txt before the first
# add_site_launcher(). Each is checked at configure. The evidence's four
# are made when the evidence is written, at the end of the top-level
# directory, so that a vendor's own set(... CACHE ...) is taken; a vendor
# contact changed after a launcher took it as its own is refused.
#
#   SITE_LAUNCHER_VENDOR_CONTACT
#     Who answers for the release: an email address or an https address;
#     each launcher's CONTACT by default.
#   SITE_LAUNCHER_SOURCE_REPOSITORY
#     The https address of the repository the source comes from.
#   SITE_LAUNCHER_DOWNLOAD_URL
#     The https address of the folder where the release is offered, its
#     files below it as installed (ReleaseEvidence.cmake).
#   SITE_LAUNCHER_RELEASE_VERSION
#     The release's version, as the SBOM gives it; the top-level project's
#     version by default.
#   SITE_LAUNCHER_SIGN_PKCS12, or SITE_LAUNCHER_SIGN_CERT with
#   SITE_LAUNCHER_SIGN_KEY, or SITE_LAUNCHER_SIGN_CERT with
#   SITE_LAUNCHER_SIGN_PKCS11_URI and SITE_LAUNCHER_SIGN_PKCS11_MODULE;
#   SITE_LAUNCHER_SIGN_PASSWORD_FILE or SITE_LAUNCHER_SIGN_PASSWORD_ENV;
#   SITE_LAUNCHER_SIGN_TIMESTAMP_URL and SITE_LAUNCHER_SIGN_TIMESTAMP_TIMEOUT
#     The signing identity, which signs every launcher and the evidence
#     (Signing.cmake); a password as a setting is refused.
#   SITE_LAUNCHER_SIGN_CA_FILE, SITE_LAUNCHER_SIGN_TSA_CA_FILE and
#   SITE_LAUNCHER_SIGN_REQUIRE_TIMESTAMP
#     What each launcher's signature is judged against before it replaces
#     the launcher: the signer's CA, the timestamp service's, and whether a
#     timestamp is required (Signing.cmake).
#
# And one the module sets:
#
#   SITE_LAUNCHER_ARCHIVE_EVIDENCE
#     The cpack post-build script that writes the SBOM of a packed ZIP or
#     tar archive (TGZ, TBZ2, TXZ) beside it, naming the archive's files
#     the release's evidence does not describe, and refuses any other
#     package: list it in CPACK_POST_BUILD_SCRIPTS before include(CPack).
#
# What it creates
# ---------------
#
# Besides each <target>, built into the calling directory's binary folder
# (CMAKE_RUNTIME_OUTPUT_DIRECTORY when set), the module adds, each once:
#
#   _site_launcher_image, _site_launcher_image_<hash>
#     The objects every launcher links (the rules, the Win32 layer, the
#     runtime shim, the entry): one set, and one more for each other list
#     of FLAGS, made with the first launcher that needs it.
#   _site_launcher_imports
#     <build>/site_launcher/libkernel32-windows7.a, the import library of
#     the KERNEL32 functions a launcher may call (Freestanding.cmake).
#   _site_launcher_evidence   (in the default build)
#     The release evidence, written into <build>/release/ once every
#     launcher is built (tools/release-evidence): provenance.intoto.json,
#     sbom.cdx.json and SHA256SUMS, and when the build signs
#     provenance.dsse.json, sbom.dsse.json and SHA256SUMS.sig; with
#     build.json and launchers.txt, what it was made from.
#   _site_launcher_signing_start   (when the build signs)
#     Opens the build's signing once, before the first signed launcher
#     links; each launcher is then signed after its link (Signing.cmake).
#   _site_launcher_bundle, _site_launcher_check_launchers,
#   _site_launcher_stand_in_rundll32   (outside the default build)
#     <build>/<project>-launcher-bundle-win64.zip: every launcher of the
#     build with a checker and a stand-in rundll32, to prove them on the
#     vendor's own Windows machines (LauncherBundle.cmake,
#     docs/proving-on-windows.md).
#
# After each launcher's link, its twin is linked beside it: the same code
# compiled again with line tables (_site_launcher_twin_<target>, from the
# objects' twins <image>_twin, in <build>/site_launcher/<target>/twin/,
# never installed). tools/check-code-origins then traces every byte of the
# launcher's code, through the twin, to this project or to a package whose
# licence it knows, for the SBOM (<build>/site_launcher/<target>/
# code-origins.json); a byte it cannot trace so stops the build.
#
# What it installs
# ----------------
#
# One release, at DESTINATION (the install prefix by default), in
# COMPONENT, with no option to leave any of it out: the evidence is what
# tools/verify-release checks a release against.
#
#   <DESTINATION>/bin/<FILE_NAME>     every launcher
#   <DESTINATION>/provenance.intoto.json, sbom.cdx.json, SHA256SUMS
#                                     the release evidence
#   <DESTINATION>/provenance.dsse.json, sbom.dsse.json, SHA256SUMS.sig
#                                     when the build signs; in a build that
#                                     does not, whichever tools/sign-after-build
#                                     has made since (docs/signing.md)
#   <DESTINATION>/site-launcher-LICENSE.txt
#                                     the launchers' licence, which the SBOM
#                                     names, under a name that replaces no
#                                     vendor's own LICENSE
#
# What it requires
# ----------------
#
#   CMake 3.25 or later: each launcher's own directory sets its policies to
#     3.25 (cmake/scope/CMakeLists.txt), which an older CMake refuses.
#   C++ enabled in the project, and a Windows x86-64 toolchain of Clang and
#     LLD against mingw-w64 (cmake/mingw-w64-x86_64.cmake; a launcher
#     without WIN32 is refused), whose compiler names its libgcc
#     (-print-libgcc-file-name).
#   llvm-dlltool (llvm-dlltool-19 first), for the import library.
#   A resource compiler: CMAKE_RC_COMPILER when the toolchain sets one
#     (llvm-windres-19 in this project's), else x86_64-w64-mingw32-windres
#     or windres.
#   Debian's python3 (/usr/bin/python3 first, whose package the provenance
#     names) with python3-pyelftools and python3-asn1crypto, and dpkg: the
#     icon's check at configure (without python3 every icon is refused), a
#     non-ASCII address's suggested form, the check of each launcher's code
#     and the release evidence. git, for the commit the evidence names.
#   When the build signs: osslsigncode (its absence stops the configure
#     step), openssl and python3-cryptography; with a key in a token,
#     python3-pykcs11, the token's PKCS#11 module and openssl's PKCS#11
#     engine (docs/signing.md).
#
# Names
# -----
#
# add_site_launcher() is the module's one public command. Every helper is
# named _site_launcher_*, every setting SITE_LAUNCHER_*, and every global
# property SITE_LAUNCHER_*, so that nothing clashes with the vendor's own.

include_guard(GLOBAL)

# This project's own folder, for its templates, icon and tools, whichever
# project calls the functions.
get_filename_component(_site_launcher_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set_property(GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR "${_site_launcher_root}")

include("${CMAKE_CURRENT_LIST_DIR}/SiteAddress.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/Branding.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/SettingRules.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/Freestanding.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/Signing.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/ReleaseEvidence.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/LauncherBundle.cmake")

function(add_site_launcher target)
  set(values SITE_ADDRESS PRODUCT_NAME COMPANY_NAME ICON_FILE FILE_NAME CONTACT DESTINATION
             COMPONENT)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "${values}" "FLAGS")
  set(context "add_site_launcher(${target}): ")
  # This project's own targets begin with "_site_launcher_".
  string(TOLOWER "${target}" lower)
  if(lower MATCHES "^_site_launcher_")
    message(FATAL_ERROR "${context}the target name \"${target}\" is reserved: names that "
                        "begin with \"_site_launcher_\" are the launcher project's own.")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${context}unknown arguments: ${arg_UNPARSED_ARGUMENTS}.")
  endif()
  # An empty value is a value, for the rules to refuse as such; CMake 3.25
  # leaves a keyword followed by "" undefined.
  math(EXPR last "${ARGC} - 1")
  if(last GREATER_EQUAL 1)
    foreach(index RANGE 1 ${last})
      set(argument "${ARGV${index}}")
      if(argument MATCHES "^(SITE_ADDRESS|PRODUCT_NAME|COMPANY_NAME|ICON_FILE|FILE_NAME|CONTACT)$")
        if(NOT DEFINED arg_${argument})
          set(arg_${argument} "")
        endif()
      endif()
    endforeach()
  endif()
  foreach(required SITE_ADDRESS PRODUCT_NAME COMPANY_NAME)
    if(NOT DEFINED arg_${required})
      message(FATAL_ERROR "${context}${required} is required.")
    endif()
  endforeach()
  if(NOT DEFINED arg_ICON_FILE)
    get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
    set(arg_ICON_FILE "${root}/resources/icon.png")
  endif()
  if(NOT DEFINED arg_FILE_NAME)
    set(arg_FILE_NAME "${target}.exe")
  endif()
  set(contact_setting CONTACT)
  if(NOT DEFINED arg_CONTACT)
    # The release's contact stands in, and a refusal names it as the
    # vendor wrote it.
    set(arg_CONTACT "${SITE_LAUNCHER_VENDOR_CONTACT}")
    set(contact_setting SITE_LAUNCHER_VENDOR_CONTACT)
    get_property(seen GLOBAL PROPERTY SITE_LAUNCHER_SEEN_VENDOR_CONTACT SET)
    if(NOT seen)
      set_property(GLOBAL PROPERTY SITE_LAUNCHER_SEEN_VENDOR_CONTACT "${arg_CONTACT}")
      set_property(GLOBAL PROPERTY SITE_LAUNCHER_SEEN_VENDOR_CONTACT_BY "${target}")
    endif()
  endif()
  set(destination "")
  foreach(value DESTINATION COMPONENT)
    if(DEFINED arg_${value})
      list(APPEND destination ${value} "${arg_${value}}")
    endif()
  endforeach()
  _site_launcher_from_settings(${target} CONTEXT "${context}"
    SITE_ADDRESS "${arg_SITE_ADDRESS}" PRODUCT_NAME "${arg_PRODUCT_NAME}"
    COMPANY_NAME "${arg_COMPANY_NAME}" ICON_FILE "${arg_ICON_FILE}"
    FILE_NAME "${arg_FILE_NAME}" CONTACT "${arg_CONTACT}" CONTACT_SETTING ${contact_setting}
    FLAGS ${arg_FLAGS} ${destination})
endfunction()

# The work of add_site_launcher, shared with this project's own launcher of
# its cache settings. Every value keyword of add_site_launcher is required
# here but FLAGS, DESTINATION and COMPONENT; CONTEXT begins each refusal,
# and FILE_NAME_SETTING and CONTACT_SETTING are what the caller calls the
# file name and the contact (FILE_NAME and CONTACT by default).
function(_site_launcher_from_settings target)
  set(values SITE_ADDRESS PRODUCT_NAME COMPANY_NAME ICON_FILE FILE_NAME CONTACT)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "CONTEXT;FILE_NAME_SETTING;CONTACT_SETTING;DESTINATION;COMPONENT;${values}" "FLAGS")
  set(context "${arg_CONTEXT}")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "_site_launcher_from_settings: unknown arguments: "
                        "${arg_UNPARSED_ARGUMENTS}.")
  endif()
  # An empty value is a value, for the rules to refuse as such.
  foreach(value IN LISTS values)
    if(NOT DEFINED arg_${value})
      set(arg_${value} "")
    endif()
  endforeach()
  if(NOT arg_FILE_NAME_SETTING)
    set(arg_FILE_NAME_SETTING FILE_NAME)
  endif()
  if(NOT arg_CONTACT_SETTING)
    set(arg_CONTACT_SETTING CONTACT)
  endif()
  if(NOT WIN32)
    message(FATAL_ERROR "${context}a launcher needs a Windows x86-64 toolchain (mingw-w64); "
                        "configure with --toolchain cmake/mingw-w64-x86_64.cmake.")
  endif()
  if(TARGET ${target})
    message(FATAL_ERROR "${context}a target named \"${target}\" exists already; give the "
                        "launcher a name of its own.")
  endif()
  if(NOT arg_ICON_FILE STREQUAL "")
    # Not for an empty one, which would name the current folder.
    get_filename_component(arg_ICON_FILE "${arg_ICON_FILE}" ABSOLUTE)
  endif()
  foreach(value SITE_ADDRESS PRODUCT_NAME COMPANY_NAME FILE_NAME CONTACT ICON_FILE FLAGS)
    _site_launcher_setting_problem(${value} "${arg_${value}}" problem)
    if(problem)
      set(name ${value})
      if(DEFINED arg_${value}_SETTING)
        set(name ${arg_${value}_SETTING})
      endif()
      if(value STREQUAL "ICON_FILE")
        string(APPEND problem "; the icon must be a 256 by 256 PNG, 8 bits per channel RGB, "
                              "not interlaced")
      endif()
      if(value STREQUAL "FLAGS")
        message(FATAL_ERROR "${context}FLAGS ${problem}.")
      elseif(name MATCHES "^SITE_LAUNCHER_")
        # A release-wide setting, not an argument of this call.
        message(FATAL_ERROR "${name} \"${arg_${value}}\" is refused: ${problem}.")
      endif()
      message(FATAL_ERROR "${context}${name} \"${arg_${value}}\" is refused: ${problem}.")
    endif()
  endforeach()
  _site_launcher_release_place("${context}")

  # Every launcher installs to one folder, where Windows tells names apart
  # without regard to case.
  _site_launcher_file_stem("${arg_FILE_NAME}" stem)
  string(TOLOWER "${stem}" key)
  get_property(owner GLOBAL PROPERTY "SITE_LAUNCHER_FILE_${key}")
  if(owner)
    message(FATAL_ERROR "${context}${arg_FILE_NAME_SETTING} \"${arg_FILE_NAME}\" is refused: "
                        "launcher ${owner} has that file name already.")
  endif()
  set_property(GLOBAL PROPERTY "SITE_LAUNCHER_FILE_${key}" "${target}")
  # Checked once every target of the project is known.
  set_property(GLOBAL APPEND PROPERTY SITE_LAUNCHER_FILE_NAME_SETTINGS
               "${target}" "${context}" "${arg_FILE_NAME_SETTING}")

  # The target's own generated files; no two launchers share one. The
  # launcher is made in a directory of the module's own, there too, so that
  # none of the calling directory's options and flags reaches it.
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/site_launcher/${target}")
  set(_site_launcher_make_target "${target}")
  set(_site_launcher_make_directory "${dir}")
  set(_site_launcher_make_stem "${stem}")
  set(_site_launcher_make_map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  _site_launcher_in_own_scope("${dir}" _site_launcher_make_launcher)
endfunction()

# Makes the launcher that _site_launcher_from_settings checked, in the
# module's own directory: its address, its resources, the executable, its
# signing, its install rule and its place in the evidence. It reads the
# caller's arg_* values and _site_launcher_make_* variables.
function(_site_launcher_make_launcher)
  set(target "${_site_launcher_make_target}")
  set(dir "${_site_launcher_make_directory}")
  _site_launcher_address_source("${arg_SITE_ADDRESS}" "${dir}/site_address.cc")
  _site_launcher_resources(DIRECTORY "${dir}" PRODUCT_NAME "${arg_PRODUCT_NAME}"
    COMPANY_NAME "${arg_COMPANY_NAME}" ICON_FILE "${arg_ICON_FILE}" OBJECT_VAR resources)
  add_executable(${target} "${dir}/site_address.cc" "${resources}")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${_site_launcher_make_stem}"
                                             SUFFIX ".exe")
  _site_launcher_freestanding_executable(${target} FLAGS ${arg_FLAGS}
    MAP "${_site_launcher_make_map}" IMAGE_VAR image DIRECTORY "${dir}")
  _site_launcher_signing(${target} PRODUCT_NAME "${arg_PRODUCT_NAME}"
                         SITE_ADDRESS "${arg_SITE_ADDRESS}")
  get_property(destination GLOBAL PROPERTY SITE_LAUNCHER_DESTINATION)
  get_property(component GLOBAL PROPERTY SITE_LAUNCHER_COMPONENT)
  _site_launcher_install_component("${component}" component)
  install(TARGETS ${target} RUNTIME DESTINATION "${destination}bin" ${component})
  _site_launcher_bundle_entry(${target} "${_site_launcher_make_stem}.exe" "${arg_SITE_ADDRESS}"
                              "${arg_PRODUCT_NAME}")
  _site_launcher_release_entry(${target} DIRECTORY "${dir}" IMAGE ${image}
    SITE_ADDRESS "${arg_SITE_ADDRESS}" PRODUCT_NAME "${arg_PRODUCT_NAME}"
    COMPANY_NAME "${arg_COMPANY_NAME}" ICON_FILE "${arg_ICON_FILE}" CONTACT "${arg_CONTACT}"
    FLAGS ${arg_FLAGS})
endfunction()

# Where the release installs (DESTINATION: the launchers in its bin/, the
# evidence and the licence in it; the install prefix by default) and in
# which install component (CMake's default one by default): one place for
# the whole release, as its evidence is one. The first launcher sets them,
# named or by default, for every launcher; a later one may name them
# again, the same. Reads the caller's arg_DESTINATION and arg_COMPONENT,
# each when given.
function(_site_launcher_release_place context)
  get_property(owner GLOBAL PROPERTY SITE_LAUNCHER_PLACE_OWNER)
  get_property(known GLOBAL PROPERTY SITE_LAUNCHER_DESTINATION SET)
  foreach(setting DESTINATION COMPONENT)
    get_property(known_value GLOBAL PROPERTY SITE_LAUNCHER_${setting})
    if(NOT DEFINED arg_${setting})
      if(NOT known)
        set_property(GLOBAL PROPERTY SITE_LAUNCHER_${setting} "")
      endif()
      continue()
    endif()
    set(value "${arg_${setting}}")
    _site_launcher_setting_problem(${setting} "${value}" problem)
    if(problem)
      message(FATAL_ERROR "${context}${setting} \"${value}\" is refused: ${problem}.")
    endif()
    if(setting STREQUAL "DESTINATION")
      # The folder, as install() takes it before "bin": "" for the prefix.
      string(REGEX REPLACE "^(\\./)+|/+$" "" value "${value}")
      if(value STREQUAL ".")
        set(value "")
      elseif(NOT value STREQUAL "")
        string(APPEND value "/")
      endif()
    endif()
    if(known AND NOT value STREQUAL known_value)
      message(FATAL_ERROR "${context}${setting} \"${arg_${setting}}\" is refused: launcher "
                          "${owner} put the release (its launchers and evidence) at "
                          "${setting} \"${known_value}\"; every launcher of a build is in "
                          "one release with one evidence, so give each the same ${setting}, "
                          "or give it to the first alone.")
    endif()
    set_property(GLOBAL PROPERTY SITE_LAUNCHER_${setting} "${value}")
  endforeach()
  if(NOT known)
    string(REGEX MATCH "add_site_launcher\\(([^)]*)\\)" named "${context}")
    set_property(GLOBAL PROPERTY SITE_LAUNCHER_PLACE_OWNER "${CMAKE_MATCH_1}")
  endif()
endfunction()

# install()'s COMPONENT argument for the release's component, or nothing.
function(_site_launcher_install_component component out_var)
  if(component STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
  else()
    set(${out_var} COMPONENT "${component}" PARENT_SCOPE)
  endif()
endfunction()
