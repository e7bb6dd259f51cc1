# The vendor's branding: display name, legal company name, icon and the
# executable's file name. Each value is checked here, at configure time, so
# that a value the resource script or the manifest cannot carry stops the
# build with a message instead of producing a broken executable.

# Well-formed UTF-8, byte pair by byte pair of the value's hex form. The
# rules run in whichever directory calls add_site_launcher(), so what they
# need is made where they run, never kept in this file's directory scope.
function(_site_launcher_utf8_regex out_var)
  set(continuation "[89ab][0-9a-f]")
  set(sequence
    "[0-7][0-9a-f]"
    "(c[2-9a-f]|d[0-9a-f])${continuation}"
    "e0[ab][0-9a-f]${continuation}"
    "(e[1-9a-c]|e[ef])${continuation}${continuation}"
    "ed[89][0-9a-f]${continuation}"
    "f0[9ab][0-9a-f]${continuation}${continuation}"
    "f[1-3]${continuation}${continuation}${continuation}"
    "f48[0-9a-f]${continuation}${continuation}")
  list(JOIN sequence "|" sequence)
  set(${out_var} "^(${sequence})*$" PARENT_SCOPE)
endfunction()

# UTF-8 text with no control characters, or why not.
function(_site_launcher_utf8_line_problem value out_var)
  string(HEX "${value}" hex)
  _site_launcher_utf8_regex(utf8)
  set(problem "")
  if(NOT hex MATCHES "${utf8}")
    set(problem "it must be UTF-8 text")
  elseif(hex MATCHES "^(..)*(0.|1.|7f)")
    set(problem "it must not hold control characters (tabs and line breaks included)")
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# A display text (product or company name): one line of UTF-8 text.
function(_site_launcher_text_problem value out_var)
  _site_launcher_utf8_line_problem("${value}" problem)
  if(value STREQUAL "")
    set(problem "it must not be empty")
  elseif(NOT problem AND value MATCHES "^[ ]|[ ]$")
    set(problem "it must not begin or end with a space")
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# The executable's file name without ".exe", which the linker adds back.
function(_site_launcher_file_stem name out_var)
  string(REGEX REPLACE "\\.[eE][xX][eE]$" "" stem "${name}")
  set(${out_var} "${stem}" PARENT_SCOPE)
endfunction()

# The executable's file name, with or without ".exe".
function(_site_launcher_file_name_problem name out_var)
  _site_launcher_file_stem("${name}" stem)
  string(TOUPPER "${stem}" upper)
  _site_launcher_utf8_line_problem("${name}" problem)
  if(stem STREQUAL "")
    set(problem "it must not be empty")
  elseif(problem)
    # already said
  elseif(name MATCHES "[\\\\/:*?\"<>|]")
    set(problem "Windows file names cannot hold \\ / : * ? \" < > |")
  elseif(stem MATCHES "[. ]$" OR stem MATCHES "^ ")
    set(problem "it must not begin with a space or end with a dot or space")
  elseif(upper MATCHES "^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\..*)?$")
    set(problem "it is a reserved device name on Windows")
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# The icon: a 256 by 256 PNG, 8 bits per channel RGB, not interlaced. The
# signature and the header chunk are read here, for the messages about
# what most often goes wrong; then the whole file, below.
function(_site_launcher_icon_problem path out_var)
  set(problem "")
  # The evidence names the icon by its file name, as UTF-8 text.
  get_filename_component(name "${path}" NAME)
  _site_launcher_utf8_line_problem("${name}" name_problem)
  if(path STREQUAL "")
    set(problem "it is empty; name a PNG file")
  elseif(name_problem)
    set(problem "its file name: ${name_problem}")
  elseif(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    set(problem "the file does not exist")
  else()
    file(READ "${path}" head LIMIT 33 HEX)
    string(SUBSTRING "${head}" 0 16 signature)
    string(LENGTH "${head}" head_length)
    if(NOT signature STREQUAL "89504e470d0a1a0a" OR head_length LESS 66)
      set(problem "it is not a PNG file")
    else()
      string(SUBSTRING "${head}" 16 16 chunk)
      string(SUBSTRING "${head}" 32 8 width)
      string(SUBSTRING "${head}" 40 8 height)
      string(SUBSTRING "${head}" 48 2 depth)
      string(SUBSTRING "${head}" 50 2 colour)
      string(SUBSTRING "${head}" 56 2 interlace)
      if(NOT chunk STREQUAL "0000000d49484452")
        set(problem "its first chunk is not a PNG header")
      elseif(NOT width STREQUAL "00000100" OR NOT height STREQUAL "00000100")
        math(EXPR w "0x${width}")
        math(EXPR h "0x${height}")
        set(problem "it is ${w} by ${h} pixels, not 256 by 256")
      elseif(NOT colour STREQUAL "02")
        if(colour STREQUAL "00")
          set(problem "it is greyscale")
        elseif(colour STREQUAL "03")
          set(problem "it is a palette (indexed-colour) image")
        elseif(colour STREQUAL "04")
          set(problem "it is greyscale with an alpha channel")
        elseif(colour STREQUAL "06")
          set(problem "it has an alpha channel (transparency)")
        else()
          set(problem "its colour type is not one PNG defines")
        endif()
      elseif(NOT depth STREQUAL "08")
        math(EXPR d "0x${depth}")
        set(problem "it has ${d} bits per channel, not 8")
      elseif(NOT interlace STREQUAL "00")
        set(problem "it is interlaced")
      else()
        _site_launcher_whole_icon_problem("${path}" problem)
      endif()
    endif()
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# The rest of the icon, every byte of it, by tools/check-icon: each chunk's
# CRC, the rest of the header, no transparency (tRNS), image data that
# inflates to exactly the rows of a 256 by 256 RGB image, IEND last and
# nothing after it. CMake can neither check a CRC nor inflate.
function(_site_launcher_whole_icon_problem path out_var)
  get_filename_component(root "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
  find_program(SITE_LAUNCHER_PYTHON NAMES python3)
  if(NOT SITE_LAUNCHER_PYTHON)
    set(${out_var} "it cannot be checked whole without python3" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND "${SITE_LAUNCHER_PYTHON}" "${root}/tools/check-icon" "${path}"
                  OUTPUT_VARIABLE said ERROR_VARIABLE failed RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    string(STRIP "${failed}" failed)
    set(said "it could not be checked whole (tools/check-icon: ${failed})")
  endif()
  set(${out_var} "${said}" PARENT_SCOPE)
endfunction()

# Text for a double-quoted string of the resource script: quotes doubled,
# backslashes escaped.
function(_site_launcher_escape_for_resource_script value out_var)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\"\"" value "${value}")
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

# Text for XML element content or attribute values.
function(_site_launcher_escape_for_xml value out_var)
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  string(REPLACE "\"" "&quot;" value "${value}")
  string(REPLACE "'" "&apos;" value "${value}")
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

# The resource compiler: the toolchain's, or windres for the target.
function(_site_launcher_resource_compiler out_var)
  if(CMAKE_RC_COMPILER)
    set(${out_var} "${CMAKE_RC_COMPILER}" PARENT_SCOPE)
    return()
  endif()
  find_program(SITE_LAUNCHER_WINDRES NAMES x86_64-w64-mingw32-windres windres REQUIRED)
  set(${out_var} "${SITE_LAUNCHER_WINDRES}" PARENT_SCOPE)
endfunction()

# Writes one launcher's manifest and resource script into DIRECTORY and
# compiles them, with the icon, into an object file for the link; OBJECT_VAR
# names the variable that gets the object. A custom command rather than
# CMake's RC language, so that a vendor's directory need not enable RC to
# call add_site_launcher.
function(_site_launcher_resources)
  cmake_parse_arguments(PARSE_ARGV 0 arg ""
    "DIRECTORY;PRODUCT_NAME;COMPANY_NAME;ICON_FILE;OBJECT_VAR" "")
  set(dir "${arg_DIRECTORY}")
  set(product "${arg_PRODUCT_NAME}")
  set(company "${arg_COMPANY_NAME}")
  set(icon "${arg_ICON_FILE}")
  get_property(root GLOBAL PROPERTY SITE_LAUNCHER_SOURCE_DIR)
  set(PRODUCT_NAME "${product}")
  _site_launcher_escape_for_xml("${product}" XML_PRODUCT_NAME)
  configure_file("${root}/resources/launcher.manifest.in" "${dir}/launcher.manifest" @ONLY)
  _site_launcher_escape_for_resource_script("${product}" RC_PRODUCT_NAME)
  _site_launcher_escape_for_resource_script("${company}" RC_COMPANY_NAME)
  _site_launcher_escape_for_resource_script("${icon}" RC_ICON_FILE)
  _site_launcher_escape_for_resource_script("${dir}/launcher.manifest" RC_MANIFEST_FILE)
  file(SIZE "${icon}" RC_ICON_SIZE)
  configure_file("${root}/resources/launcher.rc.in" "${dir}/launcher.rc" @ONLY)
  # The icon's size is written into the script, so editing the icon must
  # configure again, not only rebuild.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${icon}")

  _site_launcher_resource_compiler(windres)
  add_custom_command(
    OUTPUT "${dir}/resources.obj"
    # UTF-8 branding text; the script says so too.
    COMMAND "${windres}" -c 65001 -O coff -i "${dir}/launcher.rc" -o "${dir}/resources.obj"
    DEPENDS "${dir}/launcher.rc" "${dir}/launcher.manifest" "${icon}"
    COMMENT "Compiling the resources of ${dir}"
    VERBATIM)
  set_source_files_properties("${dir}/resources.obj" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(${arg_OBJECT_VAR} "${dir}/resources.obj" PARENT_SCOPE)
endfunction()
