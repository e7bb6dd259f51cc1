# Checks the address the launcher opens. It is a URI, so ASCII (RFC 3986):
# rundll32 hands it to the shell's URL handler through the ANSI code page,
# which loses what that code page cannot hold, and the handler's chain
# rewrites characters a URI may not hold. It is one argument on a command
# line, so nothing in it needs quoting; and it is a plain https address of
# a home page: host, optional port, path "/", optional query and fragment,
# with nothing in it that endpoint security products take for an attack.
# No user name or password: they would ship in clear, and "user@host" is
# the classic way to make one site look like another.
function(_site_launcher_address_problem address out_var)
  set(problem "")
  string(HEX "${address}" hex)
  # What RFC 3986 allows anywhere in a URI ("[" and "]" only around a host).
  set(uri_character "]A-Za-z0-9._~:/?#@!$&'()*+,;=%[-")
  # In a host name, a query and a fragment.
  set(host_character "A-Za-z0-9._~!$&'()*+,;=%-")
  set(query_character "A-Za-z0-9._~!$&'()*+,;=:@/?%-")
  if(address MATCHES " " AND NOT address MATCHES "[\t\"\\\\]")
    # A space is a URI's "%20"; offered when that form would be accepted.
    string(REPLACE " " "%20" encoded "${address}")
    _site_launcher_address_problem("${encoded}" encoded_problem)
    set(problem "it must not hold a space (a URI writes one as %20)")
    if(NOT encoded_problem)
      string(APPEND problem "; write it as \"${encoded}\"")
    endif()
  elseif(address MATCHES "[ \t\"\\\\]")
    set(problem "it must not hold a space, tab, double quote or backslash")
  elseif(hex MATCHES "^(..)*(0.|1.|7f)")
    set(problem "it must not hold control characters")
  elseif(hex MATCHES "^(..)*[89a-f].")
    _site_launcher_ascii_address("${address}" ascii)
    if(ascii)
      # Suggested only when it would be accepted: an address refused for
      # another reason too gets no form that is refused again.
      _site_launcher_address_problem("${ascii}" ascii_problem)
      if(ascii_problem)
        set(ascii "")
      endif()
    endif()
    set(problem "it must be ASCII, as a URI is")
    if(ascii)
      string(APPEND problem "; write it as \"${ascii}\" (the host in IDNA, the rest "
                            "percent-encoded as UTF-8)")
    else()
      string(APPEND problem "; write its host in IDNA (punycode) and percent-encode the "
                            "rest as UTF-8")
    endif()
  elseif(NOT address MATCHES "^https://")
    if(address MATCHES "^[hH][tT][tT][pP][sS]://")
      set(problem "it must begin with \"https://\" in lower case")
    else()
      set(problem "it must be an absolute https address (begin with \"https://\")")
    endif()
  elseif(address MATCHES "^https://[^/?#@]+([?#].*)?$")
    # A host, and no "/" after it: the path is missing, not the host.
    string(REGEX REPLACE "^(https://[^/?#]+)" "\\1/" fixed "${address}")
    set(problem "its path \"/\" (the home page) must follow the host")
    _site_launcher_address_problem("${fixed}" fixed_problem)
    if(NOT fixed_problem)
      string(APPEND problem "; write it as \"${fixed}\"")
    endif()
  elseif(NOT address MATCHES "^https://[^/?#]+/")
    set(problem "it must name a host right after \"https://\", followed by \"/\"")
  elseif(address MATCHES "^https://[^/?#]*@")
    set(problem "it must not hold a user name or password (\"user@\" before the host)")
  elseif(NOT address MATCHES "^https://[^/?#]+/([?#].*)?$")
    set(problem "its path must be \"/\" (the home page)")
  elseif(address MATCHES "[^${uri_character}]")
    string(REGEX MATCH "[^${uri_character}]" character "${address}")
    string(HEX "${character}" code)
    string(TOUPPER "${code}" code)
    string(CONCAT problem "it holds \"${character}\", which is not a URI character "
                          "(RFC 3986); write it percent-encoded, as %${code}")
  elseif(address MATCHES "%([^0-9A-Fa-f]|.[^0-9A-Fa-f]|.?$)")
    set(problem "each \"%\" must begin a percent-encoded byte, \"%\" and two hex digits")
  elseif(NOT address MATCHES "^https://([${host_character}]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?/")
    set(problem "its host must be a name or an IP address, with an optional port")
  elseif(NOT address MATCHES "^https://[^/]+/(\\?[${query_character}]*)?(#[${query_character}]*)?$")
    set(problem "its query and fragment may hold only the characters RFC 3986 allows there")
  elseif(address MATCHES "^https://[^/]*:([0-9]+)/" AND CMAKE_MATCH_1 GREATER 65535)
    set(problem "its port must be at most 65535")
  else()
    _site_launcher_address_endpoint_problem("${address}" problem)
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# What endpoint security products stop: they commonly take
# "rundll32 url.dll,FileProtocolHandler" with ".exe" or "file:" anywhere
# in its argument for that entry point misused to start a program, and may
# end the launcher's process or flag every launch. Looked for in any case
# and through percent-encoding (a few rounds, so that "%252e" is found
# too), as such a rule, or the handler, may decode it.
function(_site_launcher_address_endpoint_problem address out_var)
  set(decoded "${address}")
  foreach(round RANGE 3)
    string(REGEX MATCHALL "%[0-9A-Fa-f][0-9A-Fa-f]" escapes "${decoded}")
    if(NOT escapes)
      break()
    endif()
    list(REMOVE_DUPLICATES escapes)
    foreach(escape IN LISTS escapes)
      string(SUBSTRING "${escape}" 1 2 code)
      math(EXPR value "0x${code}")
      # Printable ASCII only; a ";" stays encoded, as it would split this list.
      if(value GREATER 32 AND value LESS 127 AND NOT value EQUAL 59)
        string(ASCII ${value} character)
        string(REPLACE "${escape}" "${character}" decoded "${decoded}")
      endif()
    endforeach()
  endforeach()
  string(TOLOWER "${decoded}" decoded)
  set(problem "")
  foreach(word ".exe" "file:")
    string(FIND "${decoded}" "${word}" at)
    if(at GREATER_EQUAL 0)
      string(CONCAT problem "it must not hold \"${word}\" anywhere, in any case or "
        "percent-encoded: endpoint security products commonly take rundll32 "
        "url.dll,FileProtocolHandler with \".exe\" or \"file:\" in its address for that "
        "entry point misused to start a program, and may stop the launcher on every launch "
        "(docs/vendors.md, \"What security products see\")")
      break()
    endif()
  endforeach()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# A URL the release evidence gives (the source repository, where the
# release is offered, a contact page): an absolute https address, ASCII as
# a URI is, naming a host, with no user name or password (a token in a
# repository's address would ship in clear). The build never opens it; it
# is checked so that the evidence holds an address, never free text.
function(_site_launcher_url_problem value out_var)
  set(uri_character "]A-Za-z0-9._~:/?#@!$&'()*+,;=%[-")
  set(host_character "A-Za-z0-9._~!$&'()*+,;=%-")
  set(problem "")
  if(NOT value MATCHES "^https://")
    set(problem "it must be an absolute https address (begin with \"https://\")")
  elseif(value MATCHES "[^${uri_character}]")
    string(CONCAT problem "it must hold only what RFC 3986 allows in a URI: ASCII, no "
                          "spaces, anything else percent-encoded")
  elseif(value MATCHES "%([^0-9A-Fa-f]|.[^0-9A-Fa-f]|.?$)")
    set(problem "each \"%\" must begin a percent-encoded byte, \"%\" and two hex digits")
  elseif(value MATCHES "^https://[^/?#]*@")
    set(problem "it must not hold a user name or password (\"user@\" before the host)")
  elseif(NOT value MATCHES "^https://([${host_character}]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?([/?#]|$)")
    set(problem "it must name a host right after \"https://\"")
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# A setting of the release evidence, CONTACT or an address (its `kind`):
# not given, or of its form.
function(_site_launcher_evidence_setting_problem kind value out_var)
  set(problem "")
  if(value STREQUAL "")
    # Not given: the evidence says nothing there.
  elseif(kind MATCHES "CONTACT$")
    _site_launcher_contact_problem("${value}" problem)
  else()
    _site_launcher_url_problem("${value}" problem)
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# A contact: an email address or an https address, nothing else.
function(_site_launcher_contact_problem value out_var)
  set(problem "")
  if(value MATCHES "^https://")
    _site_launcher_url_problem("${value}" problem)
  elseif(NOT value MATCHES "^[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
    set(problem "it must be an email address (name@example.com) or an https address")
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# The ASCII form of a non-ASCII address, as tools/ascii-address makes it;
# empty when there is none or no Python to make it.
function(_site_launcher_ascii_address address out_var)
  get_filename_component(root "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
  find_program(SITE_LAUNCHER_PYTHON NAMES python3)
  set(ascii "")
  if(SITE_LAUNCHER_PYTHON)
    execute_process(COMMAND "${SITE_LAUNCHER_PYTHON}" "${root}/tools/ascii-address" "${address}"
                    OUTPUT_VARIABLE ascii OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(${out_var} "${ascii}" PARENT_SCOPE)
endfunction()

# Writes the source file that defines one launcher's address, as a byte
# array, so that no character of it can break the C++ source it lands in.
# The value is fixed when the program is loaded: no code runs to make it.
function(_site_launcher_address_source address file)
  string(HEX "${address}" hex)
  string(LENGTH "${address}" length)
  string(REGEX REPLACE "(..)" "'\\\\x\\1', " bytes "${hex}")
  file(CONFIGURE OUTPUT "${file}" CONTENT [=[
// Generated by the build from the launcher's site address; do not edit.
#include "launcher/site_address.h"

namespace launcher {
namespace {

constexpr char kSiteAddressBytes[] = {@bytes@'\0'};

}  // namespace

constinit const std::string_view kSiteAddress(kSiteAddressBytes, @length@);

}  // namespace launcher
]=] @ONLY)
endfunction()
