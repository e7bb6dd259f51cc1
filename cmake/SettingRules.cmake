# What a valid value of each setting is: one function, which the build
# calls for every value it is given and cmake/check-settings.cmake calls for
# the values a release claims, so that the two can never disagree.
#
#   _site_launcher_setting_problem(<setting> <value> <out_var>)
#
# sets <out_var> to why <value> is refused as <setting>, or to "" when it
# is not. <setting> is a launcher's (SITE_ADDRESS, PRODUCT_NAME,
# COMPANY_NAME, ICON_FILE, FILE_NAME, CONTACT, FLAGS, a list) or a
# release's (VENDOR_CONTACT, SOURCE_REPOSITORY, DOWNLOAD_URL,
# RELEASE_VERSION, DESTINATION, COMPONENT), with or without the
# SITE_LAUNCHER_ prefix. The rules themselves are in SiteAddress.cmake and
# Branding.cmake, and those of the version, the flags and the install
# place below; the evidence's settings, the flags and the place may be
# left empty.
function(_site_launcher_setting_problem setting value out_var)
  string(REGEX REPLACE "^SITE_LAUNCHER_" "" kind "${setting}")
  if(kind STREQUAL "SITE_ADDRESS")
    _site_launcher_address_problem("${value}" problem)
  elseif(kind MATCHES "^(PRODUCT_NAME|COMPANY_NAME)$")
    _site_launcher_text_problem("${value}" problem)
  elseif(kind STREQUAL "FILE_NAME")
    _site_launcher_file_name_problem("${value}" problem)
  elseif(kind STREQUAL "ICON_FILE")
    _site_launcher_icon_problem("${value}" problem)
  elseif(kind MATCHES "^(VENDOR_)?CONTACT$|^SOURCE_REPOSITORY$|^DOWNLOAD_URL$")
    _site_launcher_evidence_setting_problem(${kind} "${value}" problem)
  elseif(kind STREQUAL "RELEASE_VERSION")
    # A version as package managers and package URLs take one: it begins
    # with a digit, and holds letters, digits and ".+~-" alone.
    set(problem "")
    string(LENGTH "${value}" length)
    if(NOT value MATCHES "^[0-9][0-9A-Za-z.+~-]*$" OR length GREATER 64)
      set(problem "it must be a version of at most 64 characters that begins with a digit "
                  "and holds letters, digits and \".+~-\" alone (1.2.0, 2026.1-rc1)")
    endif()
  elseif(kind STREQUAL "FLAGS")
    _site_launcher_flags_problem("${value}" problem)
  elseif(kind STREQUAL "DESTINATION")
    _site_launcher_destination_problem("${value}" problem)
  elseif(kind STREQUAL "COMPONENT")
    set(problem "")
    if(NOT value MATCHES "^[A-Za-z0-9_.+-]+$")
      set(problem "an install component is named with letters, digits and _ . + - alone")
    endif()
  else()
    message(FATAL_ERROR "_site_launcher_setting_problem: no rule for a setting \"${setting}\".")
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# A vendor's flags for a launcher (add_site_launcher's FLAGS): an allow-list
# of flags that change how the compiler makes code and nothing else, so
# that no flag can make the compiler or the linker run or load code (a
# plugin, another linker, a response file, a library or file of anyone's
# choosing): the verifier rebuilds with the flags a release claims. Each
# flag is one list item, and spells out its value.
function(_site_launcher_flags_problem flags out_var)
  set(features "sse3|ssse3|sse4\\.1|sse4\\.2|popcnt|avx|avx2|bmi|bmi2|lzcnt|fma|f16c|movbe|aes|pclmul|sha|rdrnd|rdseed|adx|cx16|crc32")
  set(switches "omit-frame-pointer|inline-functions|unroll-loops|vectorize|slp-vectorize|strict-aliasing|merge-all-constants|stack-protector-all|stack-clash-protection")
  set(allowed
    "-O[0123sz]"
    "-m(arch|tune)=[a-z0-9][a-z0-9._-]*"
    "-m(no-)?(${features})"
    "-f(no-)?(${switches})"
    "-D[A-Za-z_][A-Za-z0-9_]*(=[A-Za-z0-9_.+-]*)?"
    "-U[A-Za-z_][A-Za-z0-9_]*")
  list(JOIN allowed "|" allowed)
  set(problem "")
  foreach(flag IN LISTS flags)
    if(NOT flag MATCHES "^(${allowed})$")
      string(CONCAT problem "\"${flag}\" is refused: FLAGS takes only flags that change how "
        "the compiler makes code and cannot make it or the linker run or load anything "
        "else: -O0 to -O3, -Os, -Oz; -march= and -mtune= with a processor's name; the "
        "instruction-set switches -m[no-]sse3 ... -m[no-]avx2 (docs/vendors.md lists them); "
        "-D and -U of a name (a value of letters, digits and _ . + -); and -f[no-] of "
        "omit-frame-pointer, inline-functions, unroll-loops, vectorize, slp-vectorize, "
        "strict-aliasing, merge-all-constants, stack-protector-all or "
        "stack-clash-protection")
      break()
    endif()
  endforeach()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# Where the release installs, relative to the install prefix: a folder
# of the prefix, so "/"-separated UTF-8 names, never above it.
function(_site_launcher_destination_problem value out_var)
  _site_launcher_utf8_line_problem("${value}" problem)
  if(problem)
    # already said
  elseif(value MATCHES "^/|^[A-Za-z]:|\\\\")
    set(problem "it must be a folder relative to the install prefix, with \"/\" between names")
  elseif(value MATCHES "(^|/)\\.\\.(/|$)")
    set(problem "it must not lead out of the install prefix (\"..\")")
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()
