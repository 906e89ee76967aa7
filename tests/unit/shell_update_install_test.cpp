// Installer checks end to end below the framework: files signed here with throw-away keys,
// streamed into the update folder in base64 pieces, verified with gpgv and launched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "main/update.h"
#include "main/update_folder.h"

namespace fs = std::filesystem;

namespace velto {
namespace {

// Builds installers with real tools (gpg, objcopy, dpkg-deb, ar), signs them with keys made for
// the run and sends them through begin_download, append_piece and install_download. The suite
// shares one key home, a small program and a replacement for xdg-open; both of these write to the
// file named in VELTO_TEST_MARK, so a launch shows as that file's content. Each fixture test has
// its own work folder, update folder and mark. Refusals are checked by exact message, a missing
// mark and, mostly, a download that is still armed. The last test judges gpgv status text without
// running gpgv.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The stream closes on return, so a command started next sees all the
// bytes.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64(std::string_view bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t matter: a byte above 0x7f in a signed char would spread its sign bit
    // over the other two bytes.
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
  }
  // One byte left over gives two characters and "==", so "A" becomes "QQ=="; two give three
  // characters and "=", so "AB" becomes "QUI=". Later tests send these texts as pieces.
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
  // The assertion ends this function alone. The caller runs on with the failure recorded.
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// Quotes a path for the shell. This holds as long as the path has no single quote in it.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Little-endian ELF64 byte surgery on a file's bytes.
struct Elf {
  std::string bytes;
  // Reads from the highest byte down, so that the lowest address ends up as the lowest byte. A
  // position beyond the file throws, because at() checks its index.
  std::uint64_t get(std::uint64_t at, int width) const {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(bytes.at(at + i));
    return v;
  }
  // Writes the low byte first. Bits of v beyond the width are dropped.
  void put(std::uint64_t at, int width, std::uint64_t v) {
    for (int i = 0; i < width; ++i, v >>= 8) bytes.at(at + i) = static_cast<char>(v & 0xff);
  }
  // Offsets in the ELF64 header: the section table's file offset is at 0x28 and the number of its
  // entries at 0x3c.
  std::uint64_t shoff() const { return get(0x28, 8); }
  std::uint64_t shnum() const { return get(0x3c, 2); }
  // Section headers are 64 bytes long, so the header of section 3 starts 192 bytes into the table.
  std::uint64_t header(std::uint64_t i) const { return shoff() + i * 64; }
  FileRange table() const { return {shoff(), shnum() * 64}; }
  // Within a section header, the file offset of the content is at 0x18 and its size at 0x20.
  FileRange range(std::uint64_t i) const { return {get(header(i) + 0x18, 8), get(header(i) + 0x20, 8)}; }
  // Changes what the header declares and moves no content, so a section can be made to claim bytes
  // that belong to another one.
  void set_range(std::uint64_t i, FileRange r) {
    put(header(i) + 0x18, 8, r.offset);
    put(header(i) + 0x20, 8, r.size);
  }
  // The program header table has its count at 0x38, its file offset at 0x20 and 56 bytes per
  // entry.
  std::uint64_t segments() const { return get(0x38, 2); }
  std::uint64_t segment(std::uint64_t i) const { return get(0x20, 8) + i * 56; }
  // The field at 0x3e gives the index of the section that holds the names, and each section header
  // begins with an offset into it. The names end in NUL, where the view stops.
  std::uint64_t find(std::string_view name) const {
    const std::uint64_t names = range(get(0x3e, 2)).offset;
    for (std::uint64_t i = 0; i < shnum(); ++i)
      if (std::string_view(bytes.c_str() + names + get(header(i), 4)) == name) return i;
    // Throwing fails the test at once; a returned index would let a later put change some
    // unrelated header.
    throw std::runtime_error("no section " + std::string(name));
  }
};

// A Unix ar archive as dpkg-deb writes one.
struct ArMemberBytes {
  std::string name, bytes;
};
// Writes the archive by hand, so that a test can choose names, order and contents that dpkg-deb
// would not produce.
std::string ar_archive(const std::vector<ArMemberBytes>& members) {
  std::string out = "!<arch>\n";
  for (const auto& m : members) {
    // The fields add up to 16 + 12 + 6 + 6 + 8 + 10 + 2 = 60 characters. The last byte is for the
    // NUL of snprintf, which does not go into the archive.
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", m.name.c_str(), "0", "0", "0", "100644",
                  m.bytes.size());
    out.append(header, 60);
    out += m.bytes;
    // Members start at even offsets. The filling newline is not counted in the size field.
    if (m.bytes.size() % 2) out += '\n';
  }
  return out;
}

// One throw-away OpenPGP home with two signing keys: "trusted" (in the keyring) and "other".
struct Keys {
  fs::path home;
  std::string trusted, other;  // fingerprints
  // The first holds the "trusted" key alone. The second holds both keys, for the test in which a
  // pinned fingerprint has to choose between them.
  fs::path keyring, both_keyring;
};

class InstallerChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "velto-sig-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl names the real folder only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    keys_.home = root_ / "gnupg";
    fs::create_directories(keys_.home);
    // gpg complains about a home folder that other users can enter.
    fs::permissions(keys_.home, fs::perms::owner_all);
    ::setenv("GNUPGHOME", keys_.home.c_str(), 1);
    for (const char* who : {"trusted", "other"})
      sh(std::string("gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-gen-key '") + who +
         " <" + who + "@example.invalid>' ed25519 sign never 2>/dev/null");
    // The keys are made for signing only and have no subkeys, so there is one fpr line per key.
    // The first line is taken as "trusted" and the second as "other", which relies on the listing
    // following the order of creation.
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
    // This folder goes to the front of PATH below, so a lookup of xdg-open finds the script made
    // here before an installed one. The script writes its arguments to the mark, which lets a test
    // see the path it was given.
    fs::create_directories(root_ / "bin");
    spit(root_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$*\" > \"$VELTO_TEST_MARK\"\n");
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  }

  static void TearDownTestSuite() {
    // gpg starts an agent for this home that would outlive the tests, so it is ended before the
    // folder under it is removed.
    std::system(("gpgconf --homedir " + q(keys_.home) + " --kill all 2>/dev/null").c_str());
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void SetUp() override {
    // The test's name keeps the files of one test apart from those of the others, as root_ is
    // shared by the suite.
    work_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
    // Not created here, because begin_download has to make it; the first test checks the
    // permissions that it gets.
    folder_ = work_ / "velto-update";
    mark_ = work_ / "mark";
    ::setenv("VELTO_TEST_MARK", mark_.c_str(), 1);
  }

  // An unsigned AppImage-style ELF: the program with empty signature sections.
  fs::path make_appimage(const std::string& name) {
    fs::path out = work_ / name;
    // Zero-filled sections of 1024 and 8192 bytes reserve the room, so that signing can fill them
    // later without changing their size.
    spit(work_ / "sig0", std::string(1024, '\0'));
    spit(work_ / "key0", std::string(8192, '\0'));
    sh("objcopy --add-section .sha256_sig=" + q(work_ / "sig0") + " --add-section .sig_key=" + q(work_ / "key0") +
       " " + q(root_ / "mark") + " " + q(out));
    return out;
  }

  // Signs the AppImage the AppImage way: the digest text of the file with both sections
  // zero (as they are still), armored and detached, written into ".sha256_sig".
  void sign_appimage(const fs::path& file, const std::string& fpr, bool forge_key = false) {
    // Both sections are still zero here, so a plain checksum equals the digest over the blanked
    // file; on a file that is already signed it would not. cut and tr leave exactly 64 hex digits
    // without a newline, and that text is what gets signed.
    sh("sha256sum " + q(file) + " | cut -c1-64 | tr -d '\\n' > " + q(work_ / "digest"));
    sh("gpg --batch --yes --quiet --armor --local-user " + fpr + " --detach-sign -o " + q(work_ / "digest.asc") + " " +
       q(work_ / "digest"));
    std::string sig = slurp(work_ / "digest.asc");
    // Strictly less, so that at least one NUL remains after the signature text.
    ASSERT_LT(sig.size(), 1024u);
    spit(work_ / "sig1", sig + std::string(1024 - sig.size(), '\0'));
    std::string update = "--update-section .sha256_sig=" + q(work_ / "sig1");
    // Puts the signer's own public key into the file. A check that took its key from there would
    // accept the signature, so the case shows that only the publisher's keyring counts.
    if (forge_key) {
      sh("gpg --batch --armor --export " + fpr + " > " + q(work_ / "pub.asc"));
      std::string key = slurp(work_ / "pub.asc");
      ASSERT_LT(key.size(), 8192u);
      spit(work_ / "key1", key + std::string(8192 - key.size(), '\0'));
      update += " --update-section .sig_key=" + q(work_ / "key1");
    }
    sh("objcopy " + update + " " + q(file));
  }

  // A real package of dpkg-deb with `compression` (xz, gzip, zstd, none), and its three members.
  struct Package {
    fs::path deb;
    std::vector<ArMemberBytes> members;
  };
  Package build_package(const std::string& compression, const std::string& notes = "") {
    // The counter keeps the folders of several packages in one test apart, and after its increment
    // it also seeds the payload below.
    fs::path d = work_ / ("pkg-" + compression + "-" + std::to_string(packages_++));
    fs::create_directories(d / "root" / "DEBIAN");
    fs::create_directories(d / "root" / "usr" / "share" / "velto");
    spit(d / "root" / "DEBIAN" / "control",
         "Package: velto-test\nVersion: 2.0\nArchitecture: all\nMaintainer: Velto <v@example.invalid>\n"
         "Description: test package\n");
    // The fixed seed gives the same payload in each run, and the next package a different one.
    // Random bytes hardly compress, so the data member makes up the bulk of the package.
    std::mt19937 rng(packages_);
    std::string payload(4000, '\0');
    for (char& c : payload) c = static_cast<char>(rng());
    spit(d / "root" / "usr" / "share" / "velto" / "payload", payload);
    if (!notes.empty()) spit(d / "root" / "usr" / "share" / "velto" / "notes.txt", notes);
    // ar lists the names in archive order, and members is filled in that order: index 0 is
    // debian-binary, 1 the control archive and 2 the data archive. The signing helpers rely on
    // these positions.
    sh("dpkg-deb --root-owner-group -Z" + compression + " --build " + q(d / "root") + " " + q(d / "pkg.deb") +
       " >/dev/null && cd " + q(d) + " && ar t pkg.deb > names && ar x pkg.deb");
    Package package{d / "pkg.deb", {}};
    std::ifstream names(d / "names");
    for (std::string name; std::getline(names, name);) package.members.push_back({name, slurp(d / name)});
    EXPECT_EQ(package.members.size(), 3u);
    return package;
  }
  std::vector<ArMemberBytes> package_members(const std::string& compression) { return build_package(compression).members; }

  // The detached binary signature of `bytes` by `fpr`, as debsigs makes "_gpgorigin".
  std::string detached_signature(const std::string& bytes, const std::string& fpr, bool textmode = false) {
    spit(work_ / "combined", bytes);
    sh("gpg --batch --yes --quiet --local-user " + fpr + (textmode ? " --textmode" : "") + " --detach-sign -o " +
       q(work_ / "combined.sig") + " " + q(work_ / "combined"));
    return slurp(work_ / "combined.sig");
  }

  // Appends "_gpgorigin" over the first three members (in place of any there).
  void sign_members(std::vector<ArMemberBytes>& members, const std::string& fpr) {
    // Drops a signature or extra member added before. The vector must hold at least the three
    // package members, since resize would otherwise add empty ones.
    members.resize(3);
    // What gets signed is the three contents joined together, without their names or lengths. A
    // signature alone therefore does not tell where one member ends and the next begins, which the
    // crafted packages further down make use of.
    members.push_back({"_gpgorigin", detached_signature(members[0].bytes + members[1].bytes + members[2].bytes, fpr)});
  }

  fs::path write_file(const std::string& name, const std::string& bytes) {
    spit(work_ / name, bytes);
    return work_ / name;
  }

  // A real package of dpkg-deb, signed the debsigs way (`sign_with` empty: unsigned), with
  // "_gpgorigin" and then any `extra_member` appended by ar.
  fs::path make_deb(const std::string& name, const std::string& sign_with, const std::string& extra_member = "",
                    const std::string& compression = "xz") {
    auto [deb, members] = build_package(compression);
    fs::path d = work_ / ("deb-" + name);
    fs::create_directories(d);
    fs::path out = work_ / name;
    fs::copy_file(deb, out, fs::copy_options::overwrite_existing);
    std::string members_added;
    if (!sign_with.empty()) {
      spit(d / "_gpgorigin", detached_signature(members[0].bytes + members[1].bytes + members[2].bytes, sign_with));
      members_added += " _gpgorigin";
    }
    if (!extra_member.empty()) {
      spit(d / extra_member, "unsigned extra");
      members_added += " " + extra_member;
    }
    // ar q appends in the order given and replaces nothing, so the extra member lands behind the
    // signature.
    if (!members_added.empty()) sh("cd " + q(d) + " && ar q " + q(out) + members_added);
    return out;
  }

  // A 32-bit ELF stand-in that writes "started" to this test's mark, with the signature sections.
  fs::path make_appimage32(const std::string& name) {
    // Three Linux system calls by int 0x80: open (5) for writing with create and truncate, write
    // (4) of the 7 bytes of "started", and exit (1). With no C library involved, assembler and
    // linker are enough and no 32-bit headers or libraries are needed.
    spit(work_ / "t32.s", ".globl _start\n_start:\n movl $5, %eax\n movl $path, %ebx\n movl $0x241, %ecx\n"
         " movl $0644, %edx\n int $0x80\n movl %eax, %ebx\n movl $4, %eax\n movl $msg, %ecx\n movl $7, %edx\n"
         " int $0x80\n movl $1, %eax\n xorl %ebx, %ebx\n int $0x80\n.data\npath: .asciz \"" + mark_.string() +
         "\"\nmsg: .ascii \"started\"\n");
    sh("as --32 -o " + q(work_ / "t32.o") + " " + q(work_ / "t32.s") + " && ld -m elf_i386 -o " + q(work_ / "t32") +
       " " + q(work_ / "t32.o"));
    spit(work_ / "sig0", std::string(1024, '\0'));
    spit(work_ / "key0", std::string(8192, '\0'));
    fs::path out = work_ / name;
    sh("objcopy --add-section .sha256_sig=" + q(work_ / "sig0") + " --add-section .sig_key=" + q(work_ / "key0") +
       " " + q(work_ / "t32") + " " + q(out));
    return out;
  }

  // Signs `elf` as a publisher whose file declares `zeroed` as its signature sections: the
  // digest of the file with those ranges zero, written into ".sha256_sig".
  void sign_zeroed(Elf& elf, const std::string& fpr, const std::vector<FileRange>& zeroed) {
    // The ranges are blanked in a copy. elf itself changes only at the end, when the signature
    // text is put in.
    std::string copy = elf.bytes;
    for (const FileRange& z : zeroed) std::fill_n(copy.begin() + z.offset, z.size, '\0');
    spit(work_ / "zeroed", copy);
    sh("sha256sum " + q(work_ / "zeroed") + " | cut -c1-64 | tr -d '\\n' > " + q(work_ / "digest"));
    sh("gpg --batch --yes --quiet --armor --local-user " + fpr + " --detach-sign -o " + q(work_ / "digest.asc") + " " +
       q(work_ / "digest"));
    std::string sig = slurp(work_ / "digest.asc");
    // Looked up in the current headers, so the text goes where the file now says its signature
    // section is, even if a test has moved it.
    const FileRange at = elf.range(elf.find(".sha256_sig"));
    ASSERT_LT(sig.size(), at.size);
    // Replaces as many bytes as it inserts, so that the offsets in the file stay right.
    elf.bytes.replace(at.offset, sig.size(), sig);
  }

  // The empty second field pins no fingerprint: a signature by whichever key is in the keyring
  // will do, and here that is one key.
  TrustedPublisher trusted() const { return {keys_.keyring, ""}; }

  // begin + pieces of `piece` bytes, as a page would stream the file.
  void stream(UpdateSlot& slot, const fs::path& file, std::uint64_t total, std::size_t piece = 4000) {
    // A total of 0 stands for a size that was not announced; then there is nothing to compare the
    // received bytes with.
    auto begun = begin_download(slot, file.filename().string(), total, folder_);
    ASSERT_TRUE(begun.has_value()) << to_text(begun.error());
    std::string bytes = slurp(file);
    // Each piece is encoded as a base64 text of its own. 4000 is not a multiple of 3, so with the
    // default size even the pieces in the middle end in padding, and the receiver must accept
    // that.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      auto got = append_piece(slot, base64(std::string_view(bytes).substr(at, piece)));
      ASSERT_TRUE(got.has_value()) << to_text(got.error());
    }
  }

  std::optional<std::string> wait_for_mark() {
    for (int i = 0; i < 200; ++i) {
      // The launch does not wait for the program, so this polls 200 times at 50 ms, about 10 s. An
      // empty mark means that the program has opened the file but not yet written to it.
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
    // Gives a program that was started by mistake some time to leave its mark, since its absence
    // right after the call would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(mark_)) << "a refused installer was started";
    // The slot's fields are read directly here, so its lock is held. The download must still be
    // armed, which lets a test try the same slot again.
    std::lock_guard hold(slot.lock);
    ASSERT_TRUE(slot.download.has_value());
    EXPECT_TRUE(fs::exists(slot.download->path));
  }

  // These two are set once for the suite. The members after them are new for each test, because
  // GoogleTest makes one fixture object per test.
  static inline fs::path root_;
  static inline Keys keys_;
  fs::path work_, folder_, mark_;
  int packages_ = 0;
};

TEST_F(InstallerChecks, SignedAppImageIsVerifiedMadeExecutableAndStarted) {
  fs::path app = make_appimage("Velto-2.0.AppImage");
  sign_appimage(app, keys_.trusted);
  UpdateSlot slot;
  // 777 is a multiple of 3, so padding can occur only in the last piece, unlike with the default
  // size.
  stream(slot, app, fs::file_size(app), 777);
  std::filesystem::path downloaded = slot.download->path;
  EXPECT_EQ(downloaded, folder_ / "Velto-2.0.AppImage");
  // Before the check the download must not be executable; the execute bit is expected further
  // down, on the file that was launched.
  EXPECT_EQ(fs::status(downloaded).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);

  auto got = install_download(slot, trusted());
  ASSERT_TRUE(got.has_value()) << to_text(got.error());
  // Launched from a private folder of its own inside the update folder.
  EXPECT_EQ(got->filename(), "Velto-2.0.AppImage");
  EXPECT_EQ(got->parent_path().parent_path(), folder_);
  EXPECT_EQ(fs::status(got->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(wait_for_mark(), "started");
  EXPECT_NE(fs::status(*got).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(slurp(*got), slurp(app));
}

TEST_F(InstallerChecks, SignedDebsOfEveryMemberFormatAreVerifiedAndHandedToTheOpener) {
  struct Case {
    std::string name;
    std::function<fs::path()> make;
  };
  auto bzip2_data = [&] {
    auto members = package_members("xz");
    spit(work_ / "data.tar.xz", members[2].bytes);
    sh("xz -dc " + q(work_ / "data.tar.xz") + " | bzip2 -c > " + q(work_ / "data.tar.bz2"));
    members[2] = {"data.tar.bz2", slurp(work_ / "data.tar.bz2")};
    // Signed after the data member has been compressed again, so the signature covers the bzip2
    // bytes.
    sign_members(members, keys_.trusted);
    return write_file("bz2.deb", ar_archive(members));
  };
  const Case cases[] = {
      {"xz", [&] { return make_deb("velto_2.0_amd64.deb", keys_.trusted); }},
      {"gzip", [&] { return make_deb("gzip.deb", keys_.trusted, "", "gzip"); }},
      {"zstd", [&] { return make_deb("zstd.deb", keys_.trusted, "", "zstd"); }},
      {"plain tar", [&] { return make_deb("none.deb", keys_.trusted, "", "none"); }},
      {"bzip2 data", bzip2_data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A mark left by the case before would pass for a launch of this one.
    fs::remove(mark_);
    fs::path deb = c.make();
    UpdateSlot slot;
    stream(slot, deb, 0);
    auto got = install_download(slot, trusted());
    ASSERT_TRUE(got.has_value()) << to_text(got.error());
    EXPECT_EQ(got->filename(), deb.filename());
    // The opener writes all its arguments, so equality shows that it was given the launched path
    // and nothing more.
    EXPECT_EQ(wait_for_mark(), got->string());
    EXPECT_EQ(slurp(*got), slurp(deb));
  }
}

TEST_F(InstallerChecks, PinnedFingerprintPicksTheKey) {
  fs::path deb = make_deb("pinned.deb", keys_.other);
  UpdateSlot slot;
  stream(slot, deb, 0);
  // The keyring holds both keys, so the signature itself verifies. The pinned fingerprint of the
  // other key is what leads to the refusal.
  expect_refused(slot, {keys_.both_keyring, keys_.trusted},
                 "The installer is not signed by the update publisher; it was not started.");
  // Lower case and spaced pins are the same fingerprint.
  std::string spaced;
  for (std::size_t i = 0; i < keys_.other.size(); i += 4) spaced += keys_.other.substr(i, 4) + " ";
  for (char& c : spaced) c = static_cast<char>(std::tolower(c));
  // Uses the same slot without a new download, which works because the refusal above left it
  // armed.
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
    // Flipping one bit is sure to change the byte, and the size stays the same, so the size check
    // cannot be what refuses the file.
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
         // Byte 200 lies outside both signature sections, so the digest covers it and the
         // signature no longer fits.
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
         // The middle of the file falls into the data member, by far the largest. A change in an
         // ar header could be answered as malformed instead.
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
    // The announced size equals the real one in each case, so the refusal comes from the content
    // check and not from a size mismatch.
    expect_refused(slot, trusted(), c.text);
  }
}

// A text signature binds the canonical text, in which every line ends in CR LF: a CR moved from
// one line's end to another's keeps the signature good and changes the bytes that are unpacked.
TEST_F(InstallerChecks, OnlyABinarySignatureBindsADeb) {
  const std::string notes = "line one\r\nline two\n";
  // Built without compression, so that the notes stand as plain bytes in the data member and can
  // be found and edited there.
  auto members = build_package("none", notes).members;
  sign_members(members, keys_.trusted);
  // Takes the place of the binary signature made one line above: the same key and the same bytes,
  // but signed in text mode.
  members[3].bytes = detached_signature(members[0].bytes + members[1].bytes + members[2].bytes, keys_.trusted, true);
  auto moved = members;
  const auto at = moved[2].bytes.find(notes);
  ASSERT_NE(at, std::string::npos);
  // Both texts are 19 bytes long, so the member's size and the layout of the tar inside it stay as
  // they were.
  moved[2].bytes.replace(at, notes.size(), "line one\nline two\r\n");
  const std::pair<const char*, std::vector<ArMemberBytes>> cases[] = {{"signed in text mode", members},
                                                                      {"and a CR moved", moved}};
  for (const auto& [name, m] : cases) {
    SCOPED_TRACE(name);
    fs::path file = write_file("text.deb", ar_archive(m));
    UpdateSlot slot;
    stream(slot, file, 0);
    expect_refused(slot, trusted(), "The installer's signature is a text signature, which does not bind its bytes; it was not started.");
  }
}

TEST_F(InstallerChecks, MissingOrEmptyKeyringRefusesEverything) {
  fs::path deb = make_deb("ok.deb", keys_.trusted);
  UpdateSlot slot;
  stream(slot, deb, 0);
  spit(work_ / "empty.gpg", "");
  const std::string text = "No trusted update publisher is configured; the installer was not started.";
  // A missing file, an empty file and an empty path are answered alike: with no key to check
  // against, even a correctly signed package is refused.
  expect_refused(slot, {work_ / "missing.gpg", ""}, text);
  expect_refused(slot, {work_ / "empty.gpg", ""}, text);
  expect_refused(slot, {"", ""}, text);
}

TEST_F(InstallerChecks, SizesMustMatchWhatWasReceived) {
  fs::path deb = make_deb("size.deb", keys_.trusted);
  const auto size = fs::file_size(deb);
  {
    UpdateSlot slot;
    // Announces one byte more than will arrive.
    stream(slot, deb, size + 1);
    expect_refused(slot, trusted(), "size mismatch");
  }
  {
    UpdateSlot slot;
    stream(slot, deb, 0);
    // Makes the file longer than the number of bytes that append_piece counted. The slot's own
    // count is compared with the file, so this is noticed although no total was announced.
    std::ofstream(folder_ / "size.deb", std::ios::app) << "grown behind our back";
    expect_refused(slot, trusted(), "incomplete download");
    fs::remove(folder_ / "size.deb");
    // The file is gone now, so expect_refused cannot be used: it requires the download to exist
    // still.
    auto got = install_download(slot, trusted());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(to_text(got.error()), "incomplete download");
    // Compares the beginning alone; a position of 0 means that the message starts with the
    // system's text.
    EXPECT_EQ(to_text(append_piece(slot, "QQ==").error()).find("No such file"), 0u);
  }
  {
    UpdateSlot slot;
    // No piece is sent. Zero bytes received would agree with the total of 0, yet an empty download
    // must not count as complete.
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
  // 1 of 200 bytes is 0.5 percent and is shown as 1. In the same way 1 of 8 bytes, 12.5 percent,
  // is shown as 13 at the end of this test.
  EXPECT_EQ(p->percent, 1);
  // Failed begins leave the armed download in place.
  EXPECT_EQ(to_text(begin_download(slot, "dir/", 0, folder_).error()), "bad installer name");
  EXPECT_EQ(to_text(begin_download(slot, "x.zip", 0, folder_).error()), "unsupported installer kind");
  // "QUI=" is "AB", so the count goes from 1 to 3. A failed begin that had reset the slot would
  // show up here as 2 or as an error.
  EXPECT_EQ(append_piece(slot, "QUI=")->received, 3u);
  // A piece with a character outside the alphabet is refused as a whole; the file still holds
  // "AAB" afterwards.
  EXPECT_EQ(to_text(append_piece(slot, "QQ!").error()), "bad base64");
  EXPECT_EQ(slurp(*first), "AAB");
  // A single character carries 6 bits, less than one byte. It is accepted and adds nothing.
  auto q_only = append_piece(slot, "Q");
  ASSERT_TRUE(q_only.has_value());
  EXPECT_EQ(q_only->received, 3u);
  // A second begin takes over; the first file stays; the same name again empties the file.
  ASSERT_TRUE(begin_download(slot, "second.deb", 0, folder_).has_value());
  // Without an announced total no percentage can be worked out, and -1 says so.
  EXPECT_EQ(append_piece(slot, "QQ==")->percent, -1);
  EXPECT_EQ(slurp(*first), "AAB");
  ASSERT_TRUE(begin_download(slot, "first.deb", 8, folder_).has_value());
  EXPECT_EQ(slurp(*first), "");
  EXPECT_EQ(append_piece(slot, "QQ==")->percent, 13);
}

TEST_F(InstallerChecks, NamesNeverLeaveTheUpdateFolder) {
  UpdateSlot slot;
  // Slashes and backslashes both count as separators on every platform, and what follows the last
  // one is the file name.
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
  // The link belongs to the user running the test, and this is refused outright. For a link owned
  // by somebody else, a later test expects a different folder to be used instead.
  fs::create_symlink(work_ / "elsewhere", folder_);
  EXPECT_EQ(to_text(begin_download(slot, "a.deb", 0, folder_).error()),
            "The update folder is a link or belongs to another user.");
  EXPECT_FALSE(fs::exists(work_ / "elsewhere" / "a.deb"));
  EXPECT_FALSE(slot.download.has_value());
  // A file planted as a link inside our own folder is not followed: the download takes its place.
  fs::path own = work_ / "own";
  ASSERT_TRUE(begin_download(slot, "b.deb", 0, own).has_value());
  // Opens the folder to everybody after a first begin. The next begin on it has to take the rights
  // back, which the last line of the test checks.
  fs::permissions(own, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  fs::create_symlink(work_ / "target", own / "c.deb");
  EXPECT_TRUE(begin_download(slot, "c.deb", 0, own).has_value());
  // The target does not come into being, so the file was not opened through the link; the entry
  // itself is now a regular file.
  EXPECT_FALSE(fs::exists(work_ / "target"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(own / "c.deb")));
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Mangled headers and tables give Malformed (or a layout inside the file), never a read out of bounds.
TEST_F(InstallerChecks, MangledFilesNeverCrashTheReaders) {
  fs::path app = make_appimage("m.AppImage");
  sign_appimage(app, keys_.trusted);
  fs::path deb = make_deb("m.deb", keys_.trusted);
  fs::path gz = make_deb("m-gz.deb", keys_.trusted, "", "gzip");
  // A fixed seed, so that a failing round can be repeated.
  std::mt19937 rng(7);
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
  for (const fs::path& file : {app, deb, gz}) {
    const std::string original = slurp(file);
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = original;
      // One round in three cuts the file to a random length, from 0 up to its full size. The
      // others keep the size and overwrite four bytes.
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
        // The second comparison subtracts because offset + size could wrap around with values
        // taken from a mangled header. Once the first has passed, the subtraction cannot go below
        // zero.
        if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
        return std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size);
      };
      if (auto layout = appimage_layout(read, bytes.size())) {
        for (const FileRange& r : {layout->signature, layout->key}) ASSERT_LE(r.offset + r.size, bytes.size());
      }
      if (auto members = read_ar_members(read, bytes.size())) {
        for (const auto& m : *members) ASSERT_LE(m.range.offset + m.range.size, bytes.size());
      }
      // The verdict is dropped, since a mangled stream may pass or fail; the call just has to come
      // back without a crash.
      if (auto layout = deb_layout(read, bytes.size())) (void)check_deb_streams(read, *layout, soon());
    }
  }
}

// Files made from genuinely signed packages whose members were cut, moved or renamed while the
// signature over their concatenation still holds (or that the publisher signed in a form the
// installer would read otherwise): the signature binds the archive's whole form.
TEST_F(InstallerChecks, DebsInAnyOtherFormThanTheSignedOneAreRefused) {
  const std::string malformed = "The installer file is malformed; it was not started.";
  struct Case {
    std::string name;
    std::function<void(std::vector<ArMemberBytes>&)> craft;
    bool resigned = false;   // the publisher's own signature over the crafted members
    std::size_t cut = 0;     // bytes cut off the archive's end
  };
  // Moves the last n bytes of one member to the front of the next, and move_head does the reverse.
  // Joined together the contents stay the same, so the signature still verifies and the form is
  // the one thing that can give the package away. In the first case "2.0\n" loses its newline to
  // the control member.
  auto move_tail = [](std::string& from, std::string& to, std::size_t n) {
    to.insert(0, from.substr(from.size() - n));
    from.resize(from.size() - n);
  };
  auto move_head = [](std::string& from, std::string& to, std::size_t n) {
    to += from.substr(0, n);
    from.erase(0, n);
  };
  const Case cases[] = {
      {"debian-binary shortened", [&](auto& m) { move_tail(m[0].bytes, m[1].bytes, 1); }},
      {"debian-binary lengthened", [&](auto& m) { move_head(m[1].bytes, m[0].bytes, 1); }},
      {"the control stream's end moved into data", [&](auto& m) { move_tail(m[1].bytes, m[2].bytes, 8); }},
      {"the data stream's magic moved into control", [&](auto& m) { move_head(m[2].bytes, m[1].bytes, 6); }},
      {"the whole control stream moved into data", [&](auto& m) { move_tail(m[1].bytes, m[2].bytes, m[1].bytes.size()); }},
      {"the whole data stream moved into control", [&](auto& m) { move_head(m[2].bytes, m[1].bytes, m[2].bytes.size()); }},
      {"data renamed for another decompressor",
       [&](auto& m) { m[2].name = m[2].name.ends_with(".xz") ? "data.tar.zst" : "data.tar.xz"; }},
      {"control renamed as plain tar", [&](auto& m) { m[1].name = "control.tar"; }},
      {"an unsigned member before the signature", [&](auto& m) { m.insert(m.begin() + 3, {"_gpgbuilder", "x"}); }},
      {"a second _gpgorigin", [&](auto& m) { m.push_back(m[3]); }},
      {"members out of order", [&](auto& m) { std::swap(m[1], m[2]); }},
      {"a truncated archive", [&](auto&) {}, false, 20},
      {"debian-binary 2.1", [&](auto& m) { m[0].bytes = "2.1\n"; }, true},
      {"bytes after the data stream", [&](auto& m) { m[2].bytes += std::string(4, '\0'); }, true},
      {"bytes after the control stream", [&](auto& m) { m[1].bytes += "more"; }, true},
      {"bytes before the data stream", [&](auto& m) { m[2].bytes.insert(0, "junk"); }, true},
  };
  for (const std::string compression : {"xz", "gzip"}) {
    auto genuine = package_members(compression);
    // The cases start from copies of this signed package, so one case cannot affect the next.
    sign_members(genuine, keys_.trusted);
    for (const Case& c : cases) {
      SCOPED_TRACE(compression + ": " + c.name);
      fs::remove(mark_);
      auto members = genuine;
      c.craft(members);
      // These cases change the contents themselves, so the old signature would fail. With a new
      // one by the publisher, the form is again the only reason to refuse.
      if (c.resigned) {
        auto signature = detached_signature(members[0].bytes + members[1].bytes + members[2].bytes, keys_.trusted);
        members[3].bytes = signature;
      }
      std::string bytes = ar_archive(members);
      // For the one case with a cut, 20 bytes less leave the last member shorter than its header
      // states. For the others the cut is 0 and nothing changes.
      bytes.resize(bytes.size() - c.cut);
      fs::path file = write_file("crafted-" + compression + ".deb", bytes);
      UpdateSlot slot;
      stream(slot, file, bytes.size());
      expect_refused(slot, trusted(), malformed);
    }
    // The same members in their own form pass.
    fs::path file = write_file("genuine-" + compression + ".deb", ar_archive(genuine));
    UpdateSlot slot;
    stream(slot, file, 0);
    auto got = install_download(slot, trusted());
    ASSERT_TRUE(got.has_value()) << to_text(got.error());
    EXPECT_EQ(wait_for_mark(), got->string());
    fs::remove(mark_);
  }
}

// AppImages whose signature sections could hide bytes that the signature never covered: made
// from a genuinely signed stand-in, or signed by the publisher over such a layout.
TEST_F(InstallerChecks, AppImagesWhoseSignatureSectionsCouldHideBytesAreRefused) {
  const std::string malformed = "The installer file is malformed; it was not started.";
  struct Case {
    std::string name;
    std::function<std::string()> make;
  };
  // The signed stand-in, changed after signing.
  auto signed_then = [&](std::function<void(Elf&)> change) {
    fs::path f = make_appimage("s.AppImage");
    sign_appimage(f, keys_.trusted);
    Elf elf{slurp(f)};
    change(elf);
    return elf.bytes;
  };
  // The stand-in with ".sig_key" declared over `where`, then signed as such.
  auto key_over = [&](std::function<FileRange(const Elf&)> where) {
    // Starts from an unsigned file, so that the changed header is in place before the digest is
    // taken.
    Elf elf{slurp(make_appimage("k.AppImage"))};
    const std::uint64_t key = elf.find(".sig_key");
    elf.set_range(key, where(elf));
    // The digest is taken with the claimed range zero, so the signature is correct for this layout
    // and would stay correct whatever bytes were put into that range later. A valid signature is
    // therefore not enough, and the layout must be refused.
    sign_zeroed(elf, keys_.trusted, {elf.range(elf.find(".sha256_sig")), elf.range(key)});
    return elf.bytes;
  };
  // Entry 0 turned into a further signature section over itself: zero before and after.
  auto entry0_as = [](const char* section) {
    return [section](Elf& elf) {
      // Entry 0 of the section table is normally 64 zero bytes. Once it calls itself a signature
      // section over its own header, it is blanked for the digest as well, so the digest equals
      // that of the signed file although the header now has content.
      const std::uint64_t like = elf.find(section);
      elf.put(elf.header(0), 4, elf.get(elf.header(like), 4));  // its name
      elf.put(elf.header(0) + 4, 4, 1);                          // PROGBITS
      elf.set_range(0, {elf.header(0), 64});
    };
  };
  // The same with `section`'s header made one without contents, as if it were not there: the
  // loader reads what the dynamic section points to, whatever the section headers say.
  auto key_over_unlisted = [&](const char* section) {
    Elf elf{slurp(make_appimage("u.AppImage"))};
    const std::uint64_t unlisted = elf.find(section);
    const FileRange where = elf.range(unlisted);
    // A section of this type has no bytes in the file, so a check that only compares .sig_key with
    // the other listed sections would see no overlap.
    elf.put(elf.header(unlisted) + 4, 4, 8);  // NOBITS
    const std::uint64_t key = elf.find(".sig_key");
    elf.set_range(key, where);
    sign_zeroed(elf, keys_.trusted, {elf.range(elf.find(".sha256_sig")), where});
    return elf.bytes;
  };
  // ".sha256_sig" in the rest of the last page of the executable segment: the kernel maps
  // whole pages, so those bytes are executable too.
  auto sig_in_last_code_page = [&] {
    Elf elf{slurp(make_appimage("x.AppImage"))};
    FileRange gap;
    for (std::uint64_t i = 0; i < elf.segments(); ++i) {
      const std::uint64_t ph = elf.segment(i);
      // Type 1 is a loadable segment, and the lowest bit of the flags makes it executable. Other
      // segments are passed over.
      if (elf.get(ph, 4) != 1 || !(elf.get(ph + 4, 4) & 1)) continue;
      // File offset plus size in the file: the first byte after the segment's content.
      const std::uint64_t end = elf.get(ph + 8, 8) + elf.get(ph + 0x20, 8);
      const std::uint64_t align = std::max<std::uint64_t>(elf.get(ph + 0x30, 8), 4096);
      // Rounds the end up to the next page border and takes what lies between. With an end of
      // 0x1234 and pages of 0x1000 that is 0x2000 - 0x1234 = 3532 bytes, held to 1024. An end
      // exactly on a border gives an empty gap.
      gap = {end, std::min<std::uint64_t>(1024, (end + align - 1) / align * align - end)};
    }
    // Throws when the gap might not hold the signature text, because the case could not be built
    // then.
    if (gap.size < 600) throw std::runtime_error("no room after the code in its last page");
    const std::uint64_t sig = elf.find(".sha256_sig");
    elf.set_range(sig, gap);
    // The gap takes over the role of the signature section. The place that .sha256_sig had before
    // is ordinary content now and is covered by the digest as it stands.
    sign_zeroed(elf, keys_.trusted, {gap, elf.range(elf.find(".sig_key"))});
    return elf.bytes;
  };
  const Case cases[] = {
      {".sig_key over the dynamic strings", [&] { return key_over([](const Elf& e) { return e.range(e.find(".dynstr")); }); }},
      {".sig_key over unlisted dynamic strings", [&] { return key_over_unlisted(".dynstr"); }},
      {".sig_key over an unlisted symbol table", [&] { return key_over_unlisted(".dynsym"); }},
      {".sig_key over unlisted relocations", [&] { return key_over_unlisted(".rela.dyn"); }},
      {".sig_key over an unlisted .init_array", [&] { return key_over_unlisted(".init_array"); }},
      {".sha256_sig in the last page of the code", sig_in_last_code_page},
      {"entry 0 as a second .sig_key over itself", [&] { return signed_then(entry0_as(".sig_key")); }},
      {"entry 0 as a second .sha256_sig over itself", [&] { return signed_then(entry0_as(".sha256_sig")); }},
      {".sig_key over the section table", [&] { return key_over([](const Elf& e) { return e.table(); }); }},
      {".sig_key over the dynamic section", [&] { return key_over([](const Elf& e) { return e.range(e.find(".dynamic")); }); }},
      {".sig_key over executable code", [&] { return key_over([](const Elf& e) { return e.range(e.find(".text")); }); }},
      {".sig_key over the interpreter path", [&] { return key_over([](const Elf& e) { return e.range(e.find(".interp")); }); }},
      {".sig_key over the section names",
       [&] { return key_over([](const Elf& e) { return e.range(e.find(".shstrtab")); }); }},
      {".sig_key over the ELF header", [&] { return key_over([](const Elf&) { return FileRange{0, 64}; }); }},
      {".sig_key over .sha256_sig",
       [&] { return key_over([](const Elf& e) { return e.range(e.find(".sha256_sig")); }); }},
      {".sig_key past the end",
       [&] { return signed_then([](Elf& e) { e.set_range(e.find(".sig_key"), {e.bytes.size() - 100, 8192}); }); }},
      {"bytes after the signature text",
       [&] {
         return signed_then([](Elf& e) {
           const FileRange sig = e.range(e.find(".sha256_sig"));
           // The last byte of the section, behind the text and its NUL filling. The section is
           // blanked for the digest, so the signature still fits and only a check of the filling
           // can notice the byte.
           e.bytes[sig.offset + sig.size - 1] = 'x';
         });
       }},
      {"the section table cut off", [&] { return signed_then([](Elf& e) { e.bytes.resize(e.bytes.size() - 64); }); }},
      {"a 32-bit ELF",
       [&] {
         fs::path f = make_appimage32("t.AppImage");
         // Properly signed by the publisher, so that its 32-bit format is what gets it refused.
         sign_appimage(f, keys_.trusted);
         return slurp(f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(mark_);
    const std::string bytes = c.make();
    fs::path file = write_file("crafted.AppImage", bytes);
    UpdateSlot slot;
    stream(slot, file, bytes.size());
    expect_refused(slot, trusted(), malformed);
  }
}

TEST_F(InstallerChecks, StreamChecksGiveUpAtTheirTimeLimit) {
  auto members = package_members("gzip");
  // 64 MiB of zeros make a small gzip stream that takes far longer than the 5 ms granted below to
  // unpack.
  sh("head -c 64M /dev/zero | gzip -1 > " + q(work_ / "zeros.gz"));
  members[2].bytes = slurp(work_ / "zeros.gz");
  // Signed although no signature is checked here: deb_layout expects a complete package with its
  // signature member.
  sign_members(members, keys_.trusted);
  const std::string bytes = ar_archive(members);
  ByteReader read = [&bytes](std::uint64_t offset, std::size_t size) -> std::optional<std::vector<std::uint8_t>> {
    if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
    return std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size);
  };
  auto layout = deb_layout(read, bytes.size());
  ASSERT_TRUE(layout.has_value());
  const auto start = std::chrono::steady_clock::now();
  // The deadline passes while the stream is being unpacked. The call has to notice that on the way
  // and return within 2 s, with Unreadable as its answer.
  auto late = check_deb_streams(read, *layout, start + std::chrono::milliseconds(5));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), SignatureError::Unreadable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The same archive passes with ample time, so the failure above was due to the deadline alone.
  EXPECT_TRUE(check_deb_streams(read, *layout, start + std::chrono::seconds(60)).has_value());
}

// A page that begins the same name again right after a successful install (the shell exits
// only 0.9 s later) must not reach the file that was checked and handed on.
TEST_F(InstallerChecks, TheLaunchedFileIsTheCheckedOneAndOutOfReachOfLaterPieces) {
  fs::path deb = make_deb("swap.deb", keys_.trusted);
  const std::string signed_bytes = slurp(deb);
  UpdateSlot slot;
  stream(slot, deb, signed_bytes.size());
  auto got = install_download(slot, trusted());
  ASSERT_TRUE(got.has_value()) << to_text(got.error());
  // The launched file has a folder of its own, so beginning the same name again gives another path
  // and cannot empty it.
  auto again = begin_download(slot, "swap.deb", 0, folder_);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *got);
  ASSERT_TRUE(append_piece(slot, base64("unsigned bytes")).has_value());
  // The opener may still be starting while the new pieces arrive. That overlap is what this test
  // is about.
  EXPECT_EQ(wait_for_mark(), got->string());
  EXPECT_EQ(slurp(*got), signed_bytes);
  EXPECT_EQ(slurp(*again), "unsigned bytes");
  // The new download is a separate one, checked on its own.
  fs::remove(mark_);
  expect_refused(slot, trusted(), "The installer file is malformed; it was not started.");
  EXPECT_EQ(slurp(*got), signed_bytes);
}

// A process of another user that opened a file while it could and keeps the descriptor: told
// to, it rewrites the file through it.
struct OtherUsersDescriptor {
  // -1 means that there is no child, and for command that the pipe is closed. finish puts both
  // back to -1, so calling it again from the destructor does nothing.
  pid_t pid = -1;
  int command = -1;

  // False when that user could not open `path`.
  bool open(const fs::path& path, uid_t uid) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      int fd = -1;
      // The group has to be changed first, because the right to do so is gone once the user id is
      // given up. The open then happens with the other user's rights.
      if (::setgid(uid) == 0 && ::setuid(uid) == 0) fd = ::open(path.c_str(), O_RDWR);
      (void)!::write(from_child[1], fd >= 0 ? "1" : "0", 1);
      char buf[4096];
      // The child waits here with the file open. If the parent closes the pipe without sending
      // anything, read gives 0 and the file is left alone.
      ssize_t n = ::read(to_child[0], buf, sizeof buf);
      if (fd >= 0 && n > 0) (void)!::pwrite(fd, buf, static_cast<std::size_t>(n), 0);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    command = to_child[1];
    // Stays '0' if the child ends without an answer, which then counts as not opened.
    char ok = '0';
    (void)!::read(from_child[0], &ok, 1);
    ::close(from_child[0]);
    return ok == '1';
  }
  void rewrite(std::string_view bytes) {
    (void)!::write(command, bytes.data(), bytes.size());
    // Waits for the child to end, so the rewrite has happened by the time this returns.
    finish();
  }
  void finish() {
    // The pipe is closed before the wait. A child that was sent nothing leaves its read only at
    // the end of the pipe, so the reverse order would hang.
    if (command >= 0) ::close(command);
    command = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~OtherUsersDescriptor() { finish(); }
};

// Runs `step` on a thread of its own. A step still waiting after 10 s fails the test; opening
// both ends of `fifo` then frees an open that waits for the other end.
template <typename Step>
auto within_deadline(Step step, const fs::path& fifo) {
  auto running = std::async(std::launch::async, step);
  // Leaving without freeing a stuck step would not help, because the destructor of a future from
  // std::async waits for its thread too.
  if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the step waited in the FIFO's open";
    // The reading end comes first: without waiting it opens at once, whereas a writing end opened
    // that way fails while there is no reader. Each end frees an open that waits for the other
    // side.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // Taken before the two ends are closed, so that they stay open until the step has finished.
    auto result = running.get();
    for (int fd : {reader, writer})
      if (fd >= 0) ::close(fd);
    return result;
  }
  return running.get();
}

constexpr uid_t nobody = 65534;

// The update folder was open to everybody once (a begin tightens it): another user left an
// entry at the upload's name. The download is a fresh file of our own all the same.
TEST_F(InstallerChecks, TheDownloadIsAFreshFileOfOurOwnWhateverHeldItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave entries of another user";
  // The other user must be able to pass through both folders to reach the update folder; 0711
  // allows that without letting them list the content.
  fs::permissions(root_, fs::perms(0711));
  fs::permissions(work_, fs::perms(0711));
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::all);

  // Their file, mode 0666, kept open by a process of theirs.
  const fs::path theirs = folder_ / "velto-2.1.deb";
  spit(theirs, "their file");
  ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
  fs::permissions(theirs, fs::perms(0666));
  struct stat before {};
  ASSERT_EQ(::stat(theirs.c_str(), &before), 0);
  OtherUsersDescriptor other;
  // Has to happen before the download begins, because the begin takes the rights to the folder
  // away from other users.
  ASSERT_TRUE(other.open(theirs, nobody));

  fs::path deb = make_deb("velto-2.1.deb", keys_.trusted);
  const std::string signed_bytes = slurp(deb);
  UpdateSlot slot;
  stream(slot, deb, signed_bytes.size());
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  // Looks at the same path as before: our user id, mode 0600 and a new inode show that their file
  // was replaced and not reused. The descriptor they kept still leads to the old one.
  EXPECT_EQ(st.st_uid, ::geteuid()) << "their file was written";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(st.st_ino, before.st_ino);
  auto got = install_download(slot, trusted());
  ASSERT_TRUE(got.has_value()) << to_text(got.error());
  // Sent only after the install, so a file shared with the other user would change between the
  // check and the comparison below.
  other.rewrite("unsigned bytes");
  EXPECT_EQ(wait_for_mark(), got->string());
  EXPECT_EQ(slurp(*got), signed_bytes) << "the other user changed the checked file";

  // A FIFO: the begin must neither wait in its open nor write into it.
  const fs::path fifo = folder_ / "velto-2.2.deb";
  // The first begin made the folder private, so it is opened again to set up the same starting
  // point for the FIFO.
  fs::permissions(folder_, fs::perms::all);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chown(fifo.c_str(), nobody, nobody), 0);
  auto begun = within_deadline([&] { return begin_download(slot, "velto-2.2.deb", 0, folder_); }, fifo);
  ASSERT_TRUE(begun.has_value()) << to_text(begun.error());
  // lstat describes the entry itself, so a link in this place would not pass for a regular file.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(append_piece(slot, "QQ==")->received, 1u);
}

// After the begin, whatever took the download's name is not our download: pieces and installs
// refuse it and never wait in its open.
TEST_F(InstallerChecks, AnEntryThatIsNotTheDownloadIsNeitherWrittenNorCheckedNorStarted) {
  const bool root = ::geteuid() == 0;
  const std::string refused = "The download file is not the shell's own; it was not used.";
  fs::path deb = make_deb("swapped.deb", keys_.trusted);
  const std::string signed_bytes = slurp(deb);
  fs::copy_file(deb, work_ / "copy.deb");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> swap;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"a file of another user",
       [&](const fs::path& p) {
         fs::remove(p);
         // The content is the correctly signed package, so the owner is the reason for the refusal
         // and not the bytes.
         fs::copy_file(deb, p);
         ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
         fs::permissions(p, fs::perms(0666));
       },
       true},
      {"a second name of the download", [&](const fs::path& p) { fs::create_hard_link(p, work_ / "second-name"); }},
      {"a link to a signed copy",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(work_ / "copy.deb", p);
       }},
      {"a FIFO",
       [&](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    fs::remove(mark_);
    fs::remove(work_ / "second-name");
    UpdateSlot slot;
    stream(slot, deb, signed_bytes.size());
    // Read before the swap; the slot goes on using this path without knowing that the entry behind
    // it has changed.
    const fs::path path = slot.download->path;
    c.swap(path);
    // Both steps run under a deadline, since opening a FIFO with nobody at the other end would
    // otherwise block the whole test run.
    auto piece = within_deadline([&] { return append_piece(slot, "QQ=="); }, path);
    ASSERT_FALSE(piece.has_value());
    EXPECT_EQ(to_text(piece.error()), refused);
    auto got = within_deadline([&] { return install_download(slot, trusted()); }, path);
    ASSERT_FALSE(got.has_value()) << got->string();
    EXPECT_EQ(to_text(got.error()), refused);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(mark_)) << "started";
    // This follows links, so it covers every case but the FIFO, whose reading would block. The
    // unchanged bytes show that the refused piece was not appended.
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(slurp(path), signed_bytes);
    }
    // The target of the link case must be untouched too.
    EXPECT_EQ(slurp(work_ / "copy.deb"), signed_bytes);
    fs::remove(path);
  }
}

// The check by name (the fuzz targets' way in) never waits in the open of a FIFO either.
TEST_F(InstallerChecks, TheCheckByNameRefusesAFifoAtOnce) {
  const fs::path fifo = work_ / "fifo.deb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Takes a path and no slot, so the refusal cannot come from comparing the entry with a begun
  // download.
  auto verdict = within_deadline([&] { return verify_installer(fifo, trusted()); }, fifo);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error(), SignatureError::Unreadable);
}

// A second install of the same download starts the copy that the first one checked, after
// checking it again.
TEST_F(InstallerChecks, ASecondInstallStartsTheCheckedCopyAgainAfterCheckingIt) {
  fs::path deb = make_deb("again.deb", keys_.trusted);
  UpdateSlot slot;
  stream(slot, deb, fs::file_size(deb));
  auto first = install_download(slot, trusted());
  ASSERT_TRUE(first.has_value()) << to_text(first.error());
  EXPECT_EQ(wait_for_mark(), first->string());
  fs::remove(mark_);
  auto second = install_download(slot, trusted());
  ASSERT_TRUE(second.has_value()) << to_text(second.error());
  // No second copy is made: both installs report the same path.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(wait_for_mark(), first->string());
  // Changed since (the same size): refused, not started.
  fs::remove(mark_);
  std::string bytes = slurp(*first);
  // Changes one bit and keeps the size, so that the signature check has to catch it.
  bytes[bytes.size() / 2] ^= 1;
  spit(*first, bytes);
  auto third = install_download(slot, trusted());
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(to_text(third.error()), "The installer's signature does not match its content; it was not started.");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(mark_));
  EXPECT_EQ(slot.download->received, bytes.size());
  // The copy is held to the download's own checks: a second name for it is not the download.
  spit(*first, slurp(deb));
  // The content is right again at this point, so the second name is the only thing left to object
  // to.
  fs::create_hard_link(*first, work_ / "second-name");
  auto fourth = install_download(slot, trusted());
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(to_text(fourth.error()), "The download file is not the shell's own; it was not used.");
  fs::remove(work_ / "second-name");
  // Removing that name is enough: the same slot installs once more without a new download.
  ASSERT_TRUE(install_download(slot, trusted()).has_value());
  EXPECT_EQ(wait_for_mark(), first->string());
}

TEST_F(InstallerChecks, AnotherUsersUpdateFolderDoesNotBlockOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  // Taken first by another user, as anybody can in the shared temporary folder: a folder, or a link.
  fs::create_directories(folder_);
  ASSERT_EQ(::chown(folder_.c_str(), nobody, nobody), 0);
  fs::path linked = work_ / "linked-update";
  fs::create_directories(work_ / "theirs");
  fs::create_symlink(work_ / "theirs", linked);
  // lchown changes the owner of the link itself and not of the folder behind it.
  ASSERT_EQ(::lchown(linked.c_str(), nobody, nobody), 0);

  fs::path app = make_appimage("Velto.AppImage");
  sign_appimage(app, keys_.trusted);
  for (const fs::path& taken : {folder_, linked}) {
    SCOPED_TRACE(taken.string());
    fs::remove(mark_);
    UpdateSlot slot;
    auto first = begin_download(slot, "first.deb", 0, taken);
    ASSERT_TRUE(first.has_value()) << to_text(first.error());
    const fs::path own = first->parent_path();
    // The download goes to a new folder beside the taken one, private and owned by us.
    EXPECT_NE(own, taken);
    EXPECT_EQ(own.parent_path(), taken.parent_path());
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Followed through the link in the second round, so the folder behind it is checked as well.
    EXPECT_TRUE(fs::is_empty(taken)) << "nothing goes into the other user's folder";
    // The same folder for the rest of the process; the signed installer goes through.
    auto second = begin_download(slot, app.filename().string(), 0, taken);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->parent_path(), own);
    const std::string bytes = slurp(app);
    ASSERT_TRUE(append_piece(slot, base64(bytes)).has_value());
    auto got = install_download(slot, trusted());
    ASSERT_TRUE(got.has_value()) << to_text(got.error());
    EXPECT_EQ(wait_for_mark(), "started");
  }
}

TEST(GpgvVerdict, NeedsAGoodValidSignatureAndNoBadOne) {
  const std::string fpr = "AAAABBBBCCCCDDDDEEEEFFFF0000111122223333";
  const std::string primary = "9999888877776666555544443333222211110000";
  const std::string good = "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG EEEEFFFF00001111 Velto <v@example>\n"
                           "[GNUPG:] VALIDSIG " + fpr + " 2026-01-01 1767225600 0 4 0 22 10 00 " + primary + "\n";
  // Without a pin, a GOODSIG with its VALIDSIG is enough. A pin may name the signing key, the
  // first word after VALIDSIG, or the primary key, the last word.
  EXPECT_TRUE(judge_gpgv_status(good, "").has_value());
  EXPECT_TRUE(judge_gpgv_status(good, fpr).has_value());
  EXPECT_TRUE(judge_gpgv_status(good, primary).has_value());
  // Differs from the real fingerprint in its first four digits alone, so a comparison of the
  // ending would wrongly accept it.
  EXPECT_EQ(judge_gpgv_status(good, "0000" + fpr.substr(4)).error(), SignatureError::WrongSigner);
  // A single bad signature outweighs the good one before it.
  EXPECT_EQ(judge_gpgv_status(good + "[GNUPG:] BADSIG 1234 x\n", "").error(), SignatureError::BadSignature);
  // A signature by an unknown key beside a good one is refused as well, with WrongSigner as the
  // answer.
  EXPECT_EQ(judge_gpgv_status(good + "[GNUPG:] ERRSIG 1 22 10 00 1 9\n[GNUPG:] NO_PUBKEY 1\n", "").error(),
            SignatureError::WrongSigner);
  // GOODSIG alone carries no full fingerprint, so without a VALIDSIG line there is no signer to
  // accept.
  EXPECT_EQ(judge_gpgv_status("[GNUPG:] GOODSIG 1 x\n", "").error(), SignatureError::WrongSigner);
  // Lines without the [GNUPG:] prefix are not status lines and count for nothing.
  EXPECT_EQ(judge_gpgv_status("GOODSIG\nVALIDSIG " + fpr + "\n", "").error(), SignatureError::WrongSigner);
  EXPECT_EQ(judge_gpgv_status("", "").error(), SignatureError::WrongSigner);
  // The class (the tenth word): binary-only judging takes 00 alone.
  const std::string text = "[GNUPG:] GOODSIG EEEEFFFF00001111 Velto <v@example>\n[GNUPG:] VALIDSIG " + fpr +
                           " 2026-01-01 1767225600 0 4 0 22 10 01 " + primary + "\n";
  EXPECT_TRUE(judge_gpgv_status(good, "", true).has_value());
  EXPECT_TRUE(judge_gpgv_status(text, "").has_value());
  EXPECT_EQ(judge_gpgv_status(text, "", true).error(), SignatureError::TextSignature);
  // In binary-only judging, a good binary signature does not make up for a text signature beside
  // it.
  EXPECT_EQ(judge_gpgv_status(good + text, fpr, true).error(), SignatureError::TextSignature);
  // When both apply, the bad signature is reported before the text signature.
  EXPECT_EQ(judge_gpgv_status(text + "[GNUPG:] BADSIG 1234 x\n", "", true).error(), SignatureError::BadSignature);
}

}  // namespace
}  // namespace velto
