// The run time: posting to the main loop, waiting for it, and the two pools.
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "weft/runtime.h"

namespace {

using namespace std::chrono_literals;

// Spins the default context until `done` or a generous limit.
template <class Pred>
bool pump_until(Pred done) {
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override { weft::attach_main_thread(); }
  void TearDown() override { weft::detach_main_thread(); }
};

TEST_F(MainLoop, PostsFromWorkersRunOnTheMainThreadInOrder) {
  std::vector<int> seen;
  std::atomic<bool> off_main{false};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(weft::post_to_main([&, i] {
        if (!weft::on_main_thread()) off_main = true;
        seen.push_back(i);
      }));
  });
  worker.join();
  ASSERT_TRUE(pump_until([&] { return seen.size() == 100; }));
  EXPECT_FALSE(off_main);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(MainLoop, PostFromTheMainThreadRunsInPlace) {
  bool ran = false;
  EXPECT_TRUE(weft::post_to_main([&] { ran = true; }));
  EXPECT_TRUE(ran);
  auto v = weft::run_on_main([] { return 7; });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
}

TEST_F(MainLoop, RunOnMainFromAWorkerWaitsForTheValue) {
  std::atomic<bool> got{false};
  std::optional<bool> answer;
  std::thread worker([&] {
    answer = weft::run_on_main([] { return weft::on_main_thread(); });
    got = true;
  });
  ASSERT_TRUE(pump_until([&] { return got.load(); }));
  worker.join();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
}

TEST_F(MainLoop, AStoppedLoopDropsWaitingCallsAndRefusesNewOnes) {
  std::atomic<bool> posted{false};
  std::optional<int> answer = 1;
  std::thread worker([&] {
    posted = true;
    answer = weft::run_on_main([] { return 5; });
  });
  while (!posted) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the closure is queued, the loop never runs it
  weft::detach_main_thread();
  worker.join();
  EXPECT_FALSE(answer);
  EXPECT_FALSE(weft::post_to_main([] {}));
  std::thread later([&] { EXPECT_FALSE(weft::run_on_main([] { return 1; })); });
  later.join();
}

TEST(Pools, SpawnRunsEveryTask) {
  constexpr int n = 50;
  std::latch done(n);
  for (int i = 0; i < n; ++i) weft::spawn([&] { done.count_down(); });
  done.wait();
}

TEST(Pools, BlockingJobsThatWaitForEachOtherAllRunUpToTheBound) {
  // Each job waits until all have started: as many as the pool's bound get through at once.
  constexpr int n = weft::kMaxBlockingThreads;
  std::latch started(n);
  std::latch done(n);
  for (int i = 0; i < n; ++i)
    weft::spawn_blocking([&] {
      started.arrive_and_wait();
      done.count_down();
    });
  done.wait();
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

TEST(Pools, AFloodOfBlockingJobsWaitsInOrderOnBoundedThreads) {
  // 2,000 jobs that all block: the pool's bound of threads takes the first ones in the order they
  // came, the rest wait their turn, and every one of them runs once the first are let go.
  constexpr int n = 2000;
  const int base = thread_count();
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int running = 0, most = 0;
  std::vector<int> started;
  std::latch done(n);
  for (int i = 0; i < n; ++i)
    weft::spawn_blocking([&, i] {
      std::unique_lock guard(lock);
      started.push_back(i);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(guard, [&] { return open; });
      --running;
      guard.unlock();
      done.count_down();
    });
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, 20s, [&] { return running >= int(weft::kMaxBlockingThreads); }));
    std::this_thread::sleep_for(100ms);  // room for a thread too many to show up
    EXPECT_EQ(running, int(weft::kMaxBlockingThreads));
    EXPECT_LE(thread_count() - base, int(weft::kMaxBlockingThreads));
    std::vector<int> first(started);
    std::sort(first.begin(), first.end());
    std::vector<int> expected(weft::kMaxBlockingThreads);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(first, expected);
    open = true;
  }
  changed.notify_all();
  done.wait();
  EXPECT_EQ(most, int(weft::kMaxBlockingThreads));
  EXPECT_EQ(started.size(), std::size_t(n));
}

TEST(Pools, AJobPastTheQueuesBoundIsDroppedAtOnce) {
  // With every thread held and the queue full, one more job is let go unrun: what it holds is
  // released at once (a sign-in call then answers as one whose job gave no result).
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  auto hold = [&] {
    std::unique_lock guard(lock);
    ++running;
    changed.notify_all();
    changed.wait(guard, [&] { return open; });
  };
  for (unsigned i = 0; i < weft::kMaxBlockingThreads; ++i) weft::spawn_blocking(hold);
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, 20s, [&] { return running == int(weft::kMaxBlockingThreads); }));
  }
  std::atomic<std::size_t> ran{0};
  for (std::size_t i = 0; i < weft::kMaxQueuedJobs; ++i) weft::spawn_blocking([&] { ++ran; });
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  weft::spawn_blocking([held = std::move(held), &ran] { ++ran; });
  EXPECT_TRUE(watch.expired());
  {
    std::lock_guard guard(lock);
    open = true;
  }
  changed.notify_all();
  EXPECT_TRUE(pump_until([&] { return ran == weft::kMaxQueuedJobs; }));
}

}  // namespace
