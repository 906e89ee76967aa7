// Window-label wildcards and the URL patterns of the access check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "url_webview.h"
#include "velto/settings.h"
#include "weft/pattern.h"

// GTK and the webview keep caches for the life of the process; they are not leaks of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace std::literals;

// The text has to fit from its first character to its last, with case respected: "main" refuses
// both "main1" and "mai". "*" takes an empty run, so "velto-zorvat-*" accepts "velto-zorvat-" but
// not "velto-zorvat", which lacks the dash. Slashes and a leading dot get no special treatment, as
// the rows with "a/b.txt" and ".hidden/x" pin down.
TEST(Glob, MatchesLikeFnmatchOverTheWholeLabel) {
  const struct {
    std::string_view pattern;
    std::string_view text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main1", false},
      {"main", "mai", false},
      {"main", "", false},
      {"velto-zorvat-*", "velto-zorvat-", true},
      {"velto-zorvat-*", "velto-zorvat-1", true},
      {"velto-zorvat-*", "velto-zorvat-a/b.c", true},
      {"velto-zorvat-*", "velto-zorvat", false},
      {"velto-zorvat-*", "Velto-zorvat-1", false},
      {"private-*", "private-7", true},
      {"private-*", "private", false},
      {"private-*", "velto-game", false},
      {"*", "", true},
      {"*", ".hidden/x", true},
      {"*.txt", "a/b.txt", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"a?c", "a/c", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[^a-c]", "d", true},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[[:digit:]]-*", "5-x", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"[", "[", true},  // an unclosed bracket is an ordinary character
      {"[a", "[a", true},
  };
  for (const auto& c : cases) {
    auto glob = weft::compile_glob(c.pattern);
    // A fatal assertion, because the next lines dereference the result; one pattern that fails to
    // compile ends the whole table.
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->source, c.pattern);
    EXPECT_EQ(weft::glob_matches(*glob, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(Glob, NulCharacters) {
  // The sv suffix carries the literal's full length, five characters here. Passed as a plain C
  // string, it would stop at the NUL and compile as "ma".
  EXPECT_FALSE(weft::compile_glob("ma\0in"sv));
  auto glob = weft::compile_glob("main*");
  ASSERT_TRUE(glob);
  // A NUL would end the label for fnmatch; such a label matches nothing.
  EXPECT_FALSE(weft::glob_matches(*glob, "main\0x"sv));
  // Even the widest pattern refuses a NUL. "*" accepts the empty text in the table above, while
  // this text has length one, so the two cases must stay distinct.
  auto any = weft::compile_glob("*");
  ASSERT_TRUE(any);
  EXPECT_FALSE(weft::glob_matches(*any, "\0"sv));
}

// Returns a value, so it can't use ASSERT_TRUE, which needs a void function. A source that fails
// to compile is recorded as a failure and the test goes on with a default pattern. The message,
// and with it error(), is evaluated only when the check fails.
weft::UrlPattern compile(const std::string& source) {
  auto pattern = weft::compile_url_pattern(source);
  EXPECT_TRUE(pattern) << source << ": " << pattern.error();
  return pattern ? *pattern : weft::UrlPattern{};
}

// An address that doesn't parse fails the test and also counts as no match; the && keeps the empty
// result from being dereferenced.
bool matches(const weft::UrlPattern& pattern, const std::string& address) {
  auto url = weft::parse_url(address);
  EXPECT_TRUE(url) << address;
  return url && weft::url_pattern_matches(pattern, *url);
}

// The expectations below rely on how these three settings relate: the panel host and the second
// host must be two different subdomains of the platform domain. If a setting breaks that, rows
// fail although the matching code hasn't changed.
const std::string kDomain = velto::settings::platform_domain;
const std::string kPanel = velto::settings::panel_host;
const std::string kSecond = velto::settings::second_host;

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Owns its strings because many rows are concatenated from temporaries; a string_view, as used in
// the tables of literals, would dangle here.
struct MatchCase {
  std::string source;
  std::string address;
  bool match;
};

// Two tests read this table, one against weft and one against the webview's URLPattern, so the
// expected value in a new row has to hold for both.
std::vector<MatchCase> match_cases() {
  // The dot after "*" is literal. That is why the bare domain and "evil" joined directly to the
  // domain are refused, while an empty label before the dot is accepted.
  const std::string every = "https://*." + kDomain;
  const std::string panel = "https://" + kPanel;
  // A query, fragment, user name or password left out of a source accepts anything, but a port
  // left out means the default one: the panel source takes ":443/x" and refuses ":8443/".
  // Backslashes are doubled for C++, so "a\\*b" reaches the compiler as a\*b, with a literal star.
  return {
      // Every subdomain of the platform, at any depth, only over https on the default port.
      {every, "https://a." + kDomain + "/", true},
      {every, "https://a.b." + kDomain + "/deep/path?q=1#f", true},
      {every, "https://" + kPanel + "/", true},
      {every, "https://" + upper("x." + kDomain) + "/", true},
      {every, "https://a." + kDomain + ":443/", true},
      {every, "https://user:pw@a." + kDomain + "/", true},
      {every, "https://." + kDomain + "/", true},  // "*" also matches the empty run
      {every, "https://" + kDomain + "/", false},
      {every, "https://a." + kDomain + "./", false},  // a trailing dot is another host
      {every, "https://evil" + kDomain + "/", false},
      {every, "https://a." + kDomain + ".evil.example/", false},
      {every, "http://a." + kDomain + "/", false},
      {every, "wss://a." + kDomain + "/", false},
      {every, "https://a." + kDomain + ":8443/", false},
      {every, "https://a." + kDomain + ":80/", false},
      // One host at any path, query and fragment.
      {panel, "https://" + kPanel, true},
      {panel, "https://" + kPanel + "/app/mirel-desk?standalone=1&sv=1.0.0.4", true},
      {panel, "https://" + kPanel + "/x#frag", true},
      {panel, "https://" + kPanel + ":443/x", true},
      {panel, upper("https://" + kPanel + "/a"), true},
      {panel, "https://" + kPanel + ":8443/", false},
      {panel, "https://x." + kPanel + "/", false},
      {panel, "http://" + kPanel + "/", false},
      {panel, "https://" + kPanel + "./", false},
      // A port in the source must be the address's port; the default port is no port.
      {"https://example.com:8443", "https://example.com:8443/x", true},
      {"https://example.com:8443", "https://example.com/x", false},
      {"https://example.com:443", "https://example.com/", true},
      {"https://example.com:443", "https://example.com:8443/", false},
      {"https://example.com:*", "https://example.com:1234/", true},
      {"https://example.com:*", "https://example.com/", true},
      // Paths: "/" and the empty path widen to any path.
      {"https://example.com/", "https://example.com/any/thing", true},
      {"https://example.com/app/*", "https://example.com/app/", true},
      {"https://example.com/app/*", "https://example.com/app/x/y?q", true},
      {"https://example.com/app/*", "https://example.com/app", false},
      {"https://example.com/app/*", "https://example.com/other/", false},
      {"https://example.com/a\\*b", "https://example.com/a*b", true},
      {"https://example.com/a\\*b", "https://example.com/axb", false},
      {"https://example.com/a b", "https://example.com/a%20b", true},
      // Queries and fragments: empty widens, given must match.
      {"https://example.com/x?a=1", "https://example.com/x?a=1", true},
      {"https://example.com/x?a=1", "https://example.com/x?a=2", false},
      {"https://example.com/x?a=1", "https://example.com/x", false},
      {"https://example.com/x?", "https://example.com/x?anything", true},
      {"https://example.com/x#", "https://example.com/x#anything", true},
      {"https://example.com/x#top", "https://example.com/x?q#top", true},
      {"https://example.com/x#top", "https://example.com/x#bottom", false},
      // Hosts are compared in the parser's form.
      {"HTTPS://APP.Example.COM", "https://app.example.com/", true},
      {"https://ÄÖÜ.de", "https://xn--4ca0bs.de/", true},
      {"https://{app}.example.com", "https://app.example.com/", true},
      {"https://[\\:\\:1]", "https://[::1]/", true},
      {"https://[\\:\\:1]", "https://[::2]/", false},
      {"https://*", "https://anything.example/", true},
      // User name and password: anything unless given.
      {"https://example.com", "https://u:p@example.com/", true},
      {"https://u@example.com", "https://u:p@example.com/", true},
      {"https://u@example.com", "https://v@example.com/", false},
      {"https://u\\:p@example.com", "https://u:p@example.com/", true},  // ":p" alone would be a group name
      {"https://u\\:p@example.com", "https://u:q@example.com/", false},
      // The scheme matches exactly, unless it is a pattern itself.
      {"https://example.com", "ftp://example.com/", false},
      {"http*://example.com", "https://example.com/", true},
      {"http*://example.com", "http://example.com/", true},
      {"http*://EXAMPLE.com", "http://example.com/", true},
      {"http*://example.com:443", "https://example.com/", false},  // no default port without a scheme
      {"foo://example.com", "foo://example.com/x", true},
  };
}

TEST(UrlPattern, TableOfSources) {
  for (const auto& c : match_cases()) {
    const auto pattern = compile(c.source);
    EXPECT_EQ(pattern.source, c.source);
    EXPECT_EQ(matches(pattern, c.address), c.match) << c.source << " ~ " << c.address;
  }
}

TEST(UrlPattern, TheCapabilityOriginsInOrder) {
  // The position in this array is the digit that appears in the expected strings below, so
  // reordering or inserting an origin changes those strings too.
  const weft::UrlPattern origins[] = {compile("https://" + kPanel), compile("https://" + kSecond),
                                      compile("https://*." + kDomain)};
  // Collects the index of each origin that fits instead of stopping at the first. For the panel
  // address, index 0 fits by exact host, 1 doesn't and 2 fits by wildcard, which gives "02".
  auto fitting = [&](const std::string& address) {
    std::string which;
    for (size_t i = 0; i < std::size(origins); ++i)
      if (matches(origins[i], address)) which += std::to_string(i);
    return which;
  };
  EXPECT_EQ(fitting("https://" + kPanel + "/app/mirel-desk"), "02");
  EXPECT_EQ(fitting("https://" + kSecond + "/"), "12");
  EXPECT_EQ(fitting("https://other." + kDomain + "/"), "2");
  // The platform domain itself fits no origin, since the wildcard origin requires a dot before it.
  EXPECT_EQ(fitting("https://" + kDomain + "/"), "");
  EXPECT_EQ(fitting("https://example.com/"), "");
}

// A rejected source must come with an error that quotes it and names the cause. The reasons are
// fragments of the real messages, so rewording a message can break a row here.
TEST(UrlPattern, SourcesThatDoNotCompile) {
  const struct {
    std::string_view source;
    std::string_view reason;
  } cases[] = {
      {"https://:app.example.com", "named groups"},
      {"https://(a|b).example.com", "regular-expression groups"},
      {"https://*?.example.com", "modifiers"},
      {"https://example.com/app/*?a=1", "modifiers"},  // "?" after "*" is a modifier, not a query
      {"https://{app.example.com", "not closed"},
      {"https://example.com/a\\", "backslash"},
      {"example.com", "no scheme"},
      {"", "no scheme"},
      {"https://a b.example", "host"},
      {"https://example.com:8x", "port"},
      {"https://example.com:99999", "port"},
      {"https://[::1]", "group name"},  // colons in a pattern's IPv6 host are escaped
  };
  for (const auto& c : cases) {
    auto pattern = weft::compile_url_pattern(c.source);
    // Stops before error() is read from a result that holds a pattern.
    ASSERT_FALSE(pattern) << c.source;
    EXPECT_NE(pattern.error().find(c.source), std::string::npos) << pattern.error();
    EXPECT_NE(pattern.error().find(c.reason), std::string::npos) << pattern.error();
  }
  // An uncompiled pattern matches nothing.
  auto url = weft::parse_url("https://example.com/");
  ASSERT_TRUE(url);
  // The address is an ordinary one that parses, so the refusal comes from the pattern alone.
  // compile() hands back this same default value after a failure.
  EXPECT_FALSE(weft::url_pattern_matches(weft::UrlPattern{}, *url));
}

}  // namespace

namespace {

// The webview's URLPattern, widened the same way, decides every row of the table alike.
TEST(UrlPattern, AgreesWithTheWebview) {
  // Kept in one variable because the answers come back without their sources and are matched to
  // the rows by index.
  const auto cases = match_cases();
  // Starting from an explicit array makes an empty table dump as [] instead of null, on which the
  // script's map call would fail.
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& c : cases) rows.push_back({c.source, c.address});
  const auto result = url_test::evaluate_in_webview(
      "JSON.stringify(" + rows.dump() + R"(.map(([source, address]) => {
        try {
          const p = new URLPattern(source);
          const widened = new URLPattern({
            protocol: p.protocol, username: p.username, password: p.password, hostname: p.hostname,
            port: p.port, pathname: (p.pathname === '' || p.pathname === '/') ? '*' : p.pathname,
            search: p.search === '' ? '*' : p.search, hash: p.hash === '' ? '*' : p.hash});
          return widened.test(address);
        } catch (e) { return String(e); }
      })))");
  ASSERT_TRUE(result) << result.error();
  const auto answers = nlohmann::json::parse(*result);
  // Checked before the loop, since indexing a const JSON array past its end is undefined.
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // A string here is the text of an exception thrown for that row. Checking the type first
    // reports that text, where get<bool>() would throw a type error.
    ASSERT_TRUE(answers[i].is_boolean()) << cases[i].source << ": " << answers[i].dump();
    // Compares with the expected value, not with weft's answer; the two engines agree on a row
    // when this test and TableOfSources both pass it.
    EXPECT_EQ(answers[i].get<bool>(), cases[i].match) << cases[i].source << " ~ " << cases[i].address;
  }
}

}  // namespace
