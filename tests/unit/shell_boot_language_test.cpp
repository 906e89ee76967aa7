// The boot language: vendor candidates, the registry tool's output, the locale fallback,
// and the query loop against a stand-in "reg" on the search path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "main/boot_language.h"

namespace velto {
namespace {

weft::AppConfig config(std::optional<std::string> publisher, std::string identifier) {
  weft::AppConfig c;
  c.product_name = "Velto-mirel-desk";
  c.identifier = std::move(identifier);
  c.publisher = std::move(publisher);
  return c;
}

TEST(BootLanguage, VendorCandidatesAndKey) {
  using V = std::vector<std::string>;
  // Without a publisher the only candidate is the identifier's second label:
  // "io.velto.desktop.mirel-desk" gives "velto". An empty second label still counts ("io..x"),
  // while an identifier without a dot gives no candidate.
  EXPECT_EQ(boot_vendor_candidates(config({}, "io.velto.desktop.mirel-desk")), V{"velto"});
  EXPECT_EQ(boot_vendor_candidates(config("Acme", "io.velto.desktop")), (V{"Acme", "velto"}));
  EXPECT_EQ(boot_vendor_candidates(config({}, "io..x")), V{""});
  EXPECT_EQ(boot_vendor_candidates(config({}, "io.velto")), V{"velto"});
  EXPECT_EQ(boot_vendor_candidates(config({}, "nodots")), V{});
  EXPECT_EQ(boot_registry_key("velto", "Velto-mirel-desk"), R"(HKCU\Software\velto\Velto-mirel-desk)");
}

TEST(BootLanguage, ParsesRegQueryOutput) {
  const std::string value_line =
      "\r\nHKEY_CURRENT_USER\\Software\\velto\\Velto-mirel-desk\r\n    Installer Language    REG_SZ    ";
  // The cases fit one rule: the last token between white space must be a whole decimal number,
  // with an optional "+", of at most 32 bits. So 4294967295 passes and 4294967296 doesn't, and
  // "x", an ideographic space and "2057" give 2057. That literal is split so the digits aren't
  // read into the hex escape.
  struct { std::string output; std::optional<std::uint32_t> id; } cases[] = {
      {value_line + "1065\r\n\r\n", 1065},
      {value_line + "+1065", 1065},
      {value_line + "-1065\r\n", {}},
      {value_line + "1065x\r\n", {}},
      {value_line + "99999999999\r\n", {}},
      {value_line + "4294967295", 4294967295u},
      {value_line + "4294967296", {}},
      {value_line + "0x429\r\n", {}},
      {value_line + "10.5", {}},
      {value_line + "+", {}},
      {value_line + "-", {}},
      {"", {}},
      {" \r\n\t\v\f", {}},
      {"1033\xc2\xa0", 1033},          // no-break space is white space
      {"x \xe3\x80\x80" "2057", 2057},  // ideographic space
      {"1065\xff", {}},                 // ill-formed byte becomes U+FFFD, part of the token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_reg_query_output(c.output), c.id);
  }
}

TEST(BootLanguage, PrimaryLanguageMapping) {
  // The low ten bits of a Windows language id name the primary language, the rest the region. 1065
  // is 1024 + 41 and 2057 is 2048 + 9, so they map like 41 (fa) and 9 (en); 1031 leaves 7, which
  // isn't listed.
  struct { std::uint32_t id; const char* lang; } cases[] = {
      {1065, "fa"}, {1033, "en"}, {2057, "en"}, {1025, "ar"}, {3073, "ar"}, {1031, ""}, {0, ""}, {41, "fa"},
  };
  for (const auto& c : cases) EXPECT_EQ(boot_language_for(c.id), c.lang) << c.id;
}

TEST(BootLanguage, LocaleFallback) {
  // The language part must match as a whole: "fas_IR" gives nothing although it begins with "fa".
  struct { const char* locale; const char* lang; } cases[] = {
      {"fa_IR.UTF-8", "fa"}, {"en_US.UTF-8", "en"}, {"ar_EG", "ar"}, {"en", "en"}, {"de_DE.UTF-8", ""},
      {"C", ""}, {"C.UTF-8", ""}, {"POSIX", ""}, {"", ""}, {"fa@latin", "fa"}, {"fas_IR", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(boot_language_of_locale(c.locale), c.lang) << c.locale;
}

// A stand-in registry tool: answers per key from files in its folder, logs each query.
class RegStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velto-reg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The script logs its first four arguments and their count, then prints the file named after
    // the key with each backslash turned into "_". It writes an error and exits with 1 even after
    // a hit, so the answers in these tests count by their output alone.
    std::ofstream(dir_ / "reg") << "#!/bin/sh\n"
                                   "printf '%s|%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" \"$4\" \"$#\" >> \"" << (dir_ / "log").string() << "\"\n"
                                   "f=\"" << dir_.string() << "/$(printf '%s' \"$2\" | tr '\\\\' _)\"\n"
                                   "[ -f \"$f\" ] && cat \"$f\"\n"
                                   "echo 'ERROR: not found' >&2\nexit 1\n";
    std::filesystem::permissions(dir_ / "reg", std::filesystem::perms::owner_all);
    // Kept for TearDown, because the changed search path holds for the whole process and would
    // reach later tests.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // The file name must equal what the script makes of the key:
  // HKCU\Software\velto\Velto-mirel-desk becomes HKCU_Software_velto_Velto-mirel-desk. A second
  // call for the same vendor replaces the first answer.
  void answer(const std::string& vendor, const std::string& data) {
    std::ofstream(dir_ / ("HKCU_Software_" + vendor + "_Velto-mirel-desk"))
        << "\r\nHKEY_CURRENT_USER\\Software\\" << vendor << "\\Velto-mirel-desk\r\n"
        << "    Installer Language    REG_SZ    " << data << "\r\n\r\n";
  }
  // Gives empty text when the tool never ran, as there is no log file then.
  std::string log() {
    std::ifstream in(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(RegStandIn, QueriesTheIdentifierLabel) {
  answer("velto", "1065");
  EXPECT_EQ(query_boot_language(config({}, "io.velto.desktop.mirel-desk"), "reg", 0), "fa");
  EXPECT_EQ(log(), "query|HKCU\\Software\\velto\\Velto-mirel-desk|/v|Installer Language|4\n");
}

TEST_F(RegStandIn, PublisherFirstAndAnUnlistedLanguageEndsTheSearch) {
  answer("Acme", "1031");
  answer("velto", "1065");
  // 1031 is a valid number without a listed language. That settles the search: the log shows no
  // query for "velto", though its 1065 would have given "fa".
  EXPECT_EQ(query_boot_language(config("Acme", "io.velto.desktop"), "reg", 0), "");
  EXPECT_EQ(log(), "query|HKCU\\Software\\Acme\\Velto-mirel-desk|/v|Installer Language|4\n");
}

TEST_F(RegStandIn, MissingOrUnparsableValueGoesOn) {
  answer("velto", "0x429");
  // Acme has no answer file and velto's value can't be parsed, so both candidates are used up.
  // With "+1025" in its place the second one gives "ar".
  EXPECT_EQ(query_boot_language(config("Acme", "io.velto.desktop"), "reg", 0), "");
  answer("velto", "+1025");
  EXPECT_EQ(query_boot_language(config("Acme", "io.velto.desktop"), "reg", 0), "ar");
}

TEST_F(RegStandIn, NoCandidateStartsNothing) {
  EXPECT_EQ(query_boot_language(config({}, "nodots"), "reg", 0), "");
  EXPECT_EQ(log(), "");
}

TEST(BootLanguage, MissingToolGivesEmptyText) {
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(query_boot_language(config({}, "io.velto.desktop"), "reg", 0), "");
  ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace velto
