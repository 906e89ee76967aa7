// Worker threads, the blocking pool and the way back to the main loop.
#include "weft/runtime.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal.h"

namespace weft {
namespace {

// The pools and the main queue are never destroyed: detached threads may still touch them
// while the process ends.
struct WorkerPool {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool started = false;

  void start() {
    unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) std::thread([this] { loop(); }).detach();
    started = true;
  }
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [&] { return !tasks.empty(); });
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
};

struct BlockingPool {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  unsigned threads = 0;
  unsigned idle = 0;
  static constexpr auto kKeepAlive = std::chrono::seconds(10);

  void loop() {
    std::unique_lock guard(lock);
    for (;;) {
      ++idle;
      bool got = wake.wait_for(guard, kKeepAlive, [&] { return !jobs.empty(); });
      --idle;
      if (!got) {
        --threads;
        return;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      guard.unlock();
      job();
      job = nullptr;
      guard.lock();
    }
  }
};

struct MainQueue {
  std::mutex lock;
  std::deque<std::function<void()>> items;
  bool open = false;
  bool scheduled = false;
  std::thread::id main_id;
  bool main_known = false;
};

WorkerPool& workers() {
  static auto* pool = new WorkerPool;
  return *pool;
}
BlockingPool& blocking() {
  static auto* pool = new BlockingPool;
  return *pool;
}
MainQueue& main_queue() {
  static auto* queue = new MainQueue;
  return *queue;
}

gboolean drain_main_queue(gpointer) {
  auto& q = main_queue();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard guard(q.lock);
      if (q.items.empty() || !q.open) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(q.items.front());
      q.items.pop_front();
    }
    fn();
  }
}

}  // namespace

void spawn(std::function<void()> task) {
  auto& pool = workers();
  {
    std::lock_guard guard(pool.lock);
    if (!pool.started) pool.start();
    pool.tasks.push_back(std::move(task));
  }
  pool.wake.notify_one();
}

void spawn_blocking(std::function<void()> job) {
  auto& pool = blocking();
  std::function<void()> dropped;
  bool grow = false;
  {
    std::lock_guard guard(pool.lock);
    if (pool.jobs.size() >= kMaxQueuedJobs) {
      dropped = std::move(job);
    } else {
      pool.jobs.push_back(std::move(job));
      // Every idle thread may already be claimed by an earlier job that has not been taken.
      grow = pool.idle < pool.jobs.size() && pool.threads < kMaxBlockingThreads;
      if (grow) ++pool.threads;
    }
  }
  if (dropped) {
    dropped = nullptr;  // outside the lock: dropping a job may answer its call
    return;
  }
  if (grow) {
    try {
      std::thread([&pool] { pool.loop(); }).detach();
    } catch (const std::system_error&) {
      // The queued job waits for a running thread; with none at all, the caller hears of it.
      std::function<void()> orphan;
      {
        std::lock_guard guard(pool.lock);
        if (--pool.threads == 0 && !pool.jobs.empty()) {
          orphan = std::move(pool.jobs.back());
          pool.jobs.pop_back();
        }
      }
      if (orphan) {
        orphan = nullptr;
        throw;
      }
    }
  }
  pool.wake.notify_one();
}

bool on_main_thread() {
  auto& q = main_queue();
  std::lock_guard guard(q.lock);
  return q.main_known && q.main_id == std::this_thread::get_id();
}

bool post_to_main(std::function<void()> fn) {
  auto& q = main_queue();
  {
    std::lock_guard guard(q.lock);
    if (!q.open) return false;
    if (!(q.main_known && q.main_id == std::this_thread::get_id())) {
      q.items.push_back(std::move(fn));
      if (!q.scheduled) {
        q.scheduled = true;
        // Always queued on the default context (never run in the caller's thread).
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, drain_main_queue, nullptr, nullptr);
        g_source_attach(source, g_main_context_default());
        g_source_unref(source);
      }
      return true;
    }
  }
  fn();
  return true;
}

void attach_main_thread() {
  auto& q = main_queue();
  std::lock_guard guard(q.lock);
  q.main_id = std::this_thread::get_id();
  q.main_known = true;
  q.open = true;
}

void detach_main_thread() {
  auto& q = main_queue();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard guard(q.lock);
    q.open = false;
    dropped.swap(q.items);
  }
  // Dropping the closures breaks the promises of callers that wait for them.
  dropped.clear();
}

}  // namespace weft
