# The release record: what a verifier needs to rebuild every launcher of
# the build and compare (the commit, each launcher's settings, the build
# type and flags, the toolchain's versions, each executable's SHA-256
# before and after signing), and a SHA256SUMS file. tools/release-record
# writes both after the launchers are built; `cmake --install` and cpack
# take them along.

# Appends `"key": "value",` to the JSON object text in `json_var`.
function(_site_launcher_json_member json_var key value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${json_var} "${${json_var}}  \"${key}\": \"${value}\",\n" PARENT_SCOPE)
endfunction()

# Writes the members in `json` as one JSON object.
function(_site_launcher_json_write file json)
  string(REGEX REPLACE ",\n$" "\n" json "${json}")
  file(WRITE "${file}" "{\n${json}}\n")
endfunction()

# Records one launcher's settings, and has the record written at the end
# of the top-level directory, when every launcher is known.
function(site_launcher_release_entry target address product company icon)
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  # An icon from this project's own tree is named relative to it, so that
  # a verifier finds it in its checkout; any other by its file name alone,
  # as the record ships and a build machine's folders are no one's business.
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
  _site_launcher_json_member(json icon_file "${icon_name}")
  _site_launcher_json_member(json icon_from_this_project "${icon_from_this_project}")
  _site_launcher_json_member(json icon_sha256 "${icon_sha256}")
  set(settings "${CMAKE_CURRENT_BINARY_DIR}/site_launcher/${target}/release-settings.json")
  _site_launcher_json_write("${settings}" "${json}")

  set_property(GLOBAL APPEND PROPERTY SITE_LAUNCHER_TARGETS ${target})
  # The options the compiler and linker get, as the build settles them:
  # a vendor's own directory options count too. One per line.
  set(options "${CMAKE_CURRENT_BINARY_DIR}/site_launcher/${target}/release-options.txt")
  set(content "")
  foreach(item "${target}:COMPILE_OPTIONS:compile_option"
               "${target}:COMPILE_DEFINITIONS:compile_definition"
               "${target}:LINK_OPTIONS:link_option"
               "launcher_image:COMPILE_OPTIONS:image_compile_option"
               "launcher_image:COMPILE_DEFINITIONS:image_compile_definition")
    string(REPLACE ":" ";" item "${item}")
    list(GET item 0 owner)
    list(GET item 1 property)
    list(GET item 2 name)
    string(APPEND content
      "$<$<BOOL:$<TARGET_PROPERTY:${owner},${property}>>:${name}=$<JOIN:$<TARGET_PROPERTY:${owner},${property}>,\n${name}=>\n>")
  endforeach()
  file(GENERATE OUTPUT "${options}" CONTENT "${content}")

  set_property(GLOBAL APPEND PROPERTY SITE_LAUNCHER_RECORD_ARGUMENTS
               "${settings}" "${options}" "$<TARGET_FILE:${target}>")
  get_property(scheduled GLOBAL PROPERTY SITE_LAUNCHER_RECORD_SCHEDULED)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY SITE_LAUNCHER_RECORD_SCHEDULED TRUE)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL site_launcher_release_record)
  endif()
endfunction()

function(site_launcher_release_record)
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  get_property(targets GLOBAL PROPERTY SITE_LAUNCHER_TARGETS)
  get_property(arguments GLOBAL PROPERTY SITE_LAUNCHER_RECORD_ARGUMENTS)
  set(out "${CMAKE_BINARY_DIR}/release")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  _site_launcher_resource_compiler(windres)
  set(json "")
  _site_launcher_json_member(json build_type "${CMAKE_BUILD_TYPE}")
  _site_launcher_json_member(json cxx_flags "${CMAKE_CXX_FLAGS}")
  _site_launcher_json_member(json cxx_flags_for_build_type "${CMAKE_CXX_FLAGS_${build_type}}")
  _site_launcher_json_member(json linker_flags "${CMAKE_EXE_LINKER_FLAGS}")
  _site_launcher_json_member(json linker_flags_for_build_type
                             "${CMAKE_EXE_LINKER_FLAGS_${build_type}}")
  _site_launcher_json_member(json compiler "${CMAKE_CXX_COMPILER}")
  _site_launcher_json_member(json resource_compiler "${windres}")
  _site_launcher_json_member(json cmake_version "${CMAKE_VERSION}")
  _site_launcher_json_member(json binary_dir "${CMAKE_BINARY_DIR}")
  _site_launcher_json_write("${out}/build.json" "${json}")

  add_custom_target(site_launcher_release ALL
    COMMAND "${root}/tools/release-record" --source "${root}" --build "${out}/build.json"
            --output "${out}" ${arguments}
    BYPRODUCTS "${out}/release-record.json" "${out}/SHA256SUMS"
    COMMENT "Writing the release record"
    VERBATIM)
  add_dependencies(site_launcher_release ${targets})
  install(FILES "${out}/release-record.json" "${out}/SHA256SUMS" DESTINATION .)
endfunction()
