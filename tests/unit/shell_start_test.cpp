// Decisions of the process entry: tool flags, start address, title, environment defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "main/entry.h"
#include "main/start_rules.h"
#include "signin/own_page.h"

namespace {

using velto::SigninTool;
using V = std::vector<std::string>;

// Feeds argument lists, locale names and environment variables to the start rules and compares the
// decisions that come out. The tables for flags, addresses and titles pass their input as
// arguments. The two tests on locale variables and environment defaults change the environment of
// the test process itself, so the order of their setenv and unsetenv calls is part of what they
// check.
TEST(ToolFlags, Table) {
  struct Case { V args; std::optional<SigninTool> tool; };
  // A flag counts when a whole argument equals it in the same letter case, at whatever position,
  // the program name included. With both flags present the state query wins, even when it comes
  // second.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"prog"}, std::nullopt},
      {{"prog", "--velto-signout"}, SigninTool::Signout},
      {{"prog", "--velto-signin-state"}, SigninTool::State},
      {{"prog", "--velto-signout", "--velto-signin-state"}, SigninTool::State},
      {{"--velto-signout"}, SigninTool::Signout},  // as the program name
      {{"prog", "https://app.velto.io/x", "--velto-signin-state"}, SigninTool::State},
      {{"prog", "--velto-signout=1"}, std::nullopt},
      {{"prog", "--VELTO-SIGNOUT"}, std::nullopt},
      {{"prog", " --velto-signout"}, std::nullopt},
      {{"prog", "--velto-signoutx"}, std::nullopt},
      {{"prog", "--velto-signin"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(velto::find_tool_flag(c.args), c.tool) << ::testing::PrintToString(c.args);
}

TEST(StartAddress, Table) {
  const std::string panel(velto::PANEL_URL);
  struct Case { V args; std::string expected; };
  // The first argument after the program name decides alone: if it is not an https address on
  // exactly the panel's host, the panel address is used and later arguments are not tried. Scheme
  // and host are compared without regard to letter case, but an accepted address is handed on
  // unchanged, with its port, user part, query and fragment.
  const Case cases[] = {
      {{}, panel},
      {{"prog"}, panel},
      {{"prog", "https://app.velto.io:8443/app/other?q=1#f"}, "https://app.velto.io:8443/app/other?q=1#f"},
      {{"prog", "HTTPS://APP.VELTO.IO/App/Mirel"}, "HTTPS://APP.VELTO.IO/App/Mirel"},
      {{"prog", "https://user:pw@app.velto.io/"}, "https://user:pw@app.velto.io/"},
      {{"prog", "http://app.velto.io/app/mirel-desk"}, panel},
      {{"prog", "https://x.app.velto.io/app/mirel-desk"}, panel},
      {{"prog", "https://velto.io/app/mirel-desk"}, panel},
      {{"prog", "https://example.com/"}, panel},
      {{"prog", "/app/mirel-desk"}, panel},
      {{"prog", ""}, panel},
      {{"prog", "--velto-signout=1"}, panel},
      {{"prog", "https://app.velto.io/\xff"}, panel},
      {{"prog", "https://app.velto.io/a\"b\\c"}, "https://app.velto.io/a\"b\\c"},
      {{"prog", "https://example.com/", "https://app.velto.io/x"}, panel},
      {{"prog", "https://app.velto.io/x", "https://example.com/"}, "https://app.velto.io/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(velto::choose_start_address(c.args, panel), c.expected) << ::testing::PrintToString(c.args);
}

TEST(PanelUrl, FromSettings) {
  EXPECT_EQ(velto::PANEL_URL, std::string("https://") + velto::settings::panel_host +
                                  "/app/mirel-desk?standalone=1&sv=1.0.0.4");
}

TEST(WindowTitle, ByLocale) {
  struct Case { const char* locale; const char* title; };
  // The language is the part before the underscore or at sign and must be exactly "fa". So
  // "far_XX" does not match although it begins the same, and "FA_IR" fails on letter case.
  const Case cases[] = {
      {"fa_IR.UTF-8", "میزِ میرل"}, {"fa", "میزِ میرل"},         {"fa@latin", "میزِ میرل"},
      {"en_US.UTF-8", "Mirel Desk"}, {"C", "Mirel Desk"},         {"prs_AF", "Mirel Desk"},
      {"far_XX", "Mirel Desk"},      {"FA_IR", "Mirel Desk"},     {"", "Mirel Desk"},
  };
  for (const auto& c : cases) EXPECT_EQ(velto::title_for_locale(c.locale), c.title) << c.locale;
}

TEST(WindowTitle, LocaleVariablesInSetlocaleOrder) {
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "fa_IR.UTF-8", 1);
  ::setenv("LANG", "en_US.UTF-8", 1);
  // An empty LC_ALL counts as not set, so LC_MESSAGES decides and LANG is not reached.
  EXPECT_EQ(velto::window_title(), "میزِ میرل");
  ::setenv("LC_ALL", "en_GB.UTF-8", 1);
  // A non-empty LC_ALL now overrides LC_MESSAGES, which is still Persian.
  EXPECT_EQ(velto::window_title(), "Mirel Desk");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  EXPECT_EQ(velto::window_title(), "Mirel Desk");
  ::setenv("LANG", "fa_IR", 1);
  EXPECT_EQ(velto::window_title(), "میزِ میرل");
  ::unsetenv("LANG");
  // With none of the three variables set, the locale is "C".
  EXPECT_EQ(velto::messages_locale(), "C");
}

TEST(EnvironmentDefaults, OnlyWhereAbsent) {
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "", 1);
  // One variable is absent and the other present but empty. Only the absent one gets a default,
  // because presence counts and not content.
  velto::apply_environment_defaults();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "");
}

}  // namespace
