// The shared sign-in folder, the device lock and the stamp on Windows files, including the
// lock between several processes.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>

#include "../support/win_process.h"
#include "shared_signin/folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace shared_signin;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("signin-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        std::to_string(GetTickCount64()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct EnvVar {
  std::wstring name;
  std::wstring old;
  bool had;
  EnvVar(const wchar_t* n, const wchar_t* value) : name(n) {
    wchar_t buf[32768];
    DWORD len = GetEnvironmentVariableW(n, buf, 32768);
    had = len > 0;
    old.assign(buf, len);
    SetEnvironmentVariableW(n, value);
    // The library reads the C run-time's copy of the environment.
    _wputenv_s(n, value ? value : L"");
  }
  ~EnvVar() {
    SetEnvironmentVariableW(name.c_str(), had ? old.c_str() : nullptr);
    _wputenv_s(name.c_str(), had ? old.c_str() : L"");
  }
};

void set_last_write(const fs::path& file, std::chrono::system_clock::time_point when) {
  HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                   when.time_since_epoch()).count() + 116444736000000000LL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
}

TEST(SigninDirWindows, FolderRule) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  fs::path temp = fs::path(tmp);
  {
    EnvVar a(L"VELTO_SIGNIN_DIR", nullptr), b(L"XDG_RUNTIME_DIR", nullptr), h(L"HOME", nullptr);
    EXPECT_EQ(shared_signin_dir(), temp / "velto-signin-84222325");
  }
  {
    EnvVar a(L"VELTO_SIGNIN_DIR", L""), b(L"XDG_RUNTIME_DIR", L"C:\\run"), h(L"HOME", L"/home/user");
    EXPECT_EQ(shared_signin_dir(), fs::path(L"C:\\run") / "velto-signin-09ba673d");
  }
  {
    EnvVar a(L"VELTO_SIGNIN_DIR", L"D:\\some\\where"), b(L"XDG_RUNTIME_DIR", L"C:\\run");
    EXPECT_EQ(shared_signin_dir(), fs::path(L"D:\\some\\where"));
  }
}

// Names outside the ANSI code page: the hash is over HOME's UTF-8 bytes, as a sibling shell
// computes it ("C:\Users\Юзер" hashes to a116bdbd), and the folders are used as named.
TEST(SigninDirWindows, NamesOutsideTheCodePage) {
  TempDir temp;
  {
    EnvVar a(L"VELTO_SIGNIN_DIR", nullptr), h(L"HOME", L"C:\\Users\\\u042e\u0437\u0435\u0440");
    EnvVar b(L"XDG_RUNTIME_DIR", (temp.path / L"\u0440\u0430\u043d").c_str());
    EXPECT_EQ(shared_signin_dir(), temp.path / L"\u0440\u0430\u043d" / "velto-signin-a116bdbd");
  }
  fs::path dir = temp.path / L"\u0432\u0445\u043e\u0434 \u767b\u5f55";
  EnvVar a(L"VELTO_SIGNIN_DIR", dir.c_str());
  ASSERT_EQ(shared_signin_dir(), dir);
  auto lock = acquire_device_lock(shared_signin_dir(), 0s);
  ASSERT_TRUE(lock) << "the lock in the folder as named";
  EXPECT_TRUE(fs::exists(dir / "device.lock"));
  EXPECT_FALSE(acquire_device_lock(shared_signin_dir(), 0s)) << "held";
  release_device_lock(*lock);
  EXPECT_TRUE(acquire_device_lock(shared_signin_dir(), 0s)) << "free again";
}

TEST(DeviceLockWindows, HeldThenReleasedAndSharedForReading) {
  TempDir dir;
  fs::path sub = dir.path / "a" / "b";
  auto lock = acquire_device_lock(sub, 3s);
  ASSERT_TRUE(lock);
  fs::path file = sub / "device.lock";
  // Another shell may open it for reading while it is held (it must share deletion too).
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  char buf[64];
  DWORD n = 0;
  ReadFile(h, buf, sizeof buf, &n, nullptr);
  CloseHandle(h);
  std::string content(buf, n);
  EXPECT_EQ(content, std::to_string(GetCurrentProcessId()) + "\n") << "readable while held";

  auto start = std::chrono::steady_clock::now();
  auto second = acquire_device_lock(sub, 300ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), LockError::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  release_device_lock(*lock);
  EXPECT_FALSE(fs::exists(file));
  release_device_lock(*lock);  // a second release does nothing
  auto third = acquire_device_lock(sub, 0s);
  ASSERT_TRUE(third) << "free again at the first attempt";
}

TEST(DeviceLockWindows, StaleFileIsTakenOverFutureFileIsNot) {
  TempDir dir;
  fs::path file = dir.path / "device.lock";
  std::ofstream(file) << "1\n";
  set_last_write(file, std::chrono::system_clock::now() - 21s);
  auto lock = acquire_device_lock(dir.path, 0s);
  ASSERT_TRUE(lock) << "a file last written 21 s ago is stale";
  release_device_lock(*lock);

  std::ofstream(file) << "1\n";
  set_last_write(file, std::chrono::system_clock::now() + 1h);
  auto fresh = acquire_device_lock(dir.path, 100ms);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), LockError::TimedOut);

  set_last_write(file, std::chrono::system_clock::now() - 10s);
  EXPECT_FALSE(acquire_device_lock(dir.path, 100ms));
}

// A folder named like the lock file, left long ago, is no sibling's lock: it is set aside
// (deleted when empty, else renamed) and the lock taken, with no retry that never ends.
TEST(DeviceLockWindows, StaleFolderInTheLockFilesPlaceIsSetAside) {
  for (bool empty : {false, true}) {
    TempDir dir;
    fs::path folder = dir.path / "device.lock";
    fs::create_directories(folder);
    if (!empty) std::ofstream(folder / "x") << "x";
    HANDLE h = CreateFileW(folder.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                     (std::chrono::system_clock::now() - 1h).time_since_epoch()).count() + 116444736000000000LL;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);
    // On a thread of its own, so that a wait without end fails the test instead of hanging it.
    auto outcome = std::make_shared<std::promise<std::optional<LockError>>>();
    auto done = outcome->get_future();
    std::thread([outcome, path = dir.path] {
      auto lock = acquire_device_lock(path, 300ms);
      outcome->set_value(lock ? std::nullopt : std::optional<LockError>(lock.error()));
    }).detach();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "still retrying; empty folder: " << empty;
    auto error = done.get();
    EXPECT_FALSE(error) << "the lock is taken, not " << to_text(*error);
    EXPECT_FALSE(fs::is_directory(folder)) << "the folder is set aside";
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path)) entries += e.path().filename().string().starts_with("device.lock.aside-");
    EXPECT_EQ(entries, empty ? 0u : 1u) << "an empty folder is deleted, one with something in it renamed";
  }
}

TEST(DeviceLockWindows, ReleaseAfterTakeOverLeavesTheNewHoldersFile) {
  TempDir dir;
  auto first = acquire_device_lock(dir.path, 0s);
  ASSERT_TRUE(first);
  fs::path file = dir.path / "device.lock";
  // Another shell found it stale and took it over: our file went, theirs stands there.
  set_last_write(file, std::chrono::system_clock::now() - 30s);
  ASSERT_TRUE(DeleteFileW(file.c_str())) << "the lock file is shared for deletion";
  release_device_lock(*first);
  std::ofstream(file) << "2\n";
  EXPECT_TRUE(fs::exists(file));
}

TEST(SignedOutAtWindows, WrittenAndRead) {
  TempDir dir;
  EXPECT_EQ(read_signed_out_at(dir.path), 0);
  ASSERT_TRUE(write_signed_out_at(dir.path, 1767225600123));
  EXPECT_EQ(read_signed_out_at(dir.path), 1767225600123);
  ASSERT_TRUE(write_signed_out_at(dir.path, 5));
  std::ifstream in(dir.path / "signed-out-at", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "5\n");
}

// Something other than a plain file in the stamp's place is never written into: a folder is
// set aside and a stamp of our own made; a FIFO that CTest makes beforehand on the Unix side
// (Wine shows it as a pipe) is left alone. Wine has no reparse points to show.
TEST(SignedOutAtWindows, NeverWrittenIntoWhatIsNotAPlainFile) {
  TempDir dir;
  fs::create_directories(dir.path / "signed-out-at" / "x");
  EXPECT_TRUE(write_signed_out_at(dir.path, 5));
  EXPECT_EQ(read_signed_out_at(dir.path), 5);
  EXPECT_TRUE(fs::is_regular_file(dir.path / "signed-out-at"));

  fs::path fifo_dir = fs::path(wintest::windows_path(VELTO_BINARY_DIR)) / "tests" / "stamp-fifo";
  if (!fs::exists(fifo_dir)) GTEST_SKIP() << "no FIFO made for this run";
  // On a thread of its own: a write into a FIFO without a reader would never return.
  auto outcome = std::make_shared<std::promise<bool>>();
  auto done = outcome->get_future();
  std::thread([outcome, fifo_dir] { outcome->set_value(write_signed_out_at(fifo_dir, 5)); }).detach();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the write is stuck in the FIFO";
  // Wine can neither delete nor rename a FIFO, so it cannot be set aside here: nothing is
  // written, and it still reads as no stamp.
  EXPECT_FALSE(done.get());
  EXPECT_EQ(read_signed_out_at(fifo_dir), 0);
}

// A child of the process test: takes the lock `rounds` times and adds one to the counter.
int child_main(const fs::path& dir, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto lock = acquire_device_lock(dir, 20s);
    if (!lock) return 3;
    fs::path counter = dir / "counter";
    long value = 0;
    {
      std::ifstream in(counter);
      in >> value;
    }
    Sleep(2);
    {
      std::ofstream out(counter, std::ios::trunc);
      out << value + 1;
    }
    release_device_lock(*lock);
  }
  return 0;
}

TEST(DeviceLockProcessesWindows, NeverOverlapAndLoseNoUpdate) {
  TempDir dir;
  constexpr int children = 4, rounds = 25;
  std::vector<HANDLE> started;
  for (int i = 0; i < children; ++i) {
    HANDLE p = wintest::start("\"" + wintest::own_path() + "\" --lock-child \"" + dir.path.string() + "\" " +
                                  std::to_string(rounds),
                              {}, nullptr, nullptr, false);
    ASSERT_NE(p, nullptr);
    started.push_back(p);
  }
  for (HANDLE p : started) {
    ASSERT_EQ(WaitForSingleObject(p, 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(p, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(p);
  }
  std::ifstream in(dir.path / "counter");
  long value = 0;
  in >> value;
  EXPECT_EQ(value, children * rounds);
  EXPECT_FALSE(fs::exists(dir.path / "device.lock"));
}

// A child of the stale-takers test: each round it waits for the file "go-<round>", takes the
// lock once, marks its presence exclusively, counts, and leaves "done-<round>-<index>" holding
// '0', or '1' when another holder was inside, '2' when the lock was not taken.
int stale_child(const fs::path& dir, int rounds, int index) {
  for (int r = 0; r < rounds; ++r) {
    while (!fs::exists(dir / ("go-" + std::to_string(r)))) Sleep(1);
    char outcome = '0';
    auto lock = acquire_device_lock(dir / "shared", 5s);
    if (!lock) {
      outcome = '2';
    } else {
      HANDLE inside = CreateFileW((dir / "inside").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (inside == INVALID_HANDLE_VALUE) {
        outcome = '1';
      } else {
        long value = 0;
        {
          std::ifstream in(dir / "counter");
          in >> value;
        }
        Sleep(3);
        std::ofstream(dir / "counter", std::ios::trunc) << value + 1;
        CloseHandle(inside);
      }
      release_device_lock(*lock);
    }
    // Written aside and renamed, so the parent never reads a half-made file.
    fs::path done = dir / ("done-" + std::to_string(r) + "-" + std::to_string(index));
    std::ofstream(done.string() + ".part") << outcome;
    fs::rename(done.string() + ".part", done);
  }
  return 0;
}

// A taker's outcome, or 'x'. The taker's rename holds the file open for deletion a moment
// after the new name appears, so it is opened sharing deletion (a plain stream is refused then).
char read_outcome(const fs::path& done) {
  HANDLE h = CreateFileW(done.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 'x';
  char outcome = 'x';
  DWORD n = 0;
  if (!ReadFile(h, &outcome, 1, &n, nullptr) || n != 1) outcome = 'x';
  CloseHandle(h);
  return outcome;
}

// Several processes meet one stale lock file at the same moment, round after round: one
// holder at a time, no update lost.
TEST(DeviceLockProcessesWindows, SimultaneousStaleTakersNeverOverlap) {
  TempDir dir;
  constexpr int children = 6, rounds = 15;
  fs::create_directories(dir.path / "shared");
  std::ofstream(dir.path / "counter") << 0;
  std::vector<HANDLE> started;
  for (int i = 0; i < children; ++i) {
    HANDLE p = wintest::start("\"" + wintest::own_path() + "\" --stale-child \"" + dir.path.string() + "\" " +
                                  std::to_string(rounds) + " " + std::to_string(i),
                              {}, nullptr, nullptr, false);
    ASSERT_NE(p, nullptr);
    started.push_back(p);
  }
  fs::path file = dir.path / "shared" / "device.lock";
  int overlaps = 0, missed = 0;
  for (int r = 0; r < rounds; ++r) {
    std::ofstream(file) << "999999\n";
    set_last_write(file, std::chrono::system_clock::now() - 30s);
    std::ofstream(dir.path / ("go-" + std::to_string(r)));
    for (int i = 0; i < children; ++i) {
      fs::path done = dir.path / ("done-" + std::to_string(r) + "-" + std::to_string(i));
      for (int wait = 0; wait < 3000 && !fs::exists(done); ++wait) Sleep(10);
      char outcome = read_outcome(done);
      overlaps += outcome == '1';
      missed += outcome != '0' && outcome != '1';
      EXPECT_TRUE(outcome == '0' || outcome == '1') << "round " << r << ", taker " << i << ": " << outcome;
    }
  }
  for (HANDLE p : started) {
    EXPECT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
    CloseHandle(p);
  }
  EXPECT_EQ(overlaps, 0) << "rounds with two holders at once";
  EXPECT_EQ(missed, 0);
  long value = 0;
  std::ifstream(dir.path / "counter") >> value;
  EXPECT_EQ(value, children * rounds - overlaps) << "lost updates";
  EXPECT_EQ(overlaps + missed, 0);
}

TEST(DeviceLockProcessesWindows, LockOfAnotherProcessTimesOutThenFrees) {
  TempDir dir;
  HANDLE p = wintest::start("\"" + wintest::own_path() + "\" --lock-hold \"" + dir.path.string() + "\" 1500", {},
                            nullptr, nullptr, false);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 200 && !fs::exists(dir.path / "device.lock"); ++i) Sleep(20);
  auto busy = acquire_device_lock(dir.path, 200ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), LockError::TimedOut);
  auto later = acquire_device_lock(dir.path, 10s);
  EXPECT_TRUE(later) << "taken once the other process let go";
  WaitForSingleObject(p, 30000);
  CloseHandle(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--lock-child") return child_main(argv[2], std::stoi(argv[3]));
  if (argc == 5 && std::string(argv[1]) == "--stale-child")
    return stale_child(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  if (argc == 4 && std::string(argv[1]) == "--lock-hold") {
    auto lock = acquire_device_lock(argv[2], 5s);
    if (!lock) return 3;
    Sleep(static_cast<DWORD>(std::stoi(argv[3])));
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
