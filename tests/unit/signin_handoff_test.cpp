/*
 * Checks, against literal strings, the text helpers that reduce an address to a path within the
 * site and pack that path with a ticket into the session link. One sample path with a query goes
 * through cleaning, encoding and joining, so the three expectations must stay in step. The tests
 * share no state and run in any order.
 */
#include <gtest/gtest.h>

#include "shared_signin/handoff.h"
#include "shared_signin/text.h"

namespace {

using shared_signin::clean_next_path;
using shared_signin::percent_encode_component;

TEST(CleanNextPath, Table) {
  struct Case { const char* address; const char* next; };
  const Case cases[] = {
      {"https://app.velto.io/app/mirel-desk?standalone=1&sv=1.0.0.4", "/app/mirel-desk?standalone=1&sv=1.0.0.4"},
      {"x://h", "/"},
      {"x://h?q=1", "/?q=1"},
      {"x://h#top", "/#top"},
      {"x:////h2/p", "/h2/p"},
      {"/a/b", "/a/b"},
      {"///a", "/a"},
      {"a/b", "/b"},
      {"", "/"},
      {"   \t ", "/"},
      {"  x://h/a \n", "/a"},
      {"\u3000x://h/a\u00a0", "/a"},
      {"x://h/a?n=y://k/z", "/a?n=y://k/z"},
      {"a?n=y://k/z", "/z"},
      {"//", "/"},
      // A URL parser reads "\\" as "/" and drops tab, LF and CR: none of these may name a host.
      {"/\\evil.example/x", "/evil.example/x"},
      {"x://h/\\/\\k/p", "/k/p"},
      {"/\t/evil.example/x", "/evil.example/x"},
      {"x://h/\r\n/k", "/k"},
      {"/a\tb\r\nc?q=\t1", "/abc?q=1"},
      {"x://h?\\k", "/?\\k"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_next_path(c.address), c.next) << "address: " << c.address;
}

TEST(PercentEncode, Table) {
  EXPECT_EQ(percent_encode_component("/app/mirel-desk?standalone=1&sv=1.0.0.4"),
            "%2Fapp%2Fmirel-desk%3Fstandalone%3D1%26sv%3D1.0.0.4");
  EXPECT_EQ(percent_encode_component(" "), "%20");
  EXPECT_EQ(percent_encode_component("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode_component("+"), "%2B");
  EXPECT_EQ(percent_encode_component("~._-AZaz09"), "~._-AZaz09");
  // The length is passed because a view built from the bare literal would stop at the NUL and be
  // empty.
  EXPECT_EQ(percent_encode_component(std::string_view("\0\xff", 2)), "%00%FF");
}

TEST(SsoSessionUrl, JoinsOriginTicketAndPath) {
  // The ticket is encoded as well: a raw "+" in a query may be read back as a space.
  EXPECT_EQ(shared_signin::sso_session_url("t k+", "/app/mirel-desk?standalone=1&sv=1.0.0.4"),
            "https://app.velto.io/api/sso/session?ticket=t%20k%2B&next="
            "%2Fapp%2Fmirel-desk%3Fstandalone%3D1%26sv%3D1.0.0.4");
}

TEST(TrimUnicodeSpace, KeepsIllFormedBytesAndInnerSpace) {
  EXPECT_EQ(shared_signin::trim_unicode_space(" a b "), "a b");
  EXPECT_EQ(shared_signin::trim_unicode_space("\xE2\x80\x83x\xE2\x80\xA8"), "x");  // em space, line separator
  // The byte FF never occurs in valid UTF-8, so it counts as content and stops the trimming at
  // both ends.
  EXPECT_EQ(shared_signin::trim_unicode_space("\xFFx\xFF"), "\xFFx\xFF");
  EXPECT_EQ(shared_signin::trim_unicode_space("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero width space is not
}

}  // namespace
