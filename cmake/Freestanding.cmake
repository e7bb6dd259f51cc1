# How the shipped launcher is built: freestanding (no C or C++ runtime, its
# own entry point, KERNEL32 its only import), small and reproducible.

# Compile options for code that goes into the image. No exceptions and no
# RTTI (there is no runtime to support them), no guards around function
# statics (nothing runs on a second thread), optimised hard for size (a process
# start dwarfs any gain from speed here), each function and datum in its
# own section so that the linker can drop the unused ones, and no build
# paths or compiler banner in the bytes. Hardened: Control Flow Guard on the
# indirect calls the compiler makes; no jump tables, since a switch's jump
# through one goes through a register the guard never checks (MSVC guards
# such jumps, Clang cannot), and the image_hardening test refuses any; and
# a stack protector whose cookie the loader replaces where it finds the
# default, or else the entry point (hardening.cc). docs/image.md says which
# of the binary scanners' rules this meets.
#
# Whole-program devirtualisation: the link-time optimiser sees every class
# of the image, so a virtual call whose slot has one implementation in the
# image becomes a direct call, which nothing can redirect, and the code is
# smaller. N.B. Given through -Xclang= because the driver refuses the flag
# for an object built outside LTO, as runtime.cc and hardening.cc are; they
# define no class with virtual functions, so it changes nothing there. It
# assumes that no class deriving from the launcher's is compiled outside
# LTO: none is, the fault seam's included.
function(_site_launcher_freestanding_compile_options target)
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE
    -Oz -flto -ffunction-sections -fdata-sections
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-ident
    -mguard=cf -fno-jump-tables -fstack-protector-strong -Xclang=-fwhole-program-vtables
    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build" "-ffile-prefix-map=${root}=.")
endfunction()

# The launcher's own code, as absolute paths: RULES, the pure rules;
# WIN32, the thin layer that asks Windows; DEFINITIONS, what that layer is
# compiled with. Every image builds them; this project's tests build them
# again with the normal runtime.
function(_site_launcher_code)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "RULES;WIN32;DEFINITIONS" "")
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  set(rules command_line environment environment_block exec_search failure_text launch line_output text)
  set(win32 environment file_probe process_start run standard_output system_message)
  list(TRANSFORM rules REPLACE "(.+)" "${root}/launcher/\\1.cc")
  list(TRANSFORM win32 REPLACE "(.+)" "${root}/launcher/win32/\\1.cc")
  if(arg_RULES)
    set(${arg_RULES} "${rules}" PARENT_SCOPE)
  endif()
  if(arg_WIN32)
    set(${arg_WIN32} "${win32}" PARENT_SCOPE)
  endif()
  if(arg_DEFINITIONS)
    set(${arg_DEFINITIONS} UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601
        PARENT_SCOPE)
  endif()
endfunction()

# Runs the module's function `command` in a directory of the module's own
# (cmake/scope/CMakeLists.txt) whose binary folder is `binary_dir`, so that
# the targets it makes take none of the calling directory's options and
# flags. The function sees the caller's variables, as a function does.
function(_site_launcher_in_own_scope binary_dir command)
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  set(_site_launcher_scope_command "${command}")
  set(_site_launcher_scope_output "${CMAKE_CURRENT_BINARY_DIR}")
  add_subdirectory("${root}/cmake/scope" "${binary_dir}")
endfunction()

# The objects every launcher image shares: the rules, the Win32 layer, the
# runtime shim and the entry, compiled once however many launchers the
# project adds, in a directory of the module's own; a second set for each
# other list of a vendor's FLAGS (also on their compile lines). Each
# launcher adds its address and its resources. Sets `out_var` to the
# library's target.
function(_site_launcher_image_library out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FLAGS")
  set(name _site_launcher_image)
  if(arg_FLAGS)
    string(SHA256 key "${arg_FLAGS}")
    string(SUBSTRING "${key}" 0 12 key)
    string(APPEND name "_${key}")
  endif()
  if(NOT TARGET ${name})
    set(_site_launcher_make_image "${name}")
    set(_site_launcher_make_flags "${arg_FLAGS}")
    _site_launcher_in_own_scope("${CMAKE_BINARY_DIR}/site_launcher/${name}"
                                _site_launcher_make_image_library)
  endif()
  set(${out_var} ${name} PARENT_SCOPE)
endfunction()

function(_site_launcher_make_image_library)
  set(name "${_site_launcher_make_image}")
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  _site_launcher_code(RULES rules WIN32 win32 DEFINITIONS definitions)
  set(shim "${root}/launcher/runtime/runtime.cc" "${root}/launcher/runtime/hardening.cc")
  add_library(${name} OBJECT ${rules} ${win32} ${shim} "${root}/launcher/main.cc")
  target_include_directories(${name} PUBLIC "${root}")
  target_compile_definitions(${name} PUBLIC ${definitions})
  # What stands in for a runtime is ordinary machine code, outside LTO, so
  # that the symbols the compiler and linker ask for are there as written.
  set_source_files_properties(${shim} PROPERTIES COMPILE_OPTIONS "-fno-builtin;-fno-lto")
  _site_launcher_freestanding_compile_options(${name})
  target_compile_options(${name} PRIVATE ${_site_launcher_make_flags})
endfunction()

# The import library the launcher links against: made by llvm-dlltool from
# launcher/win32/kernel32.def, the KERNEL32 functions that Windows 7 has,
# once per build. It comes first, so each import is taken from it; a
# function not in it would still be found in the system libraries CMake
# names after it, and the image_hardening test refuses such an import.
# (LLD makes the import tables itself from such a library, with no thunk
# for a function that is only called through its import slot.)
function(_site_launcher_import_library)
  if(NOT TARGET _site_launcher_imports)
    get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
    set(def "${root}/launcher/win32/kernel32.def")
    find_program(SITE_LAUNCHER_DLLTOOL NAMES llvm-dlltool-19 llvm-dlltool REQUIRED)
    set(library "${CMAKE_BINARY_DIR}/site_launcher/libkernel32-windows7.a")
    add_custom_command(OUTPUT "${library}"
      COMMAND "${SITE_LAUNCHER_DLLTOOL}" -m i386:x86-64 -d "${def}" -l "${library}"
      DEPENDS "${def}"
      COMMENT "Making the KERNEL32 import library of Windows 7's functions"
      VERBATIM)
    add_custom_target(_site_launcher_imports DEPENDS "${library}")
    set_property(GLOBAL PROPERTY SITE_LAUNCHER_IMPORT_LIBRARY "${library}")
  endif()
endfunction()

# Makes `target` a freestanding launcher image: its own sources (the entry
# point) built as above, linked with the launcher's objects, KERNEL32 (the
# import library above) and the compiler's support library (libgcc) and
# nothing else. The linker's map is written to MAP (by default <target>.map
# in the folder of the calling CMakeLists); the check after the link reads
# it, unless NO_CHECK (a test build that links more on purpose). ENTRY
# names another entry point than the launcher's (a test build's, which
# then calls it). FLAGS, a vendor's checked flags, go on its compile and
# link lines after the module's own, and on those of the objects it links
# (IMAGE_VAR gets their target).
function(_site_launcher_freestanding_executable target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_CHECK" "ENTRY;MAP;IMAGE_VAR" "FLAGS")
  if(NOT arg_ENTRY)
    set(arg_ENTRY LauncherEntry)
  endif()
  if(NOT arg_MAP)
    set(arg_MAP "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  endif()
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  _site_launcher_image_library(image FLAGS ${arg_FLAGS})
  _site_launcher_freestanding_compile_options(${target})
  target_link_libraries(${target} PRIVATE ${image})
  set(map "${arg_MAP}")
  _site_launcher_freestanding_link_options(${target} ${arg_ENTRY} "${map}")
  target_compile_options(${target} PRIVATE ${arg_FLAGS})
  target_link_options(${target} PRIVATE ${arg_FLAGS})
  if(NOT arg_NO_CHECK)
    _site_launcher_libgcc(libgcc)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${root}/tools/check-linked-code" "${map}" "${CMAKE_BINARY_DIR}" "${libgcc}"
      COMMENT "Checking what the linker put into $<TARGET_FILE_NAME:${target}>"
      VERBATIM)
  endif()
  if(arg_IMAGE_VAR)
    set(${arg_IMAGE_VAR} ${image} PARENT_SCOPE)
  endif()
endfunction()

# How a freestanding image links, with `entry` as its entry point and its
# map written to `map`: LLD, KERNEL32 through the import library above, libgcc,
# no start-up files or default libraries, unused sections dropped, symbols
# stripped, and no link timestamp. Then the image settings: Windows 7 and
# later, console, the mitigations an image asks the loader for itself
# (ASLR with high entropy, NX, CFG's tables and flag, CET shadow-stack
# compatibility), nothing exported. (64-bit images are large-address
# aware without asking.) The header checksum is written, as for a release
# build, so that taking a signature off gives back the very bytes that
# were signed; the debug directory (it holds the CET flag) and the unwind
# tables go into .rdata rather than sections of their own.
function(_site_launcher_freestanding_link_options target entry map)
  _site_launcher_import_library()
  get_property(imports GLOBAL PROPERTY SITE_LAUNCHER_IMPORT_LIBRARY)
  target_link_libraries(${target} PRIVATE "${imports}" gcc)
  add_dependencies(${target} _site_launcher_imports)
  target_link_options(${target} PRIVATE
    # LLD: the module's, whatever the toolchain's linker flags say.
    -fuse-ld=lld -Oz -flto -nostdlib -Wl,-e,${entry}
    # -Xlinker, not -Wl: a comma in the build folder's name must not split it.
    "SHELL:-Xlinker \"-Map=${map}\""
    -Wl,--gc-sections -s -Wl,--no-insert-timestamp
    # The toolchain's flags for ordinary programs (a static C++ runtime,
    # threads) have nothing to act on here.
    -Wno-unused-command-line-argument)
  target_link_options(${target} PRIVATE
    -Wl,--subsystem,console:6.1
    -Wl,--major-os-version,6 -Wl,--minor-os-version,1
    -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat
    -Wl,--tsaware -Wl,--guard-cf -Wl,--Xlink=-cetcompat -Wl,--Xlink=-release
    -Wl,--Xlink=-merge:.buildid=.rdata -Wl,--Xlink=-merge:.pdata=.rdata
    -Wl,--exclude-all-symbols)
endfunction()

# The compiler's support library, whose members the check lets through.
function(_site_launcher_libgcc out_var)
  if(NOT SITE_LAUNCHER_LIBGCC)
    set(target_option "")
    if(CMAKE_CXX_COMPILER_TARGET)
      set(target_option "--target=${CMAKE_CXX_COMPILER_TARGET}")
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${target_option} -print-libgcc-file-name
                    OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(SITE_LAUNCHER_LIBGCC "${libgcc}" CACHE INTERNAL "")
  endif()
  set(${out_var} "${SITE_LAUNCHER_LIBGCC}" PARENT_SCOPE)
endfunction()
