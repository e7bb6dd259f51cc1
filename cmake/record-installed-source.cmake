# Run by `cmake --install <build> --component SiteLauncher` after the
# package's files are installed (CMakeLists.txt includes it with
# install(CODE)): writes share/SiteLauncher/installed-from.json, the commit
# the package was installed from, the project's folder in that commit's
# repository, the commit's time, whether the source had changes, the
# source repository when
# SITE_LAUNCHER_SOURCE_REPOSITORY was set, and the SHA-256 of every file
# installed. tools/release-evidence reads it for launchers built from the
# package, which is in no commit itself: when every file is still the one
# installed, their evidence names that commit and folder, and a verifier
# rebuilds them from a clone of this project at that commit.
#
# Set before it is included: _site_launcher_source (this project's source
# folder), _site_launcher_package (the package's folder under the prefix),
# _site_launcher_repository.
set(package "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_site_launcher_package}")
set(record "${package}/installed-from.json")
find_program(_site_launcher_git NAMES git)
set(commit "")
if(_site_launcher_git)
  execute_process(COMMAND "${_site_launcher_git}" -C "${_site_launcher_source}" ls-files
                          --error-unmatch CMakeLists.txt launcher/main.cc
                  RESULT_VARIABLE untracked OUTPUT_QUIET ERROR_QUIET)
  if(NOT untracked)
    execute_process(COMMAND "${_site_launcher_git}" -C "${_site_launcher_source}" rev-parse HEAD
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${_site_launcher_git}" -C "${_site_launcher_source}" log -1
                            --format=%ct HEAD
                    OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${_site_launcher_git}" -C "${_site_launcher_source}" rev-parse
                            --show-prefix
                    OUTPUT_VARIABLE folder OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${_site_launcher_git}" -C "${_site_launcher_source}" status
                            --porcelain --untracked-files=all --ignore-submodules=none .
                    OUTPUT_VARIABLE changes RESULT_VARIABLE status_failed ERROR_QUIET)
  endif()
endif()
string(LENGTH "${commit}" length)
if(NOT commit MATCHES "^[0-9a-f]+$" OR NOT length EQUAL 40)
  file(REMOVE "${record}")
  message(STATUS "The package names no commit: its source (${_site_launcher_source}) is in no "
                 "git commit, so launchers built from it name none, and no rebuild can be "
                 "checked against them. Install it from a clone.")
  return()
endif()
string(REGEX REPLACE "/$" "" folder "${folder}")
set(changed false)
if(status_failed OR NOT changes STREQUAL "")
  set(changed true)
  message(STATUS "The package is installed from commit ${commit} with changes since it: "
                 "launchers built from it will not match a rebuild of that commit.")
endif()
# A value as JSON text: a string, its quotes and backslashes escaped (the
# rules keep control characters out of every value that reaches here).
function(json_text value out_var)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out_var} "\"${value}\"" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${package}" "${package}/*")
list(SORT files)
set(digests "{}")
foreach(file IN LISTS files)
  if(file STREQUAL "installed-from.json" OR file MATCHES "(^|/)__pycache__/")
    continue()
  endif()
  file(SHA256 "${package}/${file}" digest)
  string(JSON digests SET "${digests}" "${file}" "\"${digest}\"")
endforeach()
set(json "{}")
foreach(key commit folder)
  json_text("${${key}}" text)
  string(JSON json SET "${json}" ${key} "${text}")
endforeach()
string(JSON json SET "${json}" changed "${changed}")
if(time MATCHES "^[0-9]+$")
  string(JSON json SET "${json}" time "${time}")
endif()
if(NOT _site_launcher_repository STREQUAL "")
  json_text("${_site_launcher_repository}" text)
  string(JSON json SET "${json}" repository "${text}")
endif()
string(JSON json SET "${json}" files "${digests}")
file(WRITE "${record}" "${json}\n")
message(STATUS "The package names commit ${commit} (folder \"${folder}\" of its repository): "
               "launchers built from it name that commit, and verify from a clone of this "
               "project at it.")
