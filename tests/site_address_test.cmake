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
expect("https://www.example.com" "name a host")
expect("https://www.example.com/products/" "path must be")
expect("https://www.example.com/a b" "space, tab, double quote or backslash")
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
