// The shell's Windows platform functions as real processes under the system's own tools: the
// boot language from values written with "reg add", the window title from the interface
// language (through the program's --window-title-is mode), the installer started through the
// command interpreter from a folder whose name holds its special characters, the second copy,
// and the Authenticode check of signed, foreign, tampered and unsigned installers.
#include <gtest/gtest.h>
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../support/win_process.h"
#include "main/boot_language.h"
#include "main/command_line.h"
#include "main/process.h"
#include "main/signature.h"
#include "main/start_rules.h"
#include "main/update.h"
#include "shared_signin/text.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;

const std::string app_key = "HKCU\\Software\\velto\\Velto-mirel-desk";
const std::string publisher_key = "HKCU\\Software\\VeltoTestPublisher\\Velto-mirel-desk";

weft::AppConfig config(std::optional<std::string> publisher = {}) {
  weft::AppConfig c;
  c.product_name = "Velto-mirel-desk";
  c.identifier = "io.velto.desktop.mirel-desk";
  c.publisher = std::move(publisher);
  return c;
}

void reg(const std::string& args) {
  auto r = wintest::run("reg " + args);
  ASSERT_EQ(r.status, 0u) << "reg " << args << "\n" << r.out << r.err;
}

void reg_delete_key(const std::string& key) { (void)wintest::run("reg delete \"" + key + "\" /f"); }

void set_language(const std::string& key, const std::string& type, const std::string& data) {
  reg("add \"" + key + "\" /v \"Installer Language\" /t " + type + " /d " + data + " /f");
}

struct BootLanguage : testing::Test {
  void SetUp() override { TearDown(); }
  void TearDown() override {
    reg_delete_key(app_key);
    reg_delete_key(publisher_key);
  }
};

TEST_F(BootLanguage, ReadFromTheInstallersValue) {
  struct Case {
    std::string type, data, lang;
  };
  const Case cases[] = {
      {"REG_SZ", "1065", "fa"},  {"REG_SZ", "+1065", "fa"}, {"REG_SZ", "1033", "en"},
      {"REG_SZ", "2057", "en"},  {"REG_SZ", "3073", "ar"},  {"REG_SZ", "1031", ""},
      {"REG_SZ", "-1065", ""},   {"REG_SZ", "1065x", ""},   {"REG_SZ", "99999999999", ""},
      // A number in the registry: the tool writes 0x429, which is not a decimal number.
      {"REG_DWORD", "1065", ""},
  };
  for (const auto& c : cases) {
    set_language(app_key, c.type, c.data);
    EXPECT_EQ(read_boot_language(config()), c.lang) << c.type << " " << c.data;
  }
}

TEST_F(BootLanguage, MissingKeyOrValueGivesNoLanguage) {
  EXPECT_EQ(read_boot_language(config()), "");
  reg("add \"" + app_key + "\" /v Other /t REG_SZ /d 1065 /f");
  EXPECT_EQ(read_boot_language(config()), "");
}

TEST_F(BootLanguage, PublisherFirstThenTheIdentifiersLabel) {
  set_language(app_key, "REG_SZ", "1025");
  EXPECT_EQ(read_boot_language(config("VeltoTestPublisher")), "ar") << "publisher's key missing";
  set_language(publisher_key, "REG_SZ", "1031");
  EXPECT_EQ(read_boot_language(config("VeltoTestPublisher")), "") << "an unlisted language ends the search";
  set_language(publisher_key, "REG_SZ", "1065");
  EXPECT_EQ(read_boot_language(config("VeltoTestPublisher")), "fa");
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::wstring wide(const std::string& s) { return wintest::widen(s); }

// Waits for the file that the probe writes when it starts.
std::optional<std::string> wait_for(const fs::path& path) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(path)) return read_text(path);
    Sleep(50);
  }
  return std::nullopt;
}

std::vector<std::string> split(const std::string& line) {
  auto args = command_line_arguments(shared_signin::utf8_to_utf16(line).value());
  return args ? *args : std::vector<std::string>{};
}

const fs::path probe = fs::path(wintest::windows_path(VELTO_BINARY_DIR)) / "tests" / "installer_probe.exe";
const fs::path signed_dir = fs::path(wintest::windows_path(VELTO_BINARY_DIR)) / "tests" / "signed-installers";

struct TempDir {
  fs::path path;
  explicit TempDir(const std::wstring& name) {
    path = fs::temp_directory_path() / (std::to_wstring(GetCurrentProcessId()) + L" " + name);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(LaunchInstaller, PathIsNeverReadByTheCommandInterpreter) {
  // Characters that the command interpreter would act on outside quotes, and "%PATH%" and
  // "!OS!", which it would expand even inside them.
  const std::wstring names[] = {L"plain", L"a b & c ^ d", L"%PATH% %OS%", L"!OS! (x);y,z=w 'q' @ ` ~ #",
                                L"\u0645\u06cc\u0632 %TEMP%^&"};
  for (const auto& name : names) {
    TempDir dir(name);
    fs::path installer = dir.path / L"Setup.EXE";
    fs::copy_file(probe, installer);
    auto launched = launch_installer(installer);
    ASSERT_TRUE(launched) << launched.error();
    auto line = wait_for(installer.wstring() + L".args");
    ASSERT_TRUE(line) << "the installer in \"" << installer.string() << "\" never started";
    auto args = split(*line);
    ASSERT_FALSE(args.empty()) << *line;
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), (std::vector<std::string>{"/S", "/UPDATE", "/R"}))
        << *line;
  }
}

TEST(LaunchInstaller, NameOutsideTheCleanedSetIsRefused) {
  TempDir dir(L"refused");
  EXPECT_FALSE(launch_installer(dir.path / L"a&b.exe"));
  EXPECT_FALSE(launch_installer(dir.path / L"%OS%.msi"));
}

TEST(LaunchInstaller, ProgramThatCannotStartIsTheSystemsError) {
  TempDir dir(L"appimage");
  auto launched = launch_installer(dir.path / L"missing.AppImage");
  ASSERT_FALSE(launched);
  EXPECT_NE(launched.error().find("(os error "), std::string::npos) << launched.error();
}

// A folder that Windows cannot keep as a current folder (longer than 258 characters), or one
// that is not there, is no place to start the installer in: the launch fails, rather than the
// command interpreter starting elsewhere and "started" being answered.
TEST(LaunchInstaller, FolderThatCannotBeTheCurrentOneIsALaunchError) {
  TempDir dir(L"long");
  fs::path deep = dir.path;
  for (std::size_t left; (left = 277 - deep.native().size()) > 0;) deep /= std::wstring(left > 70 ? 60 : left - 1, L'd');
  ASSERT_EQ(deep.native().size(), 277u);
  fs::create_directories(L"\\\\?\\" + deep.native());
  ASSERT_TRUE(CopyFileW(probe.c_str(), (L"\\\\?\\" + (deep / L"Setup.exe").native()).c_str(), FALSE));
  for (const fs::path& installer : {deep / L"Setup.exe", dir.path / L"missing" / L"Setup.exe"}) {
    auto launched = launch_installer(installer);
    ASSERT_FALSE(launched) << "answered started for " << installer.string();
    EXPECT_NE(launched.error().find("(os error "), std::string::npos) << launched.error();
  }
}

// Bytes that are not UTF-8 in an argument become U+FFFD each; the rest of the text stays.
TEST(ProcessStart, IllFormedUtf8ReplacesOnlyTheBadBytes) {
  TempDir dir(L"utf8");
  fs::copy_file(probe, dir.path / L"probe.exe");
  std::string program = (dir.path / L"probe.exe").string();
  ProcessSpec by_argv;
  by_argv.argv = {program, "\xff\xfe bad utf8"};
  ProcessSpec by_line;
  by_line.command_line = "\"" + program + "\" \"\xff\xfe bad utf8\"";
  for (const ProcessSpec& spec : {by_argv, by_line}) {
    fs::remove(dir.path / L"probe.exe.args");
    auto r = run_and_wait(spec);
    ASSERT_TRUE(r) << r.error();
    auto args = split(read_text(dir.path / L"probe.exe.args"));
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], "\uFFFD\uFFFD bad utf8");
  }
}

// A start passes only its own handles: an inheritable pipe end that another thread has just
// made for its own child is not handed to this one (it would hold that pipe open).
TEST(ProcessStart, ChildGetsOnlyItsOwnHandles) {
  // A name of its own each run: the sleeping child keeps its folder from being removed.
  TempDir dir(L"inherit " + std::to_wstring(GetTickCount64()));
  fs::copy_file(probe, dir.path / L"probe.exe");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end, write_end;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 0));
  ProcessSpec spec;
  spec.argv = {(dir.path / L"probe.exe").string(), "/sleep"};
  spec.in = Stdio::Null;
  spec.out = Stdio::Null;
  spec.err = Stdio::Null;
  auto started = spawn_detached(spec);
  CloseHandle(write_end);
  ASSERT_TRUE(started) << started.error();
  DWORD available = 0;
  EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr))
      << "the sleeping child holds the other start's pipe end";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(read_end);
}

TEST(SecondCopy, OwnProgramWithTheAddressAsItsOnlyArgument) {
  TempDir dir(L"second copy");
  fs::path out = dir.path / L"second-copy.txt";
  SetEnvironmentVariableW(L"VELTO_TEST_SECOND_COPY_OUT", out.wstring().c_str());
  const std::string address = "https://app.velto.io/app/mirel-desk?x=a%20b&y=2#f";
  auto started = start_second_copy(address);
  SetEnvironmentVariableW(L"VELTO_TEST_SECOND_COPY_OUT", nullptr);
  ASSERT_TRUE(started) << started.error();
  auto line = wait_for(out);
  ASSERT_TRUE(line);
  auto args = split(*line);
  ASSERT_EQ(args.size(), 2u) << *line;
  EXPECT_EQ(fs::path(wide(args[0])), fs::path(wide(wintest::own_path())));
  EXPECT_EQ(args[1], address);
}

// "reg" and "cmd" planted in the current folder, which a bare name would find before the
// system folder, are never started.
TEST_F(BootLanguage, SystemToolsComeFromTheSystemFolder) {
  TempDir planted(L"planted tools");
  for (const wchar_t* tool : {L"reg.exe", L"cmd.exe"}) fs::copy_file(probe, planted.path / tool);
  TempDir folder(L"installer");
  fs::copy_file(probe, folder.path / L"Setup.exe");
  set_language(app_key, "REG_SZ", "1065");

  wchar_t old[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, old), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(planted.path.c_str()));
  std::string language = read_boot_language(config());
  auto launched = launch_installer(folder.path / L"Setup.exe");
  SetCurrentDirectoryW(old);

  EXPECT_EQ(language, "fa");
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_TRUE(wait_for(folder.path / L"Setup.exe.args")) << "the installer started through the system's cmd";
  EXPECT_FALSE(fs::exists(planted.path / L"reg.exe.args"));
  EXPECT_FALSE(fs::exists(planted.path / L"cmd.exe.args"));
}

// Trusts the fixtures' throw-away root for this user (the Wine prefix is the run's own).
void trust_test_root() {
  std::string der = read_text(signed_dir / "root.der");
  ASSERT_FALSE(der.empty());
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                               nullptr));
  CertCloseStore(store, 0);
}

TEST(InstallerSignature, AuthenticodeSignerMustBeThePublisher) {
  const TrustedPublisher velto{{}, {}, "Velto"};
  auto verdict = [&](const std::string& file, const TrustedPublisher& who) {
    return verify_installer(signed_dir / file, who);
  };
  using E = SignatureError;
  trust_test_root();
  for (std::string kind : {".exe", ".msi"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(verdict("unsigned" + kind, velto).error(), E::Unsigned);
    EXPECT_TRUE(verdict("good" + kind, velto));
    EXPECT_TRUE(verdict("good" + kind, velto)) << "the same file again";
    EXPECT_EQ(verdict("stranger" + kind, velto).error(), E::Untrusted) << "the right name under an unknown root";
    EXPECT_EQ(verdict("good" + kind, TrustedPublisher{{}, {}, "Velt"}).error(), E::WrongSigner);
    EXPECT_EQ(verdict("good" + kind, TrustedPublisher{}).error(), E::NoPublisher);
    EXPECT_EQ(verdict("other" + kind, velto).error(), E::WrongSigner);
    EXPECT_EQ(verdict("missing" + kind, velto).error(), E::Unreadable);
  }
  // Wine checks the digest of a program but not of a package, so only the program's is tried.
  EXPECT_FALSE(verdict("tampered.exe", velto)) << "a changed byte of code";
  EXPECT_EQ(verdict("good.appimage", velto).error(), E::Unverifiable);
}

}  // namespace

int main(int argc, char** argv) {
  // The window title for the interface language that Wine took from the locale variables it
  // was started with (CTest sets them: see tests/windows.cmake).
  if (argc == 3 && std::string(argv[1]) == "--window-title-is") {
    const std::string persian = "\u0645\u06cc\u0632\u0650 \u0645\u06cc\u0631\u0644";
    const std::string want = std::string(argv[2]) == "persian" ? persian : "Mirel Desk";
    std::string title = velto::window_title();
    std::printf("interface language 0x%04x, title %s\n", GetUserDefaultUILanguage(), title == want ? "as expected" : "wrong");
    return title == want ? 0 : 1;
  }
  // Started as the second copy: record how, and end.
  wchar_t out[32768];
  DWORD n = GetEnvironmentVariableW(L"VELTO_TEST_SECOND_COPY_OUT", out, 32768);
  if (n > 0 && n < 32768 && argc == 2) {
    std::wstring path(out, n), part = path + L".part";
    std::ofstream(fs::path(part), std::ios::binary)
        << shared_signin::utf16_to_utf8(reinterpret_cast<const char16_t*>(GetCommandLineW())).value_or("");
    return MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
