# How the shipped launcher is built: freestanding (no C or C++ runtime, its
# own entry point, KERNEL32 its only import), small and reproducible.

# Compile options for code that goes into the image. No exceptions and no
# RTTI (there is no runtime to support them), no guards around function
# statics (nothing runs on a second thread), optimised hard for size (a process
# start dwarfs any gain from speed here), each function and datum in its
# own section so that the linker can drop the unused ones, and no build
# paths or compiler banner in the bytes.
function(freestanding_compile_options target)
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE
    -Oz -flto -flto-partition=one -ffunction-sections -fdata-sections
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-ident
    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build" "-ffile-prefix-map=${root}=.")
endfunction()

# Makes `target` a freestanding launcher image: its own sources (the entry
# point) built as above, linked with the launcher's objects, KERNEL32 and
# the compiler's support library (libgcc) and nothing else. The linker's
# map lands in the folder of the target's CMakeLists as <target>.map; the
# check after the link reads it.
function(freestanding_executable target)
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  freestanding_compile_options(${target})
  target_link_libraries(${target} PRIVATE _site_launcher_image kernel32 gcc)
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  # No start-up files or default libraries; the entry point is ours.
  # Unused sections dropped, symbols stripped, and no link timestamp (nor
  # the checksum that follows from it).
  target_link_options(${target} PRIVATE
    -Oz -flto -flto-partition=one -nostdlib -Wl,-e,LauncherEntry
    # -Xlinker, not -Wl: a comma in the build folder's name must not split it.
    "SHELL:-Xlinker \"-Map=${map}\""
    -Wl,--gc-sections -s -Wl,--no-insert-timestamp)
  # The image settings: Windows 7 and later, console, every mitigation the
  # loader offers, nothing exported. (64-bit images are large-address
  # aware without asking.)
  target_link_options(${target} PRIVATE
    -Wl,--subsystem,console:6.1
    -Wl,--major-os-version,6 -Wl,--minor-os-version,1
    -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat
    -Wl,--tsaware
    -Wl,--exclude-all-symbols)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${root}/tools/check-linked-code" "${map}" "${CMAKE_BINARY_DIR}"
    COMMENT "Checking what the linker put into $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
