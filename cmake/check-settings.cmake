# Checks launcher settings by the rules the build applies (the one function
# of SettingRules.cmake), in script mode, for tools that read settings from
# elsewhere (tools/verify-release):
#
#   cmake -DSETTINGS_FILE=<file.json> -P cmake/check-settings.cmake
#
# The file holds a JSON list of objects with the keys SITE_ADDRESS,
# PRODUCT_NAME, COMPANY_NAME, FILE_NAME, and CONTACT, SOURCE_REPOSITORY and
# DOWNLOAD_URL, which may be empty, and optionally FLAGS, a JSON list of
# strings. Each refused value is said on
# a line of its own, "refused: <index> <setting>: <why>", and the script
# then fails. The values are only ever compared and matched, never run.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/SiteAddress.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/Branding.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/SettingRules.cmake")

file(READ "${SETTINGS_FILE}" settings)
string(JSON count LENGTH "${settings}")
set(refused FALSE)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    foreach(setting SITE_ADDRESS PRODUCT_NAME COMPANY_NAME FILE_NAME CONTACT SOURCE_REPOSITORY
                    DOWNLOAD_URL)
      string(JSON value GET "${settings}" ${index} ${setting})
      _site_launcher_setting_problem(${setting} "${value}" problem)
      if(problem)
        message(NOTICE "refused: ${index} ${setting}: ${problem}")
        set(refused TRUE)
      endif()
    endforeach()
    # The flags, one JSON string each: never split or joined on the way.
    string(JSON flags ERROR_VARIABLE absent GET "${settings}" ${index} FLAGS)
    if(NOT absent)
      string(JSON flag_count LENGTH "${flags}")
      set(flag_list "")
      if(flag_count GREATER 0)
        math(EXPR flag_last "${flag_count} - 1")
        foreach(flag_index RANGE ${flag_last})
          string(JSON flag GET "${flags}" ${flag_index})
          if(flag MATCHES ";")
            message(NOTICE "refused: ${index} FLAGS: a flag holds \";\"")
            set(refused TRUE)
          endif()
          list(APPEND flag_list "${flag}")
        endforeach()
      endif()
      _site_launcher_setting_problem(FLAGS "${flag_list}" problem)
      if(problem)
        message(NOTICE "refused: ${index} FLAGS: ${problem}")
        set(refused TRUE)
      endif()
    endif()
  endforeach()
endif()
if(refused)
  message(FATAL_ERROR "settings refused")
endif()
