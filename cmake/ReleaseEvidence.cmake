# The release evidence: SLSA provenance of every launcher of the build (the
# commit and where it comes from, each launcher's settings and icon, the
# build type and flags, the toolchain, each executable's SHA-256 before and
# after signing), a CycloneDX SBOM that holds what BSI TR-03183-2 v2.1 asks
# of one, a SHA256SUMS file and the licence. When the build signs, the
# provenance and the SBOM also come in DSSE envelopes and SHA256SUMS with a
# detached signature, all with the launchers' key. tools/release-evidence
# writes them after the launchers are built; `cmake --install` and cpack
# take them along.
#
# Release-wide settings (cache variables; a vendor sets them before the
# first add_site_launcher(), with -D or set()):
#
#   SITE_LAUNCHER_VENDOR_CONTACT     who answers for the launchers: an email
#                                    address or an https address; each
#                                    launcher's CONTACT by default
#   SITE_LAUNCHER_SOURCE_REPOSITORY  the https address of the repository the
#                                    source comes from
#   SITE_LAUNCHER_DOWNLOAD_URL       the https address of the folder where
#                                    the release is offered, its files below
#                                    it as installed
#   SITE_LAUNCHER_RELEASE_VERSION    the release's version, which the SBOM
#                                    gives it; the top-level project's
#                                    version by default
#
# Each is checked at configure; one left empty leaves the evidence fields
# that need it out, the configure step says which, and so does the SBOM
# (in its metadata's properties).
#
# The SBOM of the packed release: cpack runs the script named by
# SITE_LAUNCHER_ARCHIVE_EVIDENCE after it packs a ZIP or a tar archive
# (and refuses any other package), when the project lists it in
# CPACK_POST_BUILD_SCRIPTS before include(CPack):
#
#   list(APPEND CPACK_POST_BUILD_SCRIPTS "${SITE_LAUNCHER_ARCHIVE_EVIDENCE}")
#   include(CPack)
#
# It writes <archive>.cdx.json beside the archive, and when the build signs,
# <archive>.dsse.json (tools/release-evidence --archive).

# The release-wide settings' cache entries. Made when the evidence is
# written, at the end of the top-level directory, not when the module is
# loaded: a vendor's own set(... CACHE ...) before then makes the entry
# and is taken, rather than falling silent behind one the module made.
function(_site_launcher_release_cache)
  set(SITE_LAUNCHER_VENDOR_CONTACT "" CACHE STRING
      "Who answers for the launchers: an email address or an https address")
  set(SITE_LAUNCHER_SOURCE_REPOSITORY "" CACHE STRING
      "The https address of the repository the launchers' source comes from")
  set(SITE_LAUNCHER_DOWNLOAD_URL "" CACHE STRING
      "The https address of the folder where the release is offered")
  set(SITE_LAUNCHER_RELEASE_VERSION "${CMAKE_PROJECT_VERSION}" CACHE STRING
      "The release's version, as the SBOM gives it (the top-level project's by default)")
endfunction()
# A path the build computes, in the cache so that the top-level project sees
# it wherever the module was included.
set(SITE_LAUNCHER_ARCHIVE_EVIDENCE "${CMAKE_BINARY_DIR}/site_launcher/archive-evidence.cmake"
    CACHE INTERNAL "The cpack post-build script that writes the packed release's SBOM")

# `value` as a JSON string: the quote, the backslash and every control
# character escaped (CMake holds no NUL), each other character as it is.
# string(JSON) takes it only if it is one.
function(_site_launcher_json_string value out_var)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  foreach(code RANGE 1 31)
    string(ASCII ${code} character)
    math(EXPR high "${code} / 16")
    math(EXPR low "${code} % 16")
    string(SUBSTRING "0123456789abcdef" ${low} 1 low)
    string(REPLACE "${character}" "\\u00${high}${low}" value "${value}")
  endforeach()
  string(JSON type ERROR_VARIABLE error TYPE "\"${value}\"")
  if(NOT type STREQUAL "STRING")
    message(FATAL_ERROR "Not a JSON string: ${error}")
  endif()
  set(${out_var} "\"${value}\"" PARENT_SCOPE)
endfunction()

# Sets `"key": "value"` in the JSON object in `json_var` (empty for none yet).
function(_site_launcher_json_member json_var key value)
  _site_launcher_json_string("${value}" text)
  _site_launcher_json_set(${json_var} "${key}" "${text}")
  set(${json_var} "${${json_var}}" PARENT_SCOPE)
endfunction()

# Sets `"key": <json>` in the JSON object in the variable named
# `_sl_json_var` (empty for none yet). Its own names are the module's, so
# that none stands for the caller's variable.
function(_site_launcher_json_set _sl_json_var _sl_key _sl_value)
  set(_sl_object "${${_sl_json_var}}")
  if(_sl_object STREQUAL "")
    set(_sl_object "{}")
  endif()
  string(JSON _sl_object SET "${_sl_object}" "${_sl_key}" "${_sl_value}")
  set(${_sl_json_var} "${_sl_object}" PARENT_SCOPE)
endfunction()

# Sets `"key": [...]` in the JSON object in `json_var`: the list's items
# as strings.
function(_site_launcher_json_list json_var key)
  set(items "[]")
  set(index 0)
  foreach(item IN LISTS ARGN)
    _site_launcher_json_string("${item}" text)
    string(JSON items SET "${items}" ${index} "${text}")
    math(EXPR index "${index} + 1")
  endforeach()
  _site_launcher_json_set(${json_var} "${key}" "${items}")
  set(${json_var} "${${json_var}}" PARENT_SCOPE)
endfunction()

# Writes the JSON object in `json` (empty for one of no members).
function(_site_launcher_json_write file json)
  if(json STREQUAL "")
    set(json "{}")
  endif()
  file(WRITE "${file}" "${json}\n")
endfunction()

# Records one launcher's settings (add_site_launcher's keywords) in its
# DIRECTORY, and has the evidence written at the end of the top-level
# directory, when every launcher is known. IMAGE is the target of the
# objects it links.
function(_site_launcher_release_entry target)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "DIRECTORY;IMAGE;SITE_ADDRESS;PRODUCT_NAME;COMPANY_NAME;ICON_FILE;CONTACT" "FLAGS")
  set(address "${arg_SITE_ADDRESS}")
  set(product "${arg_PRODUCT_NAME}")
  set(company "${arg_COMPANY_NAME}")
  set(icon "${arg_ICON_FILE}")
  set(contact "${arg_CONTACT}")
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  # An icon from this project's own tree is named relative to it, so that
  # a verifier finds it in its checkout; any other by its file name alone,
  # as the evidence ships and a build machine's folders are no one's business.
  string(FIND "${icon}" "${root}/" at)
  if(at EQUAL 0)
    file(RELATIVE_PATH icon_name "${root}" "${icon}")
    set(icon_from_this_project true)
  else()
    get_filename_component(icon_name "${icon}" NAME)
    set(icon_from_this_project false)
  endif()
  file(SHA256 "${icon}" icon_sha256)
  set(json "")
  _site_launcher_json_member(json target "${target}")
  _site_launcher_json_member(json site_address "${address}")
  _site_launcher_json_member(json product_name "${product}")
  _site_launcher_json_member(json company_name "${company}")
  _site_launcher_json_member(json contact "${contact}")
  _site_launcher_json_member(json icon_file "${icon_name}")
  _site_launcher_json_member(json icon_from_this_project "${icon_from_this_project}")
  _site_launcher_json_member(json icon_sha256 "${icon_sha256}")
  _site_launcher_json_list(json flags ${arg_FLAGS})
  set(settings "${arg_DIRECTORY}/release-settings.json")
  _site_launcher_json_write("${settings}" "${json}")

  set_property(GLOBAL APPEND PROPERTY SITE_LAUNCHER_TARGETS ${target})
  # The options the compiler and linker get, as the build settles them
  # (only the module's, and the vendor's FLAGS). One per line.
  set(options "${arg_DIRECTORY}/release-options.txt")
  set(content "")
  foreach(item "${target}:COMPILE_OPTIONS:compileOptions"
               "${target}:COMPILE_DEFINITIONS:compileDefinitions"
               "${target}:LINK_OPTIONS:linkOptions"
               "${arg_IMAGE}:COMPILE_OPTIONS:imageCompileOptions"
               "${arg_IMAGE}:COMPILE_DEFINITIONS:imageCompileDefinitions")
    string(REPLACE ":" ";" item "${item}")
    list(GET item 0 owner)
    list(GET item 1 property)
    list(GET item 2 name)
    string(APPEND content
      "$<$<BOOL:$<TARGET_PROPERTY:${owner},${property}>>:${name}=$<JOIN:$<TARGET_PROPERTY:${owner},${property}>,\n${name}=>\n>")
  endforeach()
  file(GENERATE OUTPUT "${options}" CONTENT "${content}")

  set_property(GLOBAL APPEND PROPERTY SITE_LAUNCHER_EVIDENCE_ARGUMENTS
               "${settings}" "${options}" "$<TARGET_FILE:${target}>")
  get_property(scheduled GLOBAL PROPERTY SITE_LAUNCHER_EVIDENCE_SCHEDULED)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY SITE_LAUNCHER_EVIDENCE_SCHEDULED TRUE)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _site_launcher_release_evidence)
  endif()
endfunction()

# Where the evidence will say the launchers' source is, said at configure
# when it is not a clone of this project of its own: a copy kept in the
# vendor's own repository (the evidence names the vendor's commit and the
# folder, so a customer verifies from a clone of the vendor's repository),
# or a package installed from a commit (cmake/record-installed-source.cmake;
# its recorded repository is the release's, unless one is set).
function(_site_launcher_source_place)
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  set(record "${root}/installed-from.json")
  if(EXISTS "${record}")
    file(READ "${record}" recorded)
    string(JSON commit ERROR_VARIABLE none GET "${recorded}" commit)
    string(JSON repository ERROR_VARIABLE no_repository GET "${recorded}" repository)
    if(none)
      return()
    endif()
    message(STATUS "Release evidence: the launchers are built from the package installed "
                   "from commit ${commit}; their evidence names it, and a customer verifies "
                   "them from a clone of the launcher project at that commit.")
    if(SITE_LAUNCHER_SOURCE_REPOSITORY STREQUAL "" AND NOT no_repository)
      _site_launcher_setting_problem(SOURCE_REPOSITORY "${repository}" problem)
      if(NOT problem)
        set(SITE_LAUNCHER_SOURCE_REPOSITORY "${repository}" PARENT_SCOPE)
        message(STATUS "Release evidence: the source repository is the package's, "
                       "${repository} (SITE_LAUNCHER_SOURCE_REPOSITORY names another).")
      endif()
    endif()
    return()
  endif()
  find_program(SITE_LAUNCHER_GIT NAMES git)
  if(NOT SITE_LAUNCHER_GIT)
    return()
  endif()
  execute_process(COMMAND "${SITE_LAUNCHER_GIT}" -C "${root}" ls-files --error-unmatch
                          CMakeLists.txt launcher/main.cc
                  RESULT_VARIABLE untracked OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND "${SITE_LAUNCHER_GIT}" -C "${root}" rev-parse --show-prefix
                  OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND "${SITE_LAUNCHER_GIT}" -C "${root}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "/$" "" prefix "${prefix}")
  if(NOT untracked AND NOT prefix STREQUAL "")
    message(STATUS "Release evidence: the launcher project here is the folder \"${prefix}\" "
                   "of the git repository at ${top}, not a clone of its own; the evidence names "
                   "that repository's commit and this folder, so a customer verifies the "
                   "launchers from a clone of that repository (name its address in "
                   "SITE_LAUNCHER_SOURCE_REPOSITORY), not of the launcher project's own "
                   "(docs/vendors.md).")
  endif()
endfunction()

# The release-wide settings, checked; and what the evidence cannot say
# without each, said once at configure.
function(_site_launcher_release_settings)
  _site_launcher_release_cache()
  # The launchers' contact is the release's where they have none of their
  # own, taken when each was added: it must be the one the evidence says.
  get_property(seen GLOBAL PROPERTY SITE_LAUNCHER_SEEN_VENDOR_CONTACT SET)
  get_property(seen_value GLOBAL PROPERTY SITE_LAUNCHER_SEEN_VENDOR_CONTACT)
  get_property(seen_by GLOBAL PROPERTY SITE_LAUNCHER_SEEN_VENDOR_CONTACT_BY)
  if(seen AND NOT seen_value STREQUAL SITE_LAUNCHER_VENDOR_CONTACT)
    message(FATAL_ERROR "SITE_LAUNCHER_VENDOR_CONTACT was \"${seen_value}\" when "
                        "add_site_launcher(${seen_by}) took it as its contact, and is "
                        "\"${SITE_LAUNCHER_VENDOR_CONTACT}\" at the end of the top-level "
                        "CMakeLists.txt, where the release evidence takes it: set it once, "
                        "before the first add_site_launcher(), with -D, or with set() or "
                        "set(... CACHE ...) in the top-level CMakeLists.txt.")
  endif()
  if(SITE_LAUNCHER_RELEASE_VERSION STREQUAL "" AND NOT CMAKE_PROJECT_VERSION STREQUAL "")
    set_property(CACHE SITE_LAUNCHER_RELEASE_VERSION PROPERTY VALUE "${CMAKE_PROJECT_VERSION}")
  endif()
  foreach(setting VENDOR_CONTACT SOURCE_REPOSITORY DOWNLOAD_URL)
    set(value "${SITE_LAUNCHER_${setting}}")
    _site_launcher_setting_problem(${setting} "${value}" problem)
    if(problem)
      message(FATAL_ERROR "SITE_LAUNCHER_${setting} \"${value}\" is refused: ${problem}.")
    endif()
  endforeach()
  if(NOT SITE_LAUNCHER_RELEASE_VERSION STREQUAL "")
    _site_launcher_setting_problem(RELEASE_VERSION "${SITE_LAUNCHER_RELEASE_VERSION}" problem)
    if(problem)
      message(FATAL_ERROR "SITE_LAUNCHER_RELEASE_VERSION \"${SITE_LAUNCHER_RELEASE_VERSION}\" "
                          "is refused: ${problem}.")
    endif()
  endif()
  if(SITE_LAUNCHER_VENDOR_CONTACT STREQUAL "")
    message(STATUS "Release evidence: no vendor contact is set "
                   "(SITE_LAUNCHER_VENDOR_CONTACT), so the SBOM's \"creator of the SBOM\" "
                   "(BSI TR-03183-2 5.2.1) is reached at the first launcher's contact or site "
                   "address, and the SBOM says that it stands in.")
  endif()
  _site_launcher_source_place()
  if(SITE_LAUNCHER_SOURCE_REPOSITORY STREQUAL "")
    message(STATUS "Release evidence: no source repository is set "
                   "(SITE_LAUNCHER_SOURCE_REPOSITORY), so the SBOM's \"source code URI\" "
                   "(BSI TR-03183-2 5.2.4) and the provenance's source uri are left out, the "
                   "SBOM says so, and the provenance's build type and builder are named, not "
                   "pages: only the commit names the source.")
  endif()
  if(SITE_LAUNCHER_DOWNLOAD_URL STREQUAL "")
    message(STATUS "Release evidence: no download address is set "
                   "(SITE_LAUNCHER_DOWNLOAD_URL), so the release's \"URI of the deployable "
                   "form\" (BSI TR-03183-2 5.2.4) is left out, and the SBOM says so; each "
                   "launcher's is its place in the release.")
  endif()
  # The package's repository, when it stands in for an unset one.
  set(SITE_LAUNCHER_SOURCE_REPOSITORY "${SITE_LAUNCHER_SOURCE_REPOSITORY}" PARENT_SCOPE)
endfunction()

# The project's own targets, in `dir` and below: the module's own
# directories are left out (they hold launchers, checked by their file
# names), and a directory is read once however often it was added.
function(_site_launcher_project_targets dir out_var)
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  set(found "")
  set(pending "${dir}")
  set(seen "${root}/cmake/scope")
  while(pending)
    list(POP_FRONT pending folder)
    if(folder IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${folder}")
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirectories DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND found ${targets})
    list(APPEND pending ${subdirectories})
  endwhile()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

# A launcher whose file is also the output of another of the project's
# targets, in the same folder, would fail the build with "multiple rules
# generate ..." and name no launcher; found here, once every target is
# known, and named.
function(_site_launcher_file_name_clashes)
  get_property(launchers GLOBAL PROPERTY SITE_LAUNCHER_FILE_NAME_SETTINGS)
  _site_launcher_project_targets("${CMAKE_SOURCE_DIR}" targets)
  set(outputs "")
  foreach(other IN LISTS targets)
    get_target_property(type ${other} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    get_target_property(name ${other} RUNTIME_OUTPUT_NAME)
    if(NOT name)
      get_target_property(name ${other} OUTPUT_NAME)
    endif()
    if(NOT name)
      set(name ${other})
    endif()
    get_target_property(suffix ${other} SUFFIX)
    if(NOT suffix)
      if(type STREQUAL "EXECUTABLE")
        set(suffix "${CMAKE_EXECUTABLE_SUFFIX}")
      else()
        set(suffix "${CMAKE_SHARED_LIBRARY_SUFFIX}")
      endif()
    endif()
    get_target_property(folder ${other} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT folder)
      get_target_property(folder ${other} BINARY_DIR)
    endif()
    string(TOLOWER "${folder}/${name}${suffix}" output)
    list(APPEND outputs "${other}" "${output}")
  endforeach()
  while(launchers)
    list(POP_FRONT launchers launcher context setting)
    get_target_property(folder ${launcher} RUNTIME_OUTPUT_DIRECTORY)
    get_target_property(name ${launcher} OUTPUT_NAME)
    string(TOLOWER "${folder}/${name}.exe" mine)
    set(rest "${outputs}")
    while(rest)
      list(POP_FRONT rest other output)
      if(NOT other STREQUAL launcher AND output STREQUAL mine)
        message(FATAL_ERROR "${context}${setting} \"${name}.exe\" is refused: the project's "
                            "target ${other} makes ${folder}/${name}.exe too; give the "
                            "launcher another file name, or the target another OUTPUT_NAME.")
      endif()
    endwhile()
  endwhile()
endfunction()

function(_site_launcher_release_evidence)
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  get_property(targets GLOBAL PROPERTY SITE_LAUNCHER_TARGETS)
  get_property(arguments GLOBAL PROPERTY SITE_LAUNCHER_EVIDENCE_ARGUMENTS)
  _site_launcher_release_settings()
  _site_launcher_file_name_clashes()
  _site_launcher_bundle("${targets}")
  set(out "${CMAKE_BINARY_DIR}/release")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  _site_launcher_resource_compiler(windres)
  # The release's name and version, and its archive's name as cpack makes
  # it by default (include(CPack) has left CPACK_PACKAGE_FILE_NAME naming
  # the source package by now).
  set(release_name "${CMAKE_PROJECT_NAME}")
  set(release_file "")
  if(DEFINED CPACK_SOURCE_PACKAGE_FILE_NAME)
    set(release_name "${CPACK_PACKAGE_NAME}")
    set(release_file "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME}")
  endif()
  set(json "")
  _site_launcher_json_member(json build_type "${CMAKE_BUILD_TYPE}")
  # CMake's flag variables as they are in the module's own directories,
  # where the launchers are made: the vendor's never reach them.
  foreach(flags CXX_FLAGS CXX_FLAGS_FOR_BUILD_TYPE EXE_LINKER_FLAGS EXE_LINKER_FLAGS_FOR_BUILD_TYPE)
    get_property(value GLOBAL PROPERTY SITE_LAUNCHER_${flags})
    string(TOLOWER "${flags}" key)
    string(REPLACE "exe_linker" "linker" key "${key}")
    _site_launcher_json_member(json ${key} "${value}")
  endforeach()
  _site_launcher_json_member(json compiler "${CMAKE_CXX_COMPILER}")
  _site_launcher_json_member(json resource_compiler "${windres}")
  _site_launcher_json_member(json cmake_version "${CMAKE_VERSION}")
  # What else the build runs and reads, for the evidence's list of packages.
  _site_launcher_json_member(json cmake_command "${CMAKE_COMMAND}")
  _site_launcher_json_member(json cmake_root "${CMAKE_ROOT}")
  _site_launcher_json_member(json make_program "${CMAKE_MAKE_PROGRAM}")
  _site_launcher_json_member(json dlltool "${SITE_LAUNCHER_DLLTOOL}")
  _site_launcher_json_member(json binary_dir "${CMAKE_BINARY_DIR}")
  _site_launcher_json_member(json release_name "${release_name}")
  _site_launcher_json_member(json release_version "${SITE_LAUNCHER_RELEASE_VERSION}")
  _site_launcher_json_member(json release_file "${release_file}")
  _site_launcher_json_member(json vendor_contact "${SITE_LAUNCHER_VENDOR_CONTACT}")
  _site_launcher_json_member(json source_repository "${SITE_LAUNCHER_SOURCE_REPOSITORY}")
  _site_launcher_json_member(json download_url "${SITE_LAUNCHER_DOWNLOAD_URL}")
  _site_launcher_link_timestamp(timestamp)
  _site_launcher_json_member(json link_timestamp "${timestamp}")
  _site_launcher_json_write("${out}/build.json" "${json}")

  # The envelopes and the sums' signature are made with the launchers'
  # signing key.
  set(signing "")
  set(quoted "")
  foreach(setting PKCS12 CERT KEY PKCS11_URI PKCS11_MODULE PASSWORD_FILE PASSWORD_ENV)
    set(value "${SITE_LAUNCHER_SIGN_${setting}}")
    if(NOT value STREQUAL "")
      string(TOLOWER "--sign-${setting}" option)
      string(REPLACE "_" "-" option "${option}")
      # A URI's ";" would split it into two arguments of the command; the
      # script cpack runs takes each value whole, in brackets.
      string(REPLACE ";" "$<SEMICOLON>" escaped "${value}")
      list(APPEND signing "${option}" "${escaped}")
      string(APPEND quoted " [==[${option}]==] [==[${value}]==]")
    endif()
  endforeach()
  set(evidence "${out}/provenance.intoto.json" "${out}/sbom.cdx.json" "${out}/SHA256SUMS")
  set(signed_evidence "${out}/provenance.dsse.json" "${out}/sbom.dsse.json"
                      "${out}/SHA256SUMS.sig")
  if(signing)
    list(APPEND evidence ${signed_evidence})
  endif()
  # Where each launcher is in this build tree, one a line, for
  # tools/sign-after-build, which puts launchers signed elsewhere there.
  set(places "")
  foreach(target IN LISTS targets)
    string(APPEND places "$<TARGET_FILE:${target}>\n")
  endforeach()
  file(GENERATE OUTPUT "${out}/launchers.txt" CONTENT "${places}")
  # Debian's Python, whose package the provenance can name, when there is one.
  find_program(SITE_LAUNCHER_EVIDENCE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(SITE_LAUNCHER_EVIDENCE_PYTHON NAMES python3 REQUIRED)
  add_custom_target(_site_launcher_evidence ALL
    COMMAND "${SITE_LAUNCHER_EVIDENCE_PYTHON}" "${root}/tools/release-evidence"
            --source "${root}" --build "${out}/build.json" --output "${out}" ${signing}
            ${arguments}
    BYPRODUCTS ${evidence}
    COMMENT "Writing the release evidence"
    VERBATIM)
  # The twins' checks write what each launcher's code is made of.
  get_property(twins GLOBAL PROPERTY SITE_LAUNCHER_TWINS)
  add_dependencies(_site_launcher_evidence ${targets} ${twins})
  # The release's place: the evidence and the licence at DESTINATION, the
  # launchers in its bin/ (add_site_launcher), in its component.
  get_property(destination GLOBAL PROPERTY SITE_LAUNCHER_DESTINATION)
  get_property(component GLOBAL PROPERTY SITE_LAUNCHER_COMPONENT)
  _site_launcher_install_component("${component}" component)
  string(REGEX REPLACE "/$" "" destination "${destination}")
  if(destination STREQUAL "")
    set(destination .)
  endif()
  install(FILES ${evidence} DESTINATION "${destination}" ${component})
  # Signed after the build (tools/sign-after-build), a build that does not
  # sign has them too; one that writes evidence unsigned removes them.
  if(NOT signing)
    install(FILES ${signed_evidence} DESTINATION "${destination}" OPTIONAL ${component})
  endif()

  # The packed release's own SBOM, written when cpack has packed it.
  file(CONFIGURE OUTPUT "${SITE_LAUNCHER_ARCHIVE_EVIDENCE}" @ONLY CONTENT [[
# Written by the build (cmake/ReleaseEvidence.cmake) for cpack, which runs it
# after it packs: the SBOM of each ZIP or tar archive, beside it. Any other
# package (an installer, a .deb, 7-Zip) it refuses: the evidence covers
# only archives it can read back.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.(zip|tar\\.gz|tgz|tar\\.bz2|tbz2|tar\\.xz|txz)$")
    message(FATAL_ERROR "${package}: the release evidence has no SBOM for what cpack's "
                        "${CPACK_GENERATOR} generator makes; it covers ZIP and tar archives "
                        "(cpack -G ZIP, TGZ, TBZ2 or TXZ). Pack the release with one of those; "
                        "or, for a package with the release's own evidence inside and no SBOM "
                        "of its own beside it, run cpack -G ${CPACK_GENERATOR} "
                        "-D CPACK_POST_BUILD_SCRIPTS= (docs/vendors.md).")
  else()
    execute_process(
      COMMAND [==[@SITE_LAUNCHER_EVIDENCE_PYTHON@]==] [==[@root@/tools/release-evidence]==]
              --archive "${package}" --output "${CPACK_OUTPUT_FILE_PREFIX}"@quoted@
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "The SBOM of ${package} could not be written.")
    endif()
  endif()
endforeach()
]])
  if(DEFINED CPACK_SOURCE_PACKAGE_FILE_NAME AND
     NOT SITE_LAUNCHER_ARCHIVE_EVIDENCE IN_LIST CPACK_POST_BUILD_SCRIPTS)
    message(STATUS "Release evidence: the packed release gets no SBOM of its own, with its "
                   "file name and hashes; list \"\${SITE_LAUNCHER_ARCHIVE_EVIDENCE}\" in "
                   "CPACK_POST_BUILD_SCRIPTS before include(CPack) for one.")
  endif()
  # The launchers' licence, which the SBOM names, ships with them, under a
  # name of its own: a vendor's own LICENSE beside it replaces nothing.
  install(FILES "${root}/LICENSE" DESTINATION "${destination}" ${component}
          RENAME site-launcher-LICENSE.txt)
endfunction()
