# Runs the site address rules over a table of values: cmake -P this file.
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/SiteAddress.cmake")

set(failures 0)
function(expect address expected)
  _site_launcher_address_problem("${address}" problem)
  if(NOT problem MATCHES "${expected}")
    message(SEND_ERROR "\"${address}\": expected \"${expected}\", got \"${problem}\"")
  endif()
endfunction()

expect("https://www.example.com/" "^$")
expect("https://www.example-product.com/" "^$")
expect("https://home.example:8443/" "^$")
expect("https://xn--bcher-kva.example/" "^$")
expect("https://www.example.com/?ref=launcher" "^$")
expect("https://[2001:db8::1]:8443/" "^$")
# Every character RFC 3986 allows in a query and a fragment.
expect("https://xn--r8jz45g.example:8443/?q=%C3%BC&a=b-c._~!$'()*+,;:@/?#top-._~!$&'()*+,;=:@/?"
       "^$")
expect("http://www.example.com/" "absolute https")
expect("www.example.com/" "absolute https")
expect("HTTPS://www.example.com/" "begin with \"https://\" in lower case")
expect("Https://www.example.com/" "in lower case")
expect("https:///" "name a host")
# A missing "/" is a missing path, not a missing host; the fix is offered.
expect("https://www.example.com" "path \"/\" \\(the home page\\) must follow the host; write it as \"https://www.example.com/\"$")
expect("https://www.example.com?from=launcher#top" "write it as \"https://www.example.com/[?]from=launcher#top\"$")
expect("https://www.example.com:8443?a=1" "write it as \"https://www.example.com:8443/[?]a=1\"$")
expect("https://www.example.com/products/" "path must be")
# A space is %20 in a URI: offered where that form is accepted.
expect("https://www.example.com/a b" "must not hold a space [(]a URI writes one as %20[)]$")
expect("https://www.example.com/?q=two words" "write it as \"https://www.example.com/[?]q=two%20words\"$")
expect("https://www.example.com/\t" "space, tab, double quote or backslash")
expect("https://www.example.com/\"" "space, tab, double quote or backslash")
expect("https://www.example.com\\" "space, tab, double quote or backslash")
expect("https://www.example.com/\n" "control characters")
# Not ASCII: the message gives the form to write instead.
expect("https://bücher.example/" "must be ASCII.*\"https://xn--bcher-kva.example/\"")
expect("https://例え.example/?q=ü#ä"
       "\"https://xn--r8jz45g.example/[?]q=%C3%BC#%C3%A4\"")
# ... and only a form the rules accept: none for an address refused twice.
expect("https://bücher.example/shop/" "must be ASCII, as a URI is; write its host in IDNA")
expect("http://bücher.example/" "must be ASCII, as a URI is; write its host in IDNA")
expect("https://ü@evil.example/" "must be ASCII, as a URI is; write its host in IDNA")
# ... nor one where the IDNA of 2003 and of browsers today part ways.
expect("https://straße.example/" "must be ASCII, as a URI is; write its host in IDNA")
# No user-info: credentials in clear, or one site dressed as another.
expect("https://user:pw@www.example.com:8443/" "user name or password")
expect("https://www.bank.example@evil.example/" "user name or password")
# Characters the shell's chain rewrites, as RFC 3986 does not allow them.
expect("https://www.example.com/?a=^" "\"\\^\", which is not a URI character.*%5E")
expect("https://www.example.com/?a={b}" "\"{\".*%7B")
expect("https://www.example.com/?a=|" "%7C")
expect("https://www.example.com/?<b>" "%3C")
expect("https://www.example.com/?a=`id`" "%60")
expect("https://www.example.com/?a=[1]" "only the characters RFC 3986 allows")
expect("https://www.example.com/#a#b" "only the characters RFC 3986 allows")
expect("https://www.example.com/?a=%zz" "percent-encoded byte")
expect("https://www.example.com/?a=%4" "percent-encoded byte")
expect("https://www.example.com:/" "host must be a name or an IP address")
expect("https://www.example.com:99999/" "port must be at most 65535")
expect("https://[www.example.com]/" "host must be a name or an IP address")
# What endpoint security products take for rundll32 misused: ".exe" and
# "file:" anywhere, in any case, however percent-encoded; and what only
# looks like them is let through.
foreach(address "https://www.example.com/?download=setup.exe" "https://www.example.com/?f=SETUP.EXE"
                "https://download.exe.example/" "https://www.example.com/#x.Exe"
                "https://www.example.com/?a=%2eexe" "https://www.example.com/?a=.%65%78%65"
                "https://www.example.com/?a=%252Eexe" "https://www.example.com/?a=%25252eexe")
  expect("${address}" "must not hold \"[.]exe\" anywhere, in any case or percent-encoded: endpoint security products")
endforeach()
foreach(address "https://www.example.com/?next=file:///C:/" "https://www.example.com/?u=FILE:x"
                "https://www.example.com/?u=file%3A" "https://www.example.com/?u=fil%65%3a"
                "https://file:8443/")
  expect("${address}" "must not hold \"file:\" anywhere")
endforeach()
foreach(address "https://www.example.com/?x=exe" "https://www.example.com/?x=.ex" "https://www.example.com/?x=a.exec"
                "https://www.example.com/?x=profile" "https://files.example/" "https://www.example.com/?q=%3B")
  # ".exec" holds ".exe": refused; the others hold neither.
  if(address MATCHES "exec")
    expect("${address}" "must not hold \"[.]exe\"")
  else()
    expect("${address}" "^$")
  endif()
endforeach()

# The addresses and contacts the release evidence gives: an https address
# with any path, or an email address; never free text.
function(expect_url value expected)
  _site_launcher_url_problem("${value}" problem)
  if(NOT problem MATCHES "${expected}")
    message(SEND_ERROR "URL \"${value}\": expected \"${expected}\", got \"${problem}\"")
  endif()
endfunction()
function(expect_contact value expected)
  _site_launcher_contact_problem("${value}" problem)
  if(NOT problem MATCHES "${expected}")
    message(SEND_ERROR "contact \"${value}\": expected \"${expected}\", got \"${problem}\"")
  endif()
endfunction()

expect_url("https://git.example.com/vendor/site-launcher.git" "^$")
expect_url("https://downloads.example.com" "^$")
expect_url("https://[2001:db8::1]:8443/releases/?latest#top" "^$")
expect_url("http://git.example.com/x.git" "absolute https")
expect_url("git@git.example.com:vendor/x.git" "absolute https")
expect_url("https://token@git.example.com/x.git" "user name or password")
expect_url("https://git.example.com/a b" "only what RFC 3986 allows")
expect_url("https://bücher.example/" "only what RFC 3986 allows")
expect_url("https://git.example.com/%zz" "percent-encoded byte")
expect_url("https:///x.git" "name a host")
expect_contact("security@example.com" "^$")
expect_contact("first.last+launcher@mail.example.co.uk" "^$")
expect_contact("https://example.com/security/" "^$")
expect_contact("http://example.com/security/" "email address .* or an https address")
expect_contact("mailto:security@example.com" "email address")
expect_contact("Call the help desk" "email address")
expect_contact("security@localhost" "email address")
expect_contact("https://user@example.com/" "user name or password")
