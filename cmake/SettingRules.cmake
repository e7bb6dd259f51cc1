# What a valid value of each setting is: one function, which the build
# calls for every value it is given and cmake/check-settings.cmake calls for
# the values a release claims, so that the two can never disagree.
#
#   _site_launcher_setting_problem(<setting> <value> <out_var>)
#
# sets <out_var> to why <value> is refused as <setting>, or to "" when it
# is not. <setting> is a launcher's (SITE_ADDRESS, PRODUCT_NAME,
# COMPANY_NAME, ICON_FILE, FILE_NAME, CONTACT) or a release's
# (VENDOR_CONTACT, SOURCE_REPOSITORY, DOWNLOAD_URL, RELEASE_VERSION), with or without the
# SITE_LAUNCHER_ prefix. The rules themselves are in SiteAddress.cmake and
# Branding.cmake; the evidence's settings may be left empty.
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
  else()
    message(FATAL_ERROR "_site_launcher_setting_problem: no rule for a setting \"${setting}\".")
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()
