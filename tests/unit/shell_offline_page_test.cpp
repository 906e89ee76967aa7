// The offline page's text (escaping, the retry literal as a script engine reads it) and the
// mapping of GLib and WebKit load errors onto the web error status.
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "main/offline_page.h"

namespace velto {
namespace {

// Counts overlapping matches, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa". The tests use exact counts to catch both missing and surplus text.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(OfflinePage, EscapesHtmlText) {
  // Input that already looks escaped is escaped again, so the reader sees exactly the given
  // characters. Apostrophes pass through unchanged, which suits element text but not a
  // single-quoted attribute.
  EXPECT_EQ(escape_html_text(R"(<b a="1">&amp;'x'</b>)"), "&lt;b a=&quot;1&quot;&gt;&amp;amp;'x'&lt;/b&gt;");
  EXPECT_EQ(escape_html_text("میزِ میرل"), "میزِ میرل");
}

TEST(OfflinePage, FillsTitleErrorLineAndRetry) {
  const std::string page = render_offline_page({"Mirel <Desk> & \"Co\" 'x'", "https://app.velto.io/app/mirel-desk?standalone=1&sv=1.0.0.4"}, 13);
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find(R"(<html lang="fa" dir="rtl">)"), std::string::npos);
  // The name is expected twice, and the browser test reads it from both the title and the heading.
  // The next check makes sure that no raw copy is left.
  EXPECT_EQ(count(page, "Mirel &lt;Desk&gt; &amp; &quot;Co&quot; 'x'"), 2u);
  EXPECT_EQ(count(page, "<Desk>"), 0u);
  EXPECT_NE(page.find("<small>کدِ خطا · error 13</small>"), std::string::npos);
  // The ampersand stays bare here, because HTML entities are not decoded inside a script element;
  // an escaped one would change the address.
  EXPECT_NE(page.find(R"(var U = "https://app.velto.io/app/mirel-desk?standalone=1&sv=1.0.0.4";)"), std::string::npos);
  EXPECT_EQ(count(page, "{{"), 0u);
  EXPECT_EQ(offline_error_line(-7), "کدِ خطا · error -7");
  EXPECT_EQ(offline_error_line(0), "کدِ خطا · error 0");
}

TEST(OfflinePage, MarkersInsideInsertedTextStayText) {
  // Each value is the other's marker. Replacing the markers one after the other over the whole
  // text would expand a marker that had just been inserted, whichever went first.
  const std::string page = render_offline_page({"{{RETRY}}", "{{TITLE}}"}, 1);
  EXPECT_EQ(count(page, "<title>{{RETRY}}</title>"), 1u);
  EXPECT_EQ(count(page, R"(var U = "{{TITLE}}";)"), 1u);
}

// The page's own script, run by node with a stand-in document: `location.replace` must get
// exactly the start address, however hostile, and the literal must not end the script.
TEST(OfflinePage, RetryLiteralKeepsTheStartAddressExactly) {
  // The addresses try what could break a quoted script literal or its element: quotes,
  // backslashes, line breaks including U+2028 and U+2029, control characters, a closing script tag
  // and a comment opener. The last has an entity that must not be decoded.
  const std::string retries[] = {
      R"(https://app.velto.io/app/mirel-desk?standalone=1&sv=1.0.0.4)",
      R"(https://app.velto.io/a"b'c\d</script><script>alert(1)</script>)",
      "https://app.velto.io/x\n\r\t\u2028\u2029<!--<script>\\\\\"\x01\x7f",
      "https://app.velto.io/\xd9\x88\xd9\x84\xd8\xaa\xd9\x88#&amp;",
  };
  auto dir = std::filesystem::temp_directory_path() / ("velto-offline-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const std::string& retry : retries) {
    SCOPED_TRACE(retry);
    const std::string page = render_offline_page({"t", retry}, 7);
    // A raw tag from the address would raise these counts. They are asserted because the cut below
    // relies on the first pair of tags being the page's own.
    ASSERT_EQ(count(page, "</script>"), 1u);
    ASSERT_EQ(count(page, "<script>"), 1u);
    // The 8 is the length of the opening tag, so the cut starts just after it.
    auto begin = page.find("<script>") + 8, end = page.find("</script>");
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before node reads them.
    std::ofstream(dir / "page.js") << page.substr(begin, end - begin);
    std::ofstream(dir / "want.txt", std::ios::binary) << retry;
    // The exit code tells which rule broke: 3 for a navigation on load or anything but one timer
    // of 10000 ms, 4 for a wrong address on click, 5 for a wrong one from the timer, 6 for a
    // repeating timer.
    std::ofstream(dir / "run.js")
        << "const fs = require('fs');\n"
           "let got = null, click = null, timers = [];\n"
           "globalThis.location = { replace: (u) => { got = u; } };\n"
           "globalThis.document = { getElementById: (id) => id === 'r' ? { set onclick(f) { click = f; } } : null };\n"
           "globalThis.setTimeout = (f, ms) => { timers.push([f, ms]); };\n"
           "globalThis.setInterval = () => process.exit(6);  // a later try would replace one still loading\n"
           "eval(fs.readFileSync(process.argv[2], 'utf8'));\n"
           "const want = fs.readFileSync(process.argv[3], 'utf8');\n"
           "if (timers.length !== 1 || got !== null) process.exit(3);\n"
           "const timer = timers[0]; if (timer[1] !== 10000) process.exit(3);\n"
           "click(); if (got !== want) { console.error(JSON.stringify(got)); process.exit(4); }\n"
           "got = null; timer[0](); if (got !== want) process.exit(5);\n";
    const std::string cmd = "node " + (dir / "run.js").string() + " " + (dir / "page.js").string() + " " +
                            (dir / "want.txt").string();
    // On POSIX systems this is a wait status, not the bare exit code: an exit with 4 shows up as
    // 1024.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::filesystem::remove_all(dir);
}

TEST(OfflinePage, MapsLoadErrorsOntoTheWebErrorStatus) {
  struct Case {
    const char* name;
    GQuark domain;
    int code;
    // Certificate flags, which only the bad certificate rows set. The wrong host name row sets
    // two, and the identity flag decides: 1, not the 5 of an unknown issuer.
    unsigned tls;
    std::int32_t status;
  };
  // Codes are only meaningful within their domain: the last row has code 13 in an unknown domain
  // and still gives 0. Policy and plug-in errors share 14 with cancellations, since the load was
  // diverted or turned down rather than lost.
  const Case cases[] = {
      {"name not resolved", G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, 0, 13},
      {"resolver down", G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, 0, 13},
      {"refused", G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, 0, 12},
      {"reset", G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, 0, 10},
      {"timed out", G_IO_ERROR, G_IO_ERROR_TIMED_OUT, 0, 7},
      {"host unreachable", G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, 0, 6},
      {"network unreachable", G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, 0, 11},
      {"io cancelled", G_IO_ERROR, G_IO_ERROR_CANCELLED, 0, 14},
      {"io other", G_IO_ERROR, G_IO_ERROR_NOT_FOUND, 0, 0},
      {"wrong host name", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE,
       G_TLS_CERTIFICATE_BAD_IDENTITY | G_TLS_CERTIFICATE_UNKNOWN_CA, 1},
      {"expired", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, G_TLS_CERTIFICATE_EXPIRED, 2},
      {"revoked", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, G_TLS_CERTIFICATE_REVOKED, 4},
      {"unknown CA", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, G_TLS_CERTIFICATE_UNKNOWN_CA, 5},
      {"bad cert, no flags", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, 0, 5},
      {"client cert required", G_TLS_ERROR, G_TLS_ERROR_CERTIFICATE_REQUIRED, 0, 3},
      {"tls eof", G_TLS_ERROR, G_TLS_ERROR_EOF, 0, 9},
      {"webkit cancelled", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, 0, 14},
      {"policy change", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, 0, 14},
      {"plug-in takes over", WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD, 0, 14},
      {"restricted port", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT, 0, 14},
      {"mailto: and unknown schemes", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, 0, 14},
      {"type not shown", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, 0, 14},
      {"policy failed", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FAILED, 0, 14},
      {"transport", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, 0, 12},
      {"webkit failed", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, 0, 0},
      {"too many redirects", SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, 0, 15},
      {"bad response", SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING, 0, 8},
      {"foreign domain", g_quark_from_static_string("velto-test-error"), 13, 0, 0},
  };
  for (const Case& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, c.name);
    // EXPECT lets the loop go on after a mismatch, so the error is freed and the remaining rows
    // still run.
    EXPECT_EQ(web_error_status(error, c.tls), c.status) << c.name;
    g_error_free(error);
  }
  // No error at all gives the same 0 as an error that has no mapping.
  EXPECT_EQ(web_error_status(nullptr, 0), 0);
}

}  // namespace
}  // namespace velto
