// The URL parser against the rules and examples of the URL Standard, and against the webview's
// own parser on the same inputs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "url_webview.h"
#include "weft/url.h"

// GTK and the webview keep caches for the life of the process; they are not leaks of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace std::literals;
using weft::parse_url;
using weft::Url;
using weft::UrlError;

struct Case {
  std::string_view input;
  const char* base;  // parsed first, when given
  const char* href;  // nullptr: the parse fails
};

// Expected results follow the Standard; every row was also checked against the webview's parser.
const Case kCases[] = {
    // Scheme, case and whitespace
    {"HTTPS://APP.EXAMPLE.COM/a"sv, nullptr, "https://app.example.com/a"},
    {"https://EXAMPLE.com"sv, nullptr, "https://example.com/"},
    {"  https://example.com/  "sv, nullptr, "https://example.com/"},
    {"\000\037 https://example.com/\000"sv, nullptr, "https://example.com/"},
    {"ht\012tps://exa\011mple.com/\015"sv, nullptr, "https://example.com/"},
    {"https:example.org"sv, nullptr, "https://example.org/"},
    {"https://////example.com///"sv, nullptr, "https://example.com///"},
    {"http:\\\\example.com\\a\\b"sv, nullptr, "http://example.com/a/b"},
    {"https://example.com\\path\\to"sv, nullptr, "https://example.com/path/to"},
    {"foo://x\\y/z"sv, nullptr, nullptr},
    {"1abc:x"sv, nullptr, nullptr},
    {"a+b.c-d:x"sv, nullptr, "a+b.c-d:x"},
    {"example"sv, nullptr, nullptr},
    {"💩"sv, nullptr, nullptr},
    {""sv, nullptr, nullptr},
    {"FILE:///x"sv, nullptr, "file:///x"},
    // Default ports and port syntax
    {"https://app.example.com:443/x"sv, nullptr, "https://app.example.com/x"},
    {"https://app.example.com:8443/"sv, nullptr, "https://app.example.com:8443/"},
    {"http://x:80/"sv, nullptr, "http://x/"},
    {"ftp://x:21/"sv, nullptr, "ftp://x/"},
    {"ws://x:80/"sv, nullptr, "ws://x/"},
    {"wss://x:443/"sv, nullptr, "wss://x/"},
    {"wss://x:80/"sv, nullptr, "wss://x:80/"},
    {"foo://x:80/"sv, nullptr, "foo://x:80/"},
    {"https://example.org:00443/"sv, nullptr, "https://example.org/"},
    {"https://example.org:0/"sv, nullptr, "https://example.org:0/"},
    {"https://example.org:"sv, nullptr, "https://example.org/"},
    {"https://example.org:65535/"sv, nullptr, "https://example.org:65535/"},
    {"https://example.org:65536/"sv, nullptr, nullptr},
    {"https://example.org:70000"sv, nullptr, nullptr},
    {"https://example.org:7z"sv, nullptr, nullptr},
    {"https://:443"sv, nullptr, nullptr},
    {"https://[::1]:443/"sv, nullptr, "https://[::1]/"},
    // Credentials
    {"https://user:pass@example.org:8443/p?q#f"sv, nullptr, "https://user:pass@example.org:8443/p?q#f"},
    {"https://us er:p:w@x.com/"sv, nullptr, "https://us%20er:p%3Aw@x.com/"},
    {"https://a@b@c.com/"sv, nullptr, "https://a%40b@c.com/"},
    {"https://:@x.com/"sv, nullptr, "https://x.com/"},
    {"https://@x.com/"sv, nullptr, "https://x.com/"},
    {"https://user@/x"sv, nullptr, nullptr},
    {"https://user:pass@"sv, nullptr, nullptr},
    {"https://#fragment"sv, nullptr, nullptr},
    // Domains and IDNA
    {"https://xn--nxasmq6b.com"sv, nullptr, "https://xn--nxasmq6b.com/"},
    {"https://xN--nxasmq6b.com/"sv, nullptr, "https://xn--nxasmq6b.com/"},
    {"https://ÄÖÜ.de"sv, nullptr, "https://xn--4ca0bs.de/"},
    {"https://faß.example/"sv, nullptr, "https://xn--fa-hia.example/"},
    {"https://☕.example/"sv, nullptr, "https://xn--53h.example/"},
    {"https://xn--ls8h.la/"sv, nullptr, "https://xn--ls8h.la/"},
    {"http://ex\u00adample.com/"sv, nullptr, "http://example.com/"},
    {"http://example.com\u3002jp/"sv, nullptr, "http://example.com.jp/"},
    {"https://a\u200db.com/"sv, nullptr, nullptr},
    {"https://١.٢/"sv, nullptr, nullptr},
    {"https://xn--zz.com/"sv, nullptr, nullptr},
    {"https://xn--a.com"sv, nullptr, nullptr},
    {"https://xn--/"sv, nullptr, nullptr},
    {"https://a..b/"sv, nullptr, "https://a..b/"},
    {"https://example.com./"sv, nullptr, "https://example.com./"},
    {"https://-x-.example/"sv, nullptr, "https://-x-.example/"},
    {"https://ab--cd.example/"sv, nullptr, "https://ab--cd.example/"},
    {"https://ex%41mple.com/"sv, nullptr, "https://example.com/"},
    {"https://%C3%A4.de/"sv, nullptr, "https://xn--4ca.de/"},
    {"https://%C3.de/"sv, nullptr, nullptr},
    {"https://exa%23mple.org"sv, nullptr, nullptr},
    {"https://%zz.com"sv, nullptr, nullptr},
    {"https://\ufffd/"sv, nullptr, nullptr},
    {"https://%ef%bf%bd/"sv, nullptr, nullptr},
    {"https://a b.com"sv, nullptr, nullptr},
    {"https://a%20b/"sv, nullptr, nullptr},
    {"https://a%00b/"sv, nullptr, nullptr},
    {"https://a\177b/"sv, nullptr, nullptr},
    {"https://a%7fb/"sv, nullptr, nullptr},
    {"https://a|b/"sv, nullptr, nullptr},
    {"https://a^b/"sv, nullptr, nullptr},
    {"https://a<b/"sv, nullptr, nullptr},
    {"https://a{b}/"sv, nullptr, "https://a{b}/"},
    {"https://a*b/"sv, nullptr, "https://a*b/"},
    {"https://a_b/"sv, nullptr, "https://a_b/"},
    // IPv4
    {"https://127.1/"sv, nullptr, "https://127.0.0.1/"},
    {"https://2130706433/"sv, nullptr, "https://127.0.0.1/"},
    {"https://017700000001/"sv, nullptr, "https://127.0.0.1/"},
    {"https://0x7F000001/"sv, nullptr, "https://127.0.0.1/"},
    {"https://0x7f.1/"sv, nullptr, "https://127.0.0.1/"},
    {"https://127.0.0.1./"sv, nullptr, "https://127.0.0.1/"},
    {"https://0x/"sv, nullptr, "https://0.0.0.0/"},
    {"https://%30/"sv, nullptr, "https://0.0.0.0/"},
    {"https://１２７.0.0.1/"sv, nullptr, "https://127.0.0.1/"},
    {"https://0..0x300/"sv, nullptr, nullptr},
    {"https://4294967295/"sv, nullptr, "https://255.255.255.255/"},
    {"https://4294967296/"sv, nullptr, nullptr},
    {"https://1.2.3.256/"sv, nullptr, nullptr},
    {"https://256.0.0.1/"sv, nullptr, nullptr},
    {"https://255.255.4000.1"sv, nullptr, nullptr},
    {"https://1.2.3.4.5/"sv, nullptr, nullptr},
    {"https://test.42"sv, nullptr, nullptr},
    {"https://09/"sv, nullptr, nullptr},
    {"https://example.255/"sv, nullptr, nullptr},
    {"https://1.0x100000000/"sv, nullptr, nullptr},
    {"https://99999999999999999999/"sv, nullptr, nullptr},
    // IPv6
    {"https://[::1]/"sv, nullptr, "https://[::1]/"},
    {"https://[0:0::1]/"sv, nullptr, "https://[::1]/"},
    {"https://[1:2:3:4:5:6:7:8]/"sv, nullptr, "https://[1:2:3:4:5:6:7:8]/"},
    {"https://[1:0:0:2:0:0:0:3]/"sv, nullptr, "https://[1:0:0:2::3]/"},
    {"https://[0:1:0:1:0:0:1:0]/"sv, nullptr, "https://[0:1:0:1::1:0]/"},
    {"https://[0:0:0:0:0:0:0:0]/"sv, nullptr, "https://[::]/"},
    {"https://[1:0::]/"sv, nullptr, "https://[1::]/"},
    {"https://[ABCD::EF]:8080/"sv, nullptr, "https://[abcd::ef]:8080/"},
    {"https://[::ffff:127.0.0.1]/"sv, nullptr, "https://[::ffff:7f00:1]/"},
    {"https://[::127.0.0.1]/"sv, nullptr, "https://[::7f00:1]/"},
    {"https://[1:2:3:4:5:6:1.2.3.4]/"sv, nullptr, "https://[1:2:3:4:5:6:102:304]/"},
    {"https://[1::1::1]/"sv, nullptr, nullptr},
    {"https://[:1]/"sv, nullptr, nullptr},
    {"https://[1:2:3]/"sv, nullptr, nullptr},
    {"https://[1:2:3:4:5:6:7:8:9]/"sv, nullptr, nullptr},
    {"https://[1:2:3!:4]/"sv, nullptr, nullptr},
    {"https://[1:2:3:]/"sv, nullptr, nullptr},
    {"https://[ffff::.0.0.1]/"sv, nullptr, nullptr},
    {"https://[ffff::127.00.0.1]/"sv, nullptr, nullptr},
    {"https://[ffff::127.0.0.4000]/"sv, nullptr, nullptr},
    {"https://[ffff::127.0.0]/"sv, nullptr, nullptr},
    {"https://[1:1:1:1:1:1:1:127.0.0.1]/"sv, nullptr, nullptr},
    {"https://[::1"sv, nullptr, nullptr},
    {"https://[0:0::1%5D/"sv, nullptr, nullptr},
    {"https://[0:0::%31]/"sv, nullptr, nullptr},
    {"https://[www.example.com]/"sv, nullptr, nullptr},
    // Opaque hosts and non-special URLs
    {"foo://EXAMPLE.COM/"sv, nullptr, "foo://EXAMPLE.COM/"},
    {"foo://ü/"sv, nullptr, "foo://%C3%BC/"},
    {"foo://0x7f.1/"sv, nullptr, "foo://0x7f.1/"},
    {"foo://[::1]/"sv, nullptr, "foo://[::1]/"},
    {"foo://%zz/"sv, nullptr, "foo://%zz/"},
    {"foo://exa[mple.org"sv, nullptr, nullptr},
    {"foo://ex ample/"sv, nullptr, nullptr},
    {"foo://"sv, nullptr, "foo://"},
    {"foo:///x"sv, nullptr, "foo:///x"},
    {"foo:/.//x"sv, nullptr, "foo:/.//x"},
    {"foo:/a/..//x"sv, nullptr, "foo:/.//x"},
    {"web+demo:/.//not-a-host/"sv, nullptr, "web+demo:/.//not-a-host/"},
    {"mailto:user@example.org"sv, nullptr, "mailto:user@example.org"},
    {"urn:isbn:9780307476463"sv, nullptr, "urn:isbn:9780307476463"},
    {"data:text/html,a b"sv, nullptr, "data:text/html,a b"},
    {"data:a  ?q"sv, nullptr, "data:a %20?q"},
    {"data:a #f"sv, nullptr, "data:a%20#f"},
    {"javascript:alert(1) "sv, nullptr, "javascript:alert(1)"},
    {"sc:\\../"sv, nullptr, "sc:\\../"},
    {"sc::a@example.net"sv, nullptr, "sc::a@example.net"},
    // Paths, queries and fragments
    {"http://example.com/././foo"sv, nullptr, "http://example.com/foo"},
    {"https://example.com/a/./b/../c"sv, nullptr, "https://example.com/a/c"},
    {"https://example.com/a/%2e/b/%2E%2e/c"sv, nullptr, "https://example.com/a/c"},
    {"https://example.com/a/.%2E"sv, nullptr, "https://example.com/"},
    {"https://example.com/.."sv, nullptr, "https://example.com/"},
    {"https://example.com/a/.."sv, nullptr, "https://example.com/"},
    {"https://EXAMPLE.com/../x"sv, nullptr, "https://example.com/x"},
    {"https://example.com/foo bar"sv, nullptr, "https://example.com/foo%20bar"},
    {"https://example.com/[]?[]#[]"sv, nullptr, "https://example.com/[]?[]#[]"},
    {"https://example/%?%#%"sv, nullptr, "https://example/%?%#%"},
    {"https://example/%25?%25#%25"sv, nullptr, "https://example/%25?%25#%25"},
    {"https://example.com/a^b`c{d}"sv, nullptr, "https://example.com/a%5Eb%60c%7Bd%7D"},
    {"https://example.com/?a'b\"c<d>"sv, nullptr, "https://example.com/?a%27b%22c%3Cd%3E"},
    {"foo://example.com/?a'b"sv, nullptr, "foo://example.com/?a'b"},
    {"https://example.com/#a b`<>\""sv, nullptr, "https://example.com/#a%20b%60%3C%3E%22"},
    {"https://example.org//"sv, nullptr, "https://example.org//"},
    {"https://example.com/é?é#é"sv, nullptr, "https://example.com/%C3%A9?%C3%A9#%C3%A9"},
    {"https://example.com/💩"sv, nullptr, "https://example.com/%F0%9F%92%A9"},
    // file URLs
    {"file:///C|/demo"sv, nullptr, "file:///C:/demo"},
    {"file://localhost/"sv, nullptr, "file:///"},
    {"file://LOCALHOST/x"sv, nullptr, "file:///x"},
    {"file://loc%61lhost/"sv, nullptr, "file:///"},
    {"file:c:/x"sv, nullptr, "file:///c:/x"},
    {"file://c:"sv, nullptr, "file:///c:"},
    {"file:///ada/Analytical%20Engine/README.md"sv, nullptr, "file:///ada/Analytical%20Engine/README.md"},
    {"file://host/share/x"sv, nullptr, "file://host/share/x"},
    {"file://EXAMPLE.com/"sv, nullptr, "file://example.com/"},
    {"file://a b/"sv, nullptr, nullptr},
    {"file:/x"sv, nullptr, "file:///x"},
    {"file:x"sv, nullptr, "file:///x"},
    {"file:///C:/.."sv, nullptr, "file:///C:/"},
    // Relative to a base
    {"g"sv, "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"./g"sv, "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"g/"sv, "http://a/b/c/d;p?q", "http://a/b/c/g/"},
    {"/g"sv, "http://a/b/c/d;p?q", "http://a/g"},
    {"//g"sv, "http://a/b/c/d;p?q", "http://g/"},
    {"?y"sv, "http://a/b/c/d;p?q", "http://a/b/c/d;p?y"},
    {"g?y"sv, "http://a/b/c/d;p?q", "http://a/b/c/g?y"},
    {"#s"sv, "http://a/b/c/d;p?q", "http://a/b/c/d;p?q#s"},
    {"g#s"sv, "http://a/b/c/d;p?q", "http://a/b/c/g#s"},
    {""sv, "http://a/b/c/d;p?q#f", "http://a/b/c/d;p?q"},
    {"."sv, "http://a/b/c/d;p?q", "http://a/b/c/"},
    {".."sv, "http://a/b/c/d;p?q", "http://a/b/"},
    {"../g"sv, "http://a/b/c/d;p?q", "http://a/b/g"},
    {"../.."sv, "http://a/b/c/d;p?q", "http://a/"},
    {"../../../g"sv, "http://a/b/c/d;p?q", "http://a/g"},
    {"/./g"sv, "http://a/b/c/d;p?q", "http://a/g"},
    {"g."sv, "http://a/b/c/d;p?q", "http://a/b/c/g."},
    {"..g"sv, "http://a/b/c/d;p?q", "http://a/b/c/..g"},
    {"g;x=1/../y"sv, "http://a/b/c/d;p?q", "http://a/b/c/y"},
    {"http:g"sv, "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"https:g"sv, "http://a/b/c/d;p?q", "https://g/"},
    {"\\example\\..\\demo/.\\"sv, "https://example.com/", "https://example.com/demo/"},
    {"example"sv, "https://example.com/demo", "https://example.com/example"},
    {"hello:world"sv, "https://example.com/", "hello:world"},
    {"https:example.org"sv, "https://example.com/", "https://example.com/example.org"},
    {"//x.com:8080/y"sv, "https://example.com/", "https://x.com:8080/y"},
    {"\\\\x.com\\y"sv, "https://example.com/", "https://x.com/y"},
    {"https://ÄÖÜ.de/"sv, "http://x/", "https://xn--4ca0bs.de/"},
    {"x"sv, "https://u:p@example.com:8443/a/b?q", "https://u:p@example.com:8443/a/x"},
    {".."sv, "file:///C:/demo", "file:///C:/"},
    {"/c:/path/to/file"sv, "file:///c:/", "file:///c:/path/to/file"},
    {"x"sv, "file:///C:/a/b", "file:///C:/a/x"},
    {"/x"sv, "file:///C:/a/b", "file:///C:/x"},
    {"//h/x"sv, "file:///C:/a/b", "file://h/x"},
    {"?q"sv, "file:///a/b?x", "file:///a/b?q"},
    {"C|"sv, "file://host/dir/file", "file://host/C:"},
    {"C|#"sv, "file://host/dir/file", "file://host/C:#"},
    {"/C|\\foo\\bar"sv, "file:///tmp/mock/path", "file:///C:/foo/bar"},
    {"//C|/foo"sv, "file:///tmp", "file:///C:/foo"},
    {"#x"sv, "mailto:a@b", "mailto:a@b#x"},
    {"x"sv, "mailto:a@b", nullptr},
    {"?q"sv, "sc:opaque", nullptr},
    {"#f"sv, "sc:opaque?q", "sc:opaque?q#f"},
    {"x"sv, "foo://h/a/b", "foo://h/a/x"},
    {"/x"sv, "foo://h/a/b", "foo://h/x"},
    {"//y/x"sv, "foo://h/a/b", "foo://y/x"},
    {"x"sv, "foo:/a/b", "foo:/a/x"},
    {""sv, "foo:/a/b", "foo:/a/b"},
    {"y"sv, "foo:/.//x", "foo:/.//y"},
    {".."sv, "foo:/.//x/y", "foo:/.//"},
};

std::expected<Url, UrlError> parse_case(const Case& c) {
  if (!c.base) return parse_url(c.input);
  auto base = parse_url(c.base);
  EXPECT_TRUE(base) << "base " << c.base;
  if (!base) return std::unexpected(base.error());
  return parse_url(c.input, &*base);
}

TEST(UrlParser, TableOfInputs) {
  for (const auto& c : kCases) {
    SCOPED_TRACE("input \"" + std::string(c.input) + "\"" + (c.base ? " base " + std::string(c.base) : ""));
    auto url = parse_case(c);
    if (!c.href) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << to_text(url.error());
    EXPECT_EQ(url->href(), c.href);
    // Parsing a serialisation gives the same serialisation back.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again) << to_text(again.error());
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(UrlParser, FailuresNameTheirCause) {
  const struct {
    std::string_view input;
    UrlError error;
  } cases[] = {
      {"", UrlError::Empty},
      {" \t ", UrlError::Empty},
      {"example", UrlError::MissingScheme},
      {"/app/mirel-desk", UrlError::MissingScheme},
      {"https://a b.com", UrlError::InvalidDomain},
      {"https://exa%23mple.org", UrlError::InvalidDomain},
      {"https://xn--zz.com/", UrlError::InvalidDomain},
      {"https://1.2.3.4.5/", UrlError::InvalidIpv4},
      {"https://256.0.0.1/", UrlError::InvalidIpv4},
      {"https://[::1", UrlError::InvalidIpv6},
      {"https://[1::1::1]/", UrlError::InvalidIpv6},
      {"https://example.org:70000", UrlError::InvalidPort},
      {"https://example.org:7z", UrlError::InvalidPort},
      {"https://:443", UrlError::InvalidHost},
      {"https://user@/x", UrlError::InvalidHost},
      {"foo://exa[mple.org", UrlError::InvalidHost},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_FALSE(url) << c.input;
    EXPECT_EQ(url.error(), c.error) << c.input << ": " << to_text(url.error());
  }
  auto base = parse_url("mailto:a@b");
  ASSERT_TRUE(base);
  auto relative = parse_url("x", &*base);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), UrlError::RelativeWithoutBase);
}

TEST(UrlParser, Components) {
  auto url = parse_url("HTTPS://us%65r:pa ss@EXAMPLE.com:8443/a/%7e/b?q=1&r#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "pa%20ss");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/%7e/b");
  EXPECT_FALSE(url->opaque_path);
  EXPECT_EQ(url->query, "q=1&r");
  EXPECT_EQ(url->fragment, "frag");

  // A default port is no port; "?" and "#" alone give empty, not absent, parts.
  url = parse_url("https://example.com:443?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->port, std::nullopt);
  EXPECT_EQ(url->path, "/");
  EXPECT_EQ(url->query, "");
  EXPECT_EQ(url->fragment, "");

  url = parse_url("https://example.com");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->query, std::nullopt);
  EXPECT_EQ(url->fragment, std::nullopt);

  // file URLs have an empty host; non-special URLs may have none.
  url = parse_url("file:///etc/hosts");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "");
  url = parse_url("foo:/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, std::nullopt);
  url = parse_url("mailto:Someone@Example.org");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->opaque_path);
  EXPECT_EQ(url->path, "Someone@Example.org");
}

TEST(UrlParser, IllFormedUtf8BecomesReplacementCharacters) {
  auto url = parse_url("https://example.com/\xff\xc3?\xe2\x82#\xed\xa0\x80");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://example.com/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  // U+FFFD is not allowed in a domain.
  EXPECT_FALSE(parse_url("https://\xff.example.com/"));
  EXPECT_FALSE(parse_url("https://%ff.example.com/"));
}

TEST(UrlParser, OriginAndSpecial) {
  const struct {
    std::string_view input;
    const char* origin;
    bool special;
  } cases[] = {
      {"https://App.Example.com:443/x?y#z", "https://app.example.com", true},
      {"https://app.example.com:8443/", "https://app.example.com:8443", true},
      {"http://[::1]:80/", "http://[::1]", true},
      {"ws://example.com:81/", "ws://example.com:81", true},
      {"ftp://example.com/", "ftp://example.com", true},
      {"file:///etc/hosts", "null", true},
      {"blob:https://example.com:444/d0360e2f", "https://example.com:444", false},
      {"blob:file:///x", "null", false},
      {"data:text/plain,hi", "null", false},
      {"foo://example.com/", "null", false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
    EXPECT_EQ(url->special(), c.special) << c.input;
  }
}

TEST(UrlParser, BaseTakenFromAParsedUrl) {
  // The base's path comes back from its serialised form segment by segment.
  auto base = parse_url("foo:/.//a/b");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->path, "//a/b");
  auto url = parse_url("c", &*base);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "foo:/.//a/c");

  base = parse_url("https://example.com/dir/");
  ASSERT_TRUE(base);
  url = parse_url("../../x?y", &*base);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://example.com/x?y");
}

// ---- the webview's parser ----------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

TEST(UrlParser, AgreesWithTheWebview) {
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& c : kCases) {
    if (!valid_utf8(c.input)) continue;
    inputs.push_back(c.base ? nlohmann::json{std::string(c.input), c.base} : nlohmann::json{std::string(c.input)});
  }
  const auto result = url_test::evaluate_in_webview(
      "JSON.stringify(" + inputs.dump() +
      ".map(([i, b]) => { try { return (b === undefined ? new URL(i) : new URL(i, b)).href; }"
      " catch (e) { return null; } }))");
  ASSERT_TRUE(result) << result.error();
  const auto hrefs = nlohmann::json::parse(*result);
  ASSERT_EQ(hrefs.size(), inputs.size());
  size_t row = 0;
  for (const auto& c : kCases) {
    if (!valid_utf8(c.input)) continue;
    const auto& webview = hrefs[row++];
    auto ours = parse_case(c);
    SCOPED_TRACE("input \"" + std::string(c.input) + "\"" + (c.base ? " base " + std::string(c.base) : ""));
    if (webview.is_null()) {
      EXPECT_FALSE(ours) << "we parse it as " << ours->href();
    } else if (!ours) {
      ADD_FAILURE() << "we refuse it (" << to_text(ours.error()) << "), the webview has " << webview.get<std::string>();
    } else {
      EXPECT_EQ(ours->href(), webview.get<std::string>());
    }
  }
}

}  // namespace
