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
#
# The headers and libraries are Debian's mingw-w64 tree, under /usr, named
# (--sysroot=/usr, here, at the link and where libgcc is found) rather
# than found: without a sysroot, Clang finds it through
# x86_64-w64-mingw32-gcc on the PATH, a link that update-alternatives
# makes and no package holds, whose choice of thread model would choose
# the C++ headers compiled in. The toolchain file names it too, but no
# flag variable reaches the module's own directories.
function(_site_launcher_freestanding_compile_options target)
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE --sysroot=/usr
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
  _site_launcher_twin_library(${name})
endfunction()

# The twin of a set of the launchers' shared objects, `image`: the same
# sources with the same options (a vendor's FLAGS among them), compiled
# again with line tables, so that the check after each link can say which
# source file each byte of the image's code comes from
# (tools/check-code-origins). -gline-tables-only adds debug sections and
# changes no instruction; the check holds the twin to that. Made in the
# module's directory of the image's objects, whose flags (none) and
# source properties (the runtime shim's) it shares. Its target is
# <image>_twin.
function(_site_launcher_twin_library image)
  set(twin ${image}_twin)
  get_target_property(sources ${image} SOURCES)
  add_library(${twin} OBJECT ${sources})
  foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES
                   INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS
                   INTERFACE_INCLUDE_DIRECTORIES)
    set_property(TARGET ${twin} PROPERTY ${property}
                 "$<TARGET_PROPERTY:${image},${property}>")
  endforeach()
  set_target_properties(${twin} PROPERTIES
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_compile_options(${twin} PRIVATE -gline-tables-only)
endfunction()

# The twin of launcher `target` and the check of its code after it is
# linked: the launcher's own sources and the twin of the objects it links
# (_site_launcher_twin_library), compiled and linked with the launcher's
# own options (whatever the project adds to them later, a vendor's FLAGS
# among them) but for line tables, its own map, and the debug sections
# kept (no -s). Made in the directory the launcher is made in (for a
# vendor's launcher, the module's own), so that the same flags reach it.
# It lands in DIRECTORY/twin/ (by default <current binary
# folder>/site_launcher/<target>), and is never installed. The check
# writes what it found, which the evidence writer reads, to
# DIRECTORY/code-origins.json. TWIN_ONLY makes the twin and no check (a
# test build that the check must refuse).
function(_site_launcher_code_check target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TWIN_ONLY" "DIRECTORY" "")
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  set(dir "${arg_DIRECTORY}")
  if(dir STREQUAL "")
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/site_launcher/${target}")
  endif()
  set(twin _site_launcher_twin_${target})
  get_target_property(image ${target} SITE_LAUNCHER_IMAGE)
  get_target_property(sources ${target} SOURCES)
  get_target_property(stem ${target} OUTPUT_NAME)
  if(NOT stem)
    set(stem ${target})
  endif()
  add_executable(${twin} ${sources})
  set_target_properties(${twin} PROPERTIES OUTPUT_NAME "${stem}" SUFFIX ".exe"
    RUNTIME_OUTPUT_DIRECTORY "${dir}/twin")
  foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
    set_property(TARGET ${twin} PROPERTY ${property} "$<TARGET_PROPERTY:${target},${property}>")
  endforeach()
  set_target_properties(${twin} PROPERTIES
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_compile_options(${twin} PRIVATE -gline-tables-only)
  set(map "${dir}/twin/${target}.map")
  # LLD's --reproduce archive names every file the link read, for the
  # evidence; the check takes the names and removes it.
  set(inputs "${dir}/twin/link-inputs.tar")
  set_property(TARGET ${twin} PROPERTY LINK_OPTIONS
    "$<FILTER:$<TARGET_PROPERTY:${target},LINK_OPTIONS>,EXCLUDE,(-Map=|^-s$)>"
    "SHELL:-Xlinker \"-Map=${map}\"" "SHELL:-Xlinker \"--reproduce=${inputs}\"")
  get_property(imports GLOBAL PROPERTY SITE_LAUNCHER_IMPORT_LIBRARY)
  target_link_libraries(${twin} PRIVATE ${image}_twin "${imports}" gcc)
  add_dependencies(${twin} ${target} _site_launcher_imports)
  if(arg_TWIN_ONLY)
    return()
  endif()
  _site_launcher_libgcc(libgcc)
  find_program(SITE_LAUNCHER_EVIDENCE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(SITE_LAUNCHER_EVIDENCE_PYTHON NAMES python3 REQUIRED)
  add_custom_command(TARGET ${twin} POST_BUILD
    COMMAND "${SITE_LAUNCHER_EVIDENCE_PYTHON}" "${root}/tools/check-code-origins"
            --image "$<TARGET_FILE:${target}>" --twin "$<TARGET_FILE:${twin}>" --map "${map}"
            --build "${CMAKE_BINARY_DIR}" --libgcc "${libgcc}"
            --target-name ${target} --link-inputs "${inputs}"
            --output "${dir}/code-origins.json"
    COMMENT "Tracing each byte of the code of $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY SITE_LAUNCHER_TWINS ${twin})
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
# in the folder of the calling CMakeLists). After the link, the check of
# its code (_site_launcher_code_check, its twin and what it found in
# DIRECTORY) runs, unless NO_CHECK (a test build that links more on
# purpose). ENTRY names another entry point than the launcher's (a test
# build's, which then calls it). FLAGS, a vendor's checked flags, go on
# its compile and link lines after the module's own, and on those of the
# objects it links (IMAGE_VAR gets their target), and so on its twin's.
function(_site_launcher_freestanding_executable target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_CHECK" "ENTRY;MAP;IMAGE_VAR;DIRECTORY" "FLAGS")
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
  # The objects it links, for its twin.
  set_property(TARGET ${target} PROPERTY SITE_LAUNCHER_IMAGE ${image})
  set(map "${arg_MAP}")
  _site_launcher_freestanding_link_options(${target} ${arg_ENTRY} "${map}")
  target_compile_options(${target} PRIVATE ${arg_FLAGS})
  target_link_options(${target} PRIVATE ${arg_FLAGS})
  if(NOT arg_NO_CHECK)
    _site_launcher_code_check(${target} DIRECTORY "${arg_DIRECTORY}")
  endif()
  if(arg_IMAGE_VAR)
    set(${arg_IMAGE_VAR} ${image} PARENT_SCOPE)
  endif()
endfunction()

# The images' link timestamp, the same for every build of the same source:
# the release's SOURCE_DATE_EPOCH when the environment of the configure step
# sets it, else the time of the commit that holds this source (git asked
# without the caller's GIT_* variables, which could name another
# repository), else, for a package installed from a commit, that commit's
# time as its record gives it (installed-from.json, so that its launchers
# are those of a build from a clone at that commit), else, for a copy that
# no commit holds, 2026-01-01T00:00:00Z. Never 0, which PE scanners flag as
# invalid. The evidence records it, and a rebuild is given it as
# SOURCE_DATE_EPOCH.
function(_site_launcher_link_timestamp out_var)
  get_property(known GLOBAL PROPERTY SITE_LAUNCHER_LINK_TIMESTAMP)
  if("${known}" STREQUAL "")
    get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
    set(known "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT known STREQUAL "" AND NOT known MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH \"${known}\" is refused: it must be a number of "
                          "seconds since 1970-01-01T00:00:00Z.")
    endif()
    find_program(SITE_LAUNCHER_GIT NAMES git)
    if(known STREQUAL "" AND SITE_LAUNCHER_GIT)
      set(git "${CMAKE_COMMAND}" -E env --unset=GIT_DIR --unset=GIT_WORK_TREE
              --unset=GIT_INDEX_FILE --unset=GIT_OBJECT_DIRECTORY "${SITE_LAUNCHER_GIT}" -C "${root}")
      execute_process(COMMAND ${git} ls-files --error-unmatch CMakeLists.txt launcher/main.cc
                      RESULT_VARIABLE untracked OUTPUT_QUIET ERROR_QUIET)
      if(NOT untracked)
        execute_process(COMMAND ${git} log -1 --format=%ct HEAD RESULT_VARIABLE failed
                        OUTPUT_VARIABLE known OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(failed OR NOT known MATCHES "^[0-9]+$")
          set(known "")
        endif()
      endif()
    endif()
    if(known STREQUAL "" AND EXISTS "${root}/installed-from.json")
      file(READ "${root}/installed-from.json" recorded)
      string(JSON known ERROR_VARIABLE unrecorded GET "${recorded}" time)
      if(unrecorded OR NOT known MATCHES "^[0-9]+$")
        set(known "")
      endif()
    endif()
    if(known STREQUAL "")
      set(known 1767225600)
    endif()
    # The PE header holds 32 bits of it.
    if(known GREATER 4294967295)
      message(FATAL_ERROR "SOURCE_DATE_EPOCH ${known} is refused: an image's link timestamp "
                          "holds 32 bits (up to 4294967295, in 2106).")
    endif()
    set_property(GLOBAL PROPERTY SITE_LAUNCHER_LINK_TIMESTAMP "${known}")
  endif()
  set(${out_var} "${known}" PARENT_SCOPE)
endfunction()

# How a freestanding image links, with `entry` as its entry point and its
# map written to `map`: LLD, KERNEL32 through the import library above, libgcc,
# no start-up files or default libraries, unused sections dropped, symbols
# stripped, and the link timestamp above. Then the image settings: Windows 7 and
# later, console, the mitigations an image asks the loader for itself
# (ASLR with high entropy, NX, CFG's tables and flag, CET shadow-stack
# compatibility), nothing exported. (64-bit images are large-address
# aware without asking.) The header checksum is written, as for a release
# build, so that taking a signature off gives back the very bytes that
# were signed; the debug directory (it holds the CET flag) and the unwind
# tables go into .rdata rather than sections of their own.
function(_site_launcher_freestanding_link_options target entry map)
  _site_launcher_import_library()
  _site_launcher_link_timestamp(timestamp)
  get_property(imports GLOBAL PROPERTY SITE_LAUNCHER_IMPORT_LIBRARY)
  target_link_libraries(${target} PRIVATE "${imports}" gcc)
  add_dependencies(${target} _site_launcher_imports)
  target_link_options(${target} PRIVATE
    # LLD and the sysroot: the module's, whatever the toolchain's linker
    # flags say.
    -fuse-ld=lld --sysroot=/usr -Oz -flto -nostdlib -Wl,-e,${entry}
    # -Xlinker, not -Wl: a comma in the build folder's name must not split it.
    "SHELL:-Xlinker \"-Map=${map}\""
    -Wl,--gc-sections -s -Wl,--Xlink=-timestamp:${timestamp}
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
    # In the tree the launchers are built against.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${target_option} --sysroot=/usr
                            -print-libgcc-file-name
                    OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(SITE_LAUNCHER_LIBGCC "${libgcc}" CACHE INTERNAL "")
  endif()
  set(${out_var} "${SITE_LAUNCHER_LIBGCC}" PARENT_SCOPE)
endfunction()
