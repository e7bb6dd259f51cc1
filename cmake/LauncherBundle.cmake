# The launcher bundle: a ZIP of the build's own launchers with a checker
# (bundle/check_launchers.cc) and a stand-in rundll32
# (bundle/stand_in_rundll32.cc), for a vendor to take to its own Windows
# machines (docs/proving-on-windows.md). The target _site_launcher_bundle,
# outside the default build, packs
# <build>/<project>-launcher-bundle-win64.zip:
#
#   cmake --build <build> --target _site_launcher_bundle
#
# Each launcher's line of launchers.txt (file name, address, product name)
# is recorded when it is added (_site_launcher_bundle_entry); the target is
# made with the evidence, once every launcher is known.

# Made with the first launcher, in its directory of the module's own (the
# bundle's target comes later, in deferred code, which may add no
# directory); the two programs are ordinary Windows programs with the
# toolchain's runtime, linked statically so that the bundle needs nothing
# installed.
function(_site_launcher_bundle_entry target file_name address product)
  set_property(GLOBAL APPEND_STRING PROPERTY SITE_LAUNCHER_BUNDLE_LIST
               "${file_name}\t${address}\t${product}\n")
  if(TARGET _site_launcher_check_launchers)
    return()
  endif()
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  foreach(program check_launchers stand_in_rundll32)
    add_executable(_site_launcher_${program} EXCLUDE_FROM_ALL "${root}/bundle/${program}.cc")
    set_target_properties(_site_launcher_${program} PROPERTIES
      OUTPUT_NAME ${program} CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
      RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/site_launcher/_site_launcher_bundle")
    target_compile_definitions(_site_launcher_${program} PRIVATE UNICODE _UNICODE)
    # As the toolchain links ordinary programs: Clang adds no winpthread of
    # its own for the posix thread model that libstdc++ was built with.
    target_link_options(_site_launcher_${program} PRIVATE -fuse-ld=lld -static -static-libgcc
                        -static-libstdc++ -pthread -municode)
  endforeach()
  target_link_libraries(_site_launcher_check_launchers PRIVATE version)
endfunction()

function(_site_launcher_bundle targets)
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  get_property(list GLOBAL PROPERTY SITE_LAUNCHER_BUNDLE_LIST)
  set(name "${CMAKE_PROJECT_NAME}-launcher-bundle")
  set(stage "${CMAKE_BINARY_DIR}/site_launcher/_site_launcher_bundle/stage")
  set(zip "${CMAKE_BINARY_DIR}/${name}-win64.zip")
  set(listed "${CMAKE_BINARY_DIR}/site_launcher/_site_launcher_bundle/launchers.txt")
  file(WRITE "${listed}" "${list}")
  set(files "${listed}" "${root}/bundle/README.txt"
            "$<TARGET_FILE:_site_launcher_check_launchers>"
            "$<TARGET_FILE:_site_launcher_stand_in_rundll32>")
  foreach(target IN LISTS targets)
    list(APPEND files "$<TARGET_FILE:${target}>")
  endforeach()
  add_custom_command(OUTPUT "${zip}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${stage}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${stage}/${name}"
    COMMAND "${CMAKE_COMMAND}" -E copy ${files} "${stage}/${name}"
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${zip}"
    COMMAND "${CMAKE_COMMAND}" -E chdir "${stage}"
            "${CMAKE_COMMAND}" -E tar cf "${zip}" --format=zip "${name}"
    DEPENDS ${targets} _site_launcher_check_launchers _site_launcher_stand_in_rundll32
            "${listed}" "${root}/bundle/README.txt"
    COMMENT "Packing the launcher bundle ${name}-win64.zip"
    VERBATIM)
  add_custom_target(_site_launcher_bundle DEPENDS "${zip}")
endfunction()
