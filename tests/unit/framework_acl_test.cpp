// The access check: which grants pass, and the order of the decisions on a page call.
#include <gtest/gtest.h>

#include "weft/acl.h"

namespace {

using weft::CallDecision;
using weft::CallOrigin;
using weft::CallSource;
using weft::CallVerdict;
using weft::CommandAccessList;
using weft::CommandGrant;

// Dereferences the result unchecked, so the tests must pass patterns that compile.
weft::Glob glob(const char* s) { return *weft::compile_glob(s); }

// Leaves the origin's pattern and the webview labels unset, so such a grant can fit by window
// label alone.
CommandGrant local_grant(std::vector<weft::Glob> windows) {
  CommandGrant g;
  g.origin.kind = CallOrigin::Kind::Local;
  g.window_labels = std::move(windows);
  return g;
}

// Compiles the pattern with the same unchecked dereference as glob, so it too must be well formed.
CommandGrant remote_grant(const char* pattern, std::vector<weft::Glob> windows) {
  CommandGrant g;
  g.origin.kind = CallOrigin::Kind::Remote;
  g.origin.pattern = *weft::compile_url_pattern(pattern);
  g.window_labels = std::move(windows);
  return g;
}

// Two remote origins (one host, every subdomain) and the local pages, for main and private-*.
CommandAccessList sample_acl() {
  CommandAccessList acl;
  // With this set, application commands need a grant as component commands do; a later test clears
  // it to see the difference.
  acl.has_app_manifest = true;
  auto windows = [] { return std::vector<weft::Glob>{glob("main"), glob("private-*")}; };
  // Each command gets the same three grants in the same order: index 0 for local pages, 1 for the
  // exact host, 2 for the subdomains. The expected indexes in the tests below depend on this
  // order.
  for (const char* key : {"do_thing", "@event/subscribe", "@tray/create_tray", "@window/get_title"})
    acl.granted[key] = {local_grant(windows()), remote_grant("https://app.example.org", windows()),
                        remote_grant("https://*.example.org", windows())};
  return acl;
}

// Gives the window and the webview the same label, so a test that needs them to differ must change
// one afterwards.
CallSource remote(const char* url, const char* label = "main") {
  CallSource s;
  s.address = *weft::parse_url(url);
  s.window_label = label;
  s.webview_label = label;
  return s;
}

// A local source is marked by its flag and keeps the default address.
CallSource local(const char* label = "main") {
  CallSource s;
  s.local = true;
  s.window_label = label;
  s.webview_label = label;
  return s;
}

// Runs one command against many callers; a grant must fit both the page's origin and a label to be
// kept.
TEST(PassingGrants, KeepsFittingGrantsInTableOrder) {
  auto acl = sample_acl();
  struct Case {
    const char* what;
    CallSource source;
    std::vector<int> kept;  // indexes into the command's grant list
  };
  // The exact host fits its own pattern and the wildcard, hence {1, 2}. The wildcard spans several
  // levels, so "a.b.example.org" keeps {2}, but it needs at least one, so the bare domain keeps
  // none. In labels, "private-*" accepts an empty rest, while "main" must match whole and in the
  // same case.
  const Case cases[] = {
      {"panel host: its own grant and the subdomain one", remote("https://app.example.org/x?y#z"), {1, 2}},
      {"explicit default port is dropped by the parser", remote("https://app.example.org:443/"), {1, 2}},
      {"other subdomain, two levels down", remote("https://a.b.example.org/"), {2}},
      {"bare domain", remote("https://example.org/"), {}},
      {"plain http", remote("http://app.example.org/"), {}},
      {"other port", remote("https://app.example.org:8443/"), {}},
      {"local page", local(), {0}},
      {"label prefix only", remote("https://app.example.org/", "main2"), {}},
      {"label case differs", remote("https://app.example.org/", "Main"), {}},
      {"wildcard label, prefix alone", remote("https://app.example.org/", "private-"), {1, 2}},
      {"unlisted label", local("velto-game"), {}},
  };
  const auto& grants = acl.granted.at("do_thing");
  for (const auto& c : cases) {
    auto kept = weft::passing_grants(acl, "do_thing", c.source);
    std::vector<int> idx;
    // The results point into the list held by acl, so subtracting its start gives the index. This
    // holds as long as acl lives and its list is not changed.
    for (auto* g : kept) idx.push_back(static_cast<int>(g - grants.data()));
    EXPECT_EQ(idx, c.kept) << c.what;
  }
}

// The window label "other" does not fit "main", so the first call passes through the webview label
// "side-1" alone. Once neither label fits, the grant drops out.
TEST(PassingGrants, WebviewLabelsAreTriedBesideWindowLabels) {
  CommandAccessList acl;
  CommandGrant g = local_grant({glob("main")});
  g.webview_labels = {glob("side-*")};
  acl.granted["cmd"] = {g};
  auto s = local("other");
  s.webview_label = "side-1";
  EXPECT_EQ(weft::passing_grants(acl, "cmd", s).size(), 1u);
  s.webview_label = "other";
  EXPECT_TRUE(weft::passing_grants(acl, "cmd", s).empty());
}

TEST(PassingGrants, DeniedCommandHasNone) {
  auto acl = sample_acl();
  // The entry's presence is what denies the command: its value is empty, and the fitting local
  // grant is still in the table.
  acl.denied["do_thing"] = {};
  EXPECT_TRUE(weft::passing_grants(acl, "do_thing", local()).empty());
  EXPECT_TRUE(weft::passing_grants(acl, "unknown", local()).empty());
}

// The call key is checked first, then the access list, and a granted call is then sorted into
// application or component.
TEST(AdmitPageCall, DecisionOrder) {
  auto acl = sample_acl();
  const std::string key = "k3y";
  struct Case {
    const char* what;
    std::optional<std::string> call_key;
    const char* command;
    CallSource source;
    CallVerdict verdict;
    const char* refusal;
    const char* component;
    const char* name;
  };
  // A bad key drops the call without a refusal text, even for an unknown command. A granted
  // component command is admitted without asking whether that component exists, as the tray case
  // shows. Refusals repeat the name as it was sent: "Do_Thing " keeps its capitals and its
  // trailing space, which leaves two spaces in the message.
  const Case cases[] = {
      {"missing key drops even a granted call", std::nullopt, "do_thing", local(), CallVerdict::Drop, "", "", ""},
      {"wrong key drops", std::string("k3x"), "do_thing", local(), CallVerdict::Drop, "", "", ""},
      {"key prefix drops", std::string("k3"), "do_thing", local(), CallVerdict::Drop, "", "", ""},
      {"wrong key drops before the ACL", std::string("nope"), "made_up", local(), CallVerdict::Drop, "", "", ""},
      {"granted application command", key, "do_thing", remote("https://app.example.org/"), CallVerdict::Application, "", "", "do_thing"},
      {"granted component command", key, "@event/subscribe", local(), CallVerdict::Component, "", "event", "subscribe"},
      {"granted command of a missing component", key, "@tray/create_tray", local(), CallVerdict::Component, "", "tray", "create_tray"},
      {"ungranted name is refused as sent", key, "Do_Thing ", local(), CallVerdict::Refuse, "Command Do_Thing  not allowed by ACL", "", ""},
      {"component command not granted", key, "@window/close", local(), CallVerdict::Refuse, "Command @window/close not allowed by ACL", "", ""},
      {"granted command from a foreign page", key, "do_thing", remote("https://evil.test/"), CallVerdict::Refuse, "Command do_thing not allowed by ACL", "", ""},
      {"granted command from an unlisted window", key, "@window/get_title", local("velto-game"), CallVerdict::Refuse, "Command @window/get_title not allowed by ACL", "", ""},
  };
  for (const auto& c : cases) {
    CallDecision d = weft::admit_page_call(acl, key, c.call_key, c.command, c.source);
    EXPECT_EQ(d.verdict, c.verdict) << c.what;
    EXPECT_EQ(d.refusal, c.refusal) << c.what;
    EXPECT_EQ(d.component, c.component) << c.what;
    EXPECT_EQ(d.command, c.name) << c.what;
    // A dropped call must not carry grants that later code could act on.
    if (c.verdict == CallVerdict::Drop) {
      EXPECT_TRUE(d.grants.empty()) << c.what;
    }
  }
}

TEST(AdmitPageCall, OnlyAppCommandsFromLocalPagesPassUngatedWithoutAnAppManifest) {
  auto acl = sample_acl();
  // Without an application manifest, an application command from a local page passes even when no
  // grant names it and its window is unlisted. Remote pages and component commands still need a
  // grant.
  acl.has_app_manifest = false;
  auto app_local = weft::admit_page_call(acl, "k", std::string("k"), "made_up", local("velto-game"));
  EXPECT_EQ(app_local.verdict, CallVerdict::Application);
  auto app_remote = weft::admit_page_call(acl, "k", std::string("k"), "made_up", remote("https://app.example.org/"));
  EXPECT_EQ(app_remote.verdict, CallVerdict::Refuse);
  auto component_local = weft::admit_page_call(acl, "k", std::string("k"), "@window/close", local());
  EXPECT_EQ(component_local.verdict, CallVerdict::Refuse);
}

TEST(AclTexts, Exact) {
  EXPECT_EQ(weft::acl_refusal_text("a b"), "Command a b not allowed by ACL");
  EXPECT_EQ(weft::command_not_found_text("kemo_devtools"), "Command kemo_devtools not found");
  EXPECT_EQ(weft::plugin_not_found_text("tray"), "plugin tray not found");
  // A component key needs both the leading "@" and a slash: "@menu/pop_up" splits into "menu" and
  // "pop_up", while "tts_stop" lacks both and "@menu" lacks the slash.
  auto split = weft::split_component_key("@menu/pop_up");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "menu");
  EXPECT_EQ(split->second, "pop_up");
  EXPECT_FALSE(weft::split_component_key("tts_stop"));
  EXPECT_FALSE(weft::split_component_key("@menu"));
}

}  // namespace
