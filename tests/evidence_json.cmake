# Writes to OUTPUT, with the JSON writer of the release evidence
# (cmake/ReleaseEvidence.cmake), one object: the VALUES values as the
# members "value 0", "value 1", ..., and the ITEMS values as the list
# "items"; and to STRINGS each value as the writer makes it a JSON string,
# one a line, before string(JSON) reads it (and would take some strings
# that are not JSON). Each value comes as its bytes' numbers (VALUE_0, VALUE_1, ...;
# ITEM_0, ...), so that nothing on the way (a command line takes no NUL,
# CMake's -D drops trailing spaces) changes it. cmake -D... -P this file.
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ReleaseEvidence.cmake")

function(decoded codes out_var)
  set(text "")
  if(NOT codes STREQUAL "")
    string(ASCII ${codes} text)
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

set(json "")
set(strings "")
math(EXPR last "${VALUES} - 1")
foreach(index RANGE ${last})
  decoded("${VALUE_${index}}" value)
  _site_launcher_json_member(json "value ${index}" "${value}")
  _site_launcher_json_string("${value}" text)
  string(APPEND strings "${text}\n")
endforeach()
file(WRITE "${STRINGS}" "${strings}")
set(items "")
math(EXPR last "${ITEMS} - 1")
foreach(index RANGE ${last})
  decoded("${ITEM_${index}}" item)
  list(APPEND items "${item}")
endforeach()
_site_launcher_json_list(json items ${items})
_site_launcher_json_write("${OUTPUT}" "${json}")
