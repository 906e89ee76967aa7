// Installer checks end to end below the framework: files signed here with throw-away keys,
// streamed into the update folder in base64 pieces, verified with gpgv and launched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "main/update.h"
#include "main/update_folder.h"

namespace fs = std::filesystem;

namespace velto {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64(std::string_view bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
  }
  if (i < bytes.size()) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= std::uint8_t(bytes[i + 1]) << 8;
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Runs a shell command line of the test's own making; fails the test on a non-zero status.
void sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// One throw-away OpenPGP home with two signing keys: "trusted" (in the keyring) and "other".
struct Keys {
  fs::path home;
  std::string trusted, other;  // fingerprints
  fs::path keyring, both_keyring;
};

class InstallerChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "velto-sig-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    keys_.home = root_ / "gnupg";
    fs::create_directories(keys_.home);
    fs::permissions(keys_.home, fs::perms::owner_all);
    ::setenv("GNUPGHOME", keys_.home.c_str(), 1);
    for (const char* who : {"trusted", "other"})
      sh(std::string("gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-gen-key '") + who +
         " <" + who + "@example.invalid>' ed25519 sign never 2>/dev/null");
    sh("gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '/^fpr/{print $10}' > " + q(root_ / "fprs"));
    std::ifstream fprs(root_ / "fprs");
    std::getline(fprs, keys_.trusted);
    std::getline(fprs, keys_.other);
    ASSERT_EQ(keys_.trusted.size(), 40u);
    ASSERT_EQ(keys_.other.size(), 40u);
    keys_.keyring = root_ / "publisher.gpg";
    keys_.both_keyring = root_ / "both.gpg";
    sh("gpg --batch --export " + keys_.trusted + " > " + q(keys_.keyring));
    sh("gpg --batch --export " + keys_.trusted + " " + keys_.other + " > " + q(keys_.both_keyring));

    // A small program that records that it ran, and a stand-in desktop opener.
    spit(root_ / "mark.c",
         "#include <stdio.h>\n#include <stdlib.h>\nint main(void){FILE*f=fopen(getenv(\"VELTO_TEST_MARK\"),\"w\");"
         "if(!f)return 1;fputs(\"started\",f);fclose(f);return 0;}\n");
    sh("cc -o " + q(root_ / "mark") + " " + q(root_ / "mark.c"));
    fs::create_directories(root_ / "bin");
    spit(root_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$*\" > \"$VELTO_TEST_MARK\"\n");
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  }

  static void TearDownTestSuite() {
    std::system(("gpgconf --homedir " + q(keys_.home) + " --kill all 2>/dev/null").c_str());
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void SetUp() override {
    work_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
    folder_ = work_ / "velto-update";
    mark_ = work_ / "mark";
    ::setenv("VELTO_TEST_MARK", mark_.c_str(), 1);
  }

  // An unsigned AppImage-style ELF: the program with empty signature sections.
  fs::path make_appimage(const std::string& name) {
    fs::path out = work_ / name;
    spit(work_ / "sig0", std::string(1024, '\0'));
    spit(work_ / "key0", std::string(8192, '\0'));
    sh("objcopy --add-section .sha256_sig=" + q(work_ / "sig0") + " --add-section .sig_key=" + q(work_ / "key0") +
       " " + q(root_ / "mark") + " " + q(out));
    return out;
  }

  // Signs the AppImage the AppImage way: the digest text of the file with both sections
  // zero (as they are still), armored and detached, written into ".sha256_sig".
  void sign_appimage(const fs::path& file, const std::string& fpr, bool forge_key = false) {
    sh("sha256sum " + q(file) + " | cut -c1-64 | tr -d '\\n' > " + q(work_ / "digest"));
    sh("gpg --batch --yes --quiet --armor --local-user " + fpr + " --detach-sign -o " + q(work_ / "digest.asc") + " " +
       q(work_ / "digest"));
    std::string sig = slurp(work_ / "digest.asc");
    ASSERT_LT(sig.size(), 1024u);
    spit(work_ / "sig1", sig + std::string(1024 - sig.size(), '\0'));
    std::string update = "--update-section .sha256_sig=" + q(work_ / "sig1");
    if (forge_key) {
      sh("gpg --batch --armor --export " + fpr + " > " + q(work_ / "pub.asc"));
      std::string key = slurp(work_ / "pub.asc");
      ASSERT_LT(key.size(), 8192u);
      spit(work_ / "key1", key + std::string(8192 - key.size(), '\0'));
      update += " --update-section .sig_key=" + q(work_ / "key1");
    }
    sh("objcopy " + update + " " + q(file));
  }

  // A .deb the debsigs way; `sign_with` empty: unsigned.
  fs::path make_deb(const std::string& name, const std::string& sign_with, const std::string& extra_member = "") {
    fs::path d = work_ / ("deb-" + name);
    fs::create_directories(d);
    spit(d / "debian-binary", "2.0\n");
    spit(d / "control.tar.xz", "control bytes of the package");
    spit(d / "data.tar.xz", std::string(3001, 'x'));
    fs::path out = work_ / name;
    std::string members = "debian-binary control.tar.xz data.tar.xz";
    if (!sign_with.empty()) {
      sh("cd " + q(d) + " && cat debian-binary control.tar.xz data.tar.xz > combined && gpg --batch --quiet "
         "--local-user " + sign_with + " --detach-sign -o _gpgorigin combined");
      members += " _gpgorigin";
    }
    if (!extra_member.empty()) {
      spit(d / extra_member, "unsigned extra");
      members += " " + extra_member;
    }
    sh("cd " + q(d) + " && ar rc " + q(out) + " " + members);
    return out;
  }

  TrustedPublisher trusted() const { return {keys_.keyring, ""}; }

  // begin + pieces of `piece` bytes, as a page would stream the file.
  void stream(UpdateSlot& slot, const fs::path& file, std::uint64_t total, std::size_t piece = 4000) {
    auto begun = begin_download(slot, file.filename().string(), total, folder_);
    ASSERT_TRUE(begun.has_value()) << to_text(begun.error());
    std::string bytes = slurp(file);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      auto got = append_piece(slot, base64(std::string_view(bytes).substr(at, piece)));
      ASSERT_TRUE(got.has_value()) << to_text(got.error());
    }
  }

  std::optional<std::string> wait_for_mark() {
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(mark_) && !slurp(mark_).empty()) return slurp(mark_);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // An install that must be refused with `text`, launch nothing and keep the download.
  void expect_refused(UpdateSlot& slot, const TrustedPublisher& publisher, const std::string& text) {
    auto got = install_download(slot, publisher);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(to_text(got.error()), text);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(mark_)) << "a refused installer was started";
    std::lock_guard hold(slot.lock);
    ASSERT_TRUE(slot.download.has_value());
    EXPECT_TRUE(fs::exists(slot.download->path));
  }

  static inline fs::path root_;
  static inline Keys keys_;
  fs::path work_, folder_, mark_;
};

TEST_F(InstallerChecks, SignedAppImageIsVerifiedMadeExecutableAndStarted) {
  fs::path app = make_appimage("Velto-2.0.AppImage");
  sign_appimage(app, keys_.trusted);
  UpdateSlot slot;
  stream(slot, app, fs::file_size(app), 777);
  std::filesystem::path downloaded = slot.download->path;
  EXPECT_EQ(downloaded, folder_ / "Velto-2.0.AppImage");
  EXPECT_EQ(fs::status(downloaded).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);

  auto got = install_download(slot, trusted());
  ASSERT_TRUE(got.has_value()) << to_text(got.error());
  EXPECT_EQ(*got, downloaded);
  EXPECT_EQ(wait_for_mark(), "started");
  EXPECT_NE(fs::status(downloaded).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(InstallerChecks, SignedDebIsVerifiedAndHandedToTheOpener) {
  fs::path deb = make_deb("velto_2.0_amd64.deb", keys_.trusted);
  UpdateSlot slot;
  stream(slot, deb, 0);
  auto got = install_download(slot, trusted());
  ASSERT_TRUE(got.has_value()) << to_text(got.error());
  EXPECT_EQ(wait_for_mark(), (folder_ / "velto_2.0_amd64.deb").string());
}

TEST_F(InstallerChecks, PinnedFingerprintPicksTheKey) {
  fs::path deb = make_deb("pinned.deb", keys_.other);
  UpdateSlot slot;
  stream(slot, deb, 0);
  expect_refused(slot, {keys_.both_keyring, keys_.trusted},
                 "The installer is not signed by the update publisher; it was not started.");
  // Lower case and spaced pins are the same fingerprint.
  std::string spaced;
  for (std::size_t i = 0; i < keys_.other.size(); i += 4) spaced += keys_.other.substr(i, 4) + " ";
  for (char& c : spaced) c = static_cast<char>(std::tolower(c));
  ASSERT_TRUE(install_download(slot, {keys_.both_keyring, spaced}).has_value());
  EXPECT_TRUE(wait_for_mark().has_value());
}

TEST_F(InstallerChecks, RefusesFilesThatAreNotSignedByThePublisher) {
  const std::string unsigned_text = "The installer is not signed; it was not started.";
  const std::string bad_text = "The installer's signature does not match its content; it was not started.";
  const std::string foreign_text = "The installer is not signed by the update publisher; it was not started.";
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::string text;
  };
  auto tamper = [this](const fs::path& file, std::uint64_t at) {
    std::string bytes = slurp(file);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    spit(file, bytes);
  };
  const Case cases[] = {
      {"unsigned AppImage", [&] { return make_appimage("a.AppImage"); }, unsigned_text},
      {"plain ELF without sections", [&] { fs::copy_file(root_ / "mark", work_ / "b.AppImage"); return work_ / "b.AppImage"; },
       unsigned_text},
      {"AppImage tampered after signing",
       [&] {
         auto f = make_appimage("c.AppImage");
         sign_appimage(f, keys_.trusted);
         tamper(f, 200);
         return f;
       },
       bad_text},
      {"AppImage signed by another key",
       [&] {
         auto f = make_appimage("d.AppImage");
         sign_appimage(f, keys_.other);
         return f;
       },
       foreign_text},
      {"AppImage with a forged .sig_key",
       [&] {
         auto f = make_appimage("e.AppImage");
         sign_appimage(f, keys_.other, true);
         return f;
       },
       foreign_text},
      {"unsigned deb", [&] { return make_deb("f.deb", ""); }, unsigned_text},
      {"deb tampered after signing",
       [&] {
         auto f = make_deb("g.deb", keys_.trusted);
         tamper(f, fs::file_size(f) / 2);
         return f;
       },
       bad_text},
      {"deb signed by another key", [&] { return make_deb("h.deb", keys_.other); }, foreign_text},
      {"deb with an unsigned extra member", [&] { return make_deb("i.deb", keys_.trusted, "extra"); },
       "The installer file is malformed; it was not started."},
      {"AppImage that is no ELF", [&] { spit(work_ / "j.AppImage", "#!/bin/sh\necho hi\n"); return work_ / "j.AppImage"; },
       "The installer file is malformed; it was not started."},
      {"Windows installer", [&] { spit(work_ / "k.exe", "MZ"); return work_ / "k.exe"; },
       "Installers of this kind cannot be verified here; the installer was not started."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = c.make();
    UpdateSlot slot;
    stream(slot, file, fs::file_size(file));
    expect_refused(slot, trusted(), c.text);
  }
}

TEST_F(InstallerChecks, MissingOrEmptyKeyringRefusesEverything) {
  fs::path deb = make_deb("ok.deb", keys_.trusted);
  UpdateSlot slot;
  stream(slot, deb, 0);
  spit(work_ / "empty.gpg", "");
  const std::string text = "No trusted update publisher is configured; the installer was not started.";
  expect_refused(slot, {work_ / "missing.gpg", ""}, text);
  expect_refused(slot, {work_ / "empty.gpg", ""}, text);
  expect_refused(slot, {"", ""}, text);
}

TEST_F(InstallerChecks, SizesMustMatchWhatWasReceived) {
  fs::path deb = make_deb("size.deb", keys_.trusted);
  const auto size = fs::file_size(deb);
  {
    UpdateSlot slot;
    stream(slot, deb, size + 1);
    expect_refused(slot, trusted(), "size mismatch");
  }
  {
    UpdateSlot slot;
    stream(slot, deb, 0);
    std::ofstream(folder_ / "size.deb", std::ios::app) << "grown behind our back";
    expect_refused(slot, trusted(), "incomplete download");
    fs::remove(folder_ / "size.deb");
    auto got = install_download(slot, trusted());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(to_text(got.error()), "incomplete download");
    EXPECT_EQ(to_text(append_piece(slot, "QQ==").error()).find("No such file"), 0u);
  }
  {
    UpdateSlot slot;
    ASSERT_TRUE(begin_download(slot, "empty.deb", 0, folder_).has_value());
    expect_refused(slot, trusted(), "incomplete download");
  }
  UpdateSlot empty;
  EXPECT_EQ(to_text(install_download(empty, trusted()).error()), "no download in progress");
}

TEST_F(InstallerChecks, BeginAndPiecesFollowTheSlot) {
  UpdateSlot slot;
  EXPECT_EQ(to_text(append_piece(slot, "QQ==").error()), "no download in progress");
  auto first = begin_download(slot, "first.deb", 200, folder_);
  ASSERT_TRUE(first.has_value());
  auto p = append_piece(slot, "QQ==");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->received, 1u);
  EXPECT_EQ(p->percent, 1);
  // Failed begins leave the armed download in place.
  EXPECT_EQ(to_text(begin_download(slot, "dir/", 0, folder_).error()), "bad installer name");
  EXPECT_EQ(to_text(begin_download(slot, "x.zip", 0, folder_).error()), "unsupported installer kind");
  EXPECT_EQ(append_piece(slot, "QUI=")->received, 3u);
  EXPECT_EQ(to_text(append_piece(slot, "QQ!").error()), "bad base64");
  EXPECT_EQ(slurp(*first), "AAB");
  auto q_only = append_piece(slot, "Q");
  ASSERT_TRUE(q_only.has_value());
  EXPECT_EQ(q_only->received, 3u);
  // A second begin takes over; the first file stays; the same name again empties the file.
  ASSERT_TRUE(begin_download(slot, "second.deb", 0, folder_).has_value());
  EXPECT_EQ(append_piece(slot, "QQ==")->percent, -1);
  EXPECT_EQ(slurp(*first), "AAB");
  ASSERT_TRUE(begin_download(slot, "first.deb", 8, folder_).has_value());
  EXPECT_EQ(slurp(*first), "");
  EXPECT_EQ(append_piece(slot, "QQ==")->percent, 13);
}

TEST_F(InstallerChecks, NamesNeverLeaveTheUpdateFolder) {
  UpdateSlot slot;
  for (const char* name : {"../../escape.deb", "..\\..\\escape.deb", "/etc/escape.deb", "a/../../escape.deb"}) {
    auto got = begin_download(slot, name, 0, folder_);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, folder_ / "escape.deb");
  }
  EXPECT_FALSE(fs::exists(work_ / "escape.deb"));
}

TEST_F(InstallerChecks, RefusesAnUpdateFolderThatIsNotPrivate) {
  UpdateSlot slot;
  fs::create_directories(work_ / "elsewhere");
  fs::create_symlink(work_ / "elsewhere", folder_);
  EXPECT_EQ(to_text(begin_download(slot, "a.deb", 0, folder_).error()),
            "The update folder is a link or belongs to another user.");
  EXPECT_FALSE(fs::exists(work_ / "elsewhere" / "a.deb"));
  EXPECT_FALSE(slot.download.has_value());
  // A file planted as a link inside our own folder is not followed.
  fs::path own = work_ / "own";
  ASSERT_TRUE(begin_download(slot, "b.deb", 0, own).has_value());
  fs::permissions(own, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  fs::create_symlink(work_ / "target", own / "c.deb");
  EXPECT_FALSE(begin_download(slot, "c.deb", 0, own).has_value());
  EXPECT_FALSE(fs::exists(work_ / "target"));
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Mangled headers and tables give Malformed (or a table), never a read out of bounds.
TEST_F(InstallerChecks, MangledFilesNeverCrashTheReaders) {
  fs::path app = make_appimage("m.AppImage");
  sign_appimage(app, keys_.trusted);
  fs::path deb = make_deb("m.deb", keys_.trusted);
  std::mt19937 rng(7);
  for (const fs::path& file : {app, deb}) {
    const std::string original = slurp(file);
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = original;
      if (round % 3 == 0) {
        bytes.resize(rng() % (bytes.size() + 1));
      } else {
        for (int k = 0; k < 4; ++k) {
          // Mostly the header and the section table at the end, where the offsets live.
          std::size_t at = (rng() % 2) ? rng() % std::min<std::size_t>(bytes.size(), 128)
                                       : bytes.size() - 1 - rng() % std::min<std::size_t>(bytes.size(), 2048);
          bytes[at] = static_cast<char>(rng());
        }
      }
      ByteReader read = [&bytes](std::uint64_t offset, std::size_t size) -> std::optional<std::vector<std::uint8_t>> {
        if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
        return std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size);
      };
      if (auto sections = read_elf_sections(read, bytes.size())) {
        for (const auto& s : *sections) ASSERT_LE(s.range.offset + s.range.size, bytes.size());
      }
      if (auto members = read_ar_members(read, bytes.size())) {
        for (const auto& m : *members) ASSERT_LE(m.range.offset + m.range.size, bytes.size());
        (void)deb_signed_parts(*members);
      }
    }
  }
}

TEST(GpgvVerdict, NeedsAGoodValidSignatureAndNoBadOne) {
  const std::string fpr = "AAAABBBBCCCCDDDDEEEEFFFF0000111122223333";
  const std::string primary = "9999888877776666555544443333222211110000";
  const std::string good = "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG EEEEFFFF00001111 Velto <v@example>\n"
                           "[GNUPG:] VALIDSIG " + fpr + " 2026-01-01 1767225600 0 4 0 22 10 00 " + primary + "\n";
  EXPECT_TRUE(judge_gpgv_status(good, "").has_value());
  EXPECT_TRUE(judge_gpgv_status(good, fpr).has_value());
  EXPECT_TRUE(judge_gpgv_status(good, primary).has_value());
  EXPECT_EQ(judge_gpgv_status(good, "0000" + fpr.substr(4)).error(), SignatureError::WrongSigner);
  EXPECT_EQ(judge_gpgv_status(good + "[GNUPG:] BADSIG 1234 x\n", "").error(), SignatureError::BadSignature);
  EXPECT_EQ(judge_gpgv_status(good + "[GNUPG:] ERRSIG 1 22 10 00 1 9\n[GNUPG:] NO_PUBKEY 1\n", "").error(),
            SignatureError::WrongSigner);
  EXPECT_EQ(judge_gpgv_status("[GNUPG:] GOODSIG 1 x\n", "").error(), SignatureError::WrongSigner);
  EXPECT_EQ(judge_gpgv_status("GOODSIG\nVALIDSIG " + fpr + "\n", "").error(), SignatureError::WrongSigner);
  EXPECT_EQ(judge_gpgv_status("", "").error(), SignatureError::WrongSigner);
}

}  // namespace
}  // namespace velto
