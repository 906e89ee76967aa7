// The installer name cleaner, the base64 piece reader and the progress rule.
#include <gtest/gtest.h>

#include "main/update.h"
#include "../support/plain_base64.h"

namespace velto {
namespace {

// Each row sets exactly one of name and error. The loop dereferences error whenever name is empty,
// so a refused row has to carry one.
struct NameCase {
  std::string input;
  std::optional<std::string> name;  // nullopt: refused
  std::optional<UpdateError> error;
};

// The rows pin an order of steps: the folder part goes first, up to the last slash or backslash,
// then characters such as spaces, brackets and non-ASCII bytes, then dots at both ends. Length and
// device names are judged on what remains: "c o n .exe" becomes "con.exe", whose part before the
// first dot is a device, so it is refused.
TEST(UpdateRules, CleansInstallerNames) {
  // 124 letters plus ".exe" make 128, the longest name accepted. One more letter is refused, while
  // the 132 characters of "." + n128 + "..." pass because the outer dots are gone before the
  // length counts.
  const std::string n128 = std::string(124, 'a') + ".exe";
  const NameCase cases[] = {
      {R"(C:\Users\x\Downloads\Setup (2).EXE)", "Setup2.EXE", {}},
      {R"(..\..\tool.exe)", "tool.exe", {}},
      {"../../etc/tool.deb", "tool.deb", {}},
      {"dir/", {}, UpdateError::BadInstallerName},
      {"dir\\", {}, UpdateError::BadInstallerName},
      {"", {}, UpdateError::BadInstallerName},
      {"...", {}, UpdateError::BadInstallerName},
      {"\xd9\x88\xd9\x84\xd8\xaa\xd9\x88", {}, UpdateError::BadInstallerName},
      {".exe", "exe", {}},
      {"setup.exe.", "setup.exe", {}},
      {"..hidden.appimage..", "hidden.appimage", {}},
      {"\xd9\x88\xd9\x84.exe", "exe", {}},
      {"a b\t<c>|d;e$f.msi", "abcdef.msi", {}},
      {n128, n128, {}},
      {"a" + n128, {}, UpdateError::BadInstallerName},
      {"." + n128 + "...", n128, {}},
      // Windows device names, whatever the case, ending or trailing dots and spaces: opening
      // one reads the device (COM1 blocks on the serial port), so they are refused.
      {"CON.exe", {}, UpdateError::BadInstallerName},
      {"nul.EXE", {}, UpdateError::BadInstallerName},
      {"aux.msi", {}, UpdateError::BadInstallerName},
      {"Prn.tar.deb", {}, UpdateError::BadInstallerName},
      {"COM1.exe", {}, UpdateError::BadInstallerName},
      {"com0.appimage", {}, UpdateError::BadInstallerName},
      {"LPT9.msi", {}, UpdateError::BadInstallerName},
      {"con. .exe", {}, UpdateError::BadInstallerName},
      {"C:\\x\\c o n .exe", {}, UpdateError::BadInstallerName},
      {"..NUL...", {}, UpdateError::BadInstallerName},
      {"aux", {}, UpdateError::BadInstallerName},
      {"CONSOLE.exe", "CONSOLE.exe", {}},
      {"COM10.exe", "COM10.exe", {}},
      {"xcon.exe", "xcon.exe", {}},
      {"COM1-setup.exe", "COM1-setup.exe", {}},
      {"setup.con.exe", "setup.con.exe", {}},
      {"lpt.msi", "lpt.msi", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = sanitize_installer_name(c.input);
    if (c.name) {
      // ASSERT leaves the test here on a refusal, so the next line never dereferences an error.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.name);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

// Endings match in any letter case and come back in lower case with their dot. A bare "exe", which
// is what the cleaner makes of ".exe", has no ending and is refused.
TEST(UpdateRules, InstallerKindByEnding) {
  EXPECT_EQ(installer_kind("Setup2.EXE").value(), ".exe");
  EXPECT_EQ(installer_kind("x.MsI").value(), ".msi");
  EXPECT_EQ(installer_kind("Velto-1.2.AppImage").value(), ".appimage");
  EXPECT_EQ(installer_kind("velto_1.2_amd64.deb").value(), ".deb");
  for (const char* refused : {"exe", "setup.exe.zip", "setup.rpm", "deb", "a.debx"})
    EXPECT_EQ(installer_kind(refused).error(), UpdateError::UnsupportedKind) << refused;
}

struct Base64Case {
  std::string piece;
  // An empty string is a success with no bytes, unlike nullopt: a lone "Q" carries six bits, too
  // few for one byte.
  std::optional<std::string> bytes;  // nullopt: "bad base64"
};

// Padding is optional, white space is skipped, and the first "=" ends the reading, so "SGVs=bG8"
// gives just "Hel" and the "!!" after "QQ==" is not looked at. A bad byte before that point
// refuses the whole piece.
TEST(UpdateRules, DecodesBase64Pieces) {
  // The row with a NUL passes its length, 5, because a string built from the bare literal would
  // end at the NUL and decode as a valid "QQ".
  const Base64Case cases[] = {
      {"QQ==", "A"},
      {"QQ", "A"},
      {"Q", ""},
      {"", ""},
      {"QQ==!!", "A"},
      {"QQ!", {}},
      {"-_-_", {}},
      {"QU\r\nJD\tRE U\n=", "ABCDE"},
      {"SGVsbG8=", "Hello"},
      {"SGVs=bG8", "Hel"},
      {"SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
      {"////", "\xff\xff\xff"},
      {"+/+/", "\xfb\xff\xbf"},
      {"QQ\xc3\xa9", {}},
      {std::string("QQ\0==", 5), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    auto got = decode_base64(c.piece);
    if (c.bytes) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(to_text({got.error()}), "bad base64");
    }
  }
}

// The reader takes whole groups of four letters at once: a white space, "=" or a bad byte at
// any place in a long piece, and pieces of every length, read as one letter at a time would.
TEST(UpdateRules, Base64GroupsAgreeWithLetterByLetterReading) {
  std::string line;
  // 64 times 20 letters give 1280, whole groups of four without padding.
  for (int i = 0; i < 64; ++i) line += "SGVsbG8sIHdvcmxkIQ+/";
  std::vector<std::string> pieces;
  // Lengths 0 to 13 leave every remainder of four, after zero to three whole groups.
  for (std::size_t n = 0; n <= 13; ++n) pieces.push_back(line.substr(0, n));
  for (std::size_t at = 0; at < 24; ++at)
    for (char odd : {'\n', ' ', '=', '!', '\0', '\xc3'}) {
      std::string p = line;
      // 37 is one more than a multiple of four, so successive positions 0, 37, 74 and 111 fall on
      // the first, second, third and fourth letter of a group.
      p.insert(p.begin() + static_cast<std::ptrdiff_t>(at * 37 % p.size()), odd);
      pieces.push_back(p);
    }
  for (const auto& p : pieces) {
    SCOPED_TRACE(p.size());
    auto want = plain_base64(p);
    auto got = decode_base64(p);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    }
  }
}

// A total of 0 means the share is unknown and gives -1. Otherwise 1 of 8 is 12.5 and rounds to 13,
// and 9 of 8 is held at 100.
TEST(UpdateRules, PercentRoundsHalvesAwayAndCaps) {
  // The UINT64_MAX rows catch a plain received * 100, which would wrap around in 64 bits.
  struct { std::uint64_t received, total; std::int32_t percent; } cases[] = {
      {0, 0, -1},        {5, 0, -1},  {1, 200, 1},  {1, 8, 13},   {0, 8, 0},
      {1, 3, 33},        {2, 3, 67},  {8, 8, 100},  {9, 8, 100},  {3, 1000, 0},
      {UINT64_MAX, UINT64_MAX, 100},  {UINT64_MAX, 1, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
}

TEST(UpdateRules, ProgressPayloadKeepsKeyOrder) {
  // The comparison is on the exact text, so a changed key order or an added space fails too.
  EXPECT_EQ(update_progress_text(1048576, 4194304), R"({"received":1048576,"total":4194304,"percent":25})");
  EXPECT_EQ(update_progress_text(3, 0), R"({"received":3,"total":0,"percent":-1})");
}

TEST(UpdateRules, PathTextReplacesIllFormedBytes) {
  EXPECT_EQ(path_text("/tmp/velto-update/a.exe"), "/tmp/velto-update/a.exe");
  // The byte FF never occurs in UTF-8. It becomes U+FFFD, the three bytes EF BF BD, and the text
  // around it stays.
  EXPECT_EQ(path_text("/tmp/\xff.deb"), "/tmp/\xef\xbf\xbd.deb");
}

}  // namespace
}  // namespace velto
