// The async run time: worker threads for async commands, a blocking pool for jobs,
// and the way back to the main loop.
#pragma once
#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>

namespace weft {

// Detached task on a worker thread.
void spawn(std::function<void()> task);
// Sign-in jobs wait on the device lock, the network and the credential store, and the device
// lock lets one of them work at a time anyway: a few threads keep the network waits apart, and
// what a page sends beyond that waits its turn in the queue instead of becoming threads.
inline constexpr unsigned kMaxBlockingThreads = 8;
// Each queued job holds its call's reply; past this many a job is dropped unrun (its call is then
// answered as one whose job gave no result). Far above what a page's own sign-in ever queues.
inline constexpr std::size_t kMaxQueuedJobs = 65536;

// One job on the blocking pool: a new thread while the pool is busy and below its bound, else
// the job waits its turn; jobs start in the order they were queued. Throws std::system_error
// when the pool has no thread and cannot start one.
void spawn_blocking(std::function<void()> job);

bool on_main_thread();
// Posts `fn` to the main loop; false when the loop is gone.
bool post_to_main(std::function<void()> fn);

// Makes the calling thread the main thread, whose default GLib context serves post_to_main;
// run() does this when its loop starts. The detach drops closures that have not run (their
// waiters get nothing) and makes post_to_main fail from then on.
void attach_main_thread();
void detach_main_thread();

// Runs `fn` on the main thread and waits for its value; runs it in place when already there.
// Answers nothing when the main loop is gone.
template <class F>
auto run_on_main(F&& fn) -> std::optional<std::invoke_result_t<F>>;

}  // namespace weft

#include "weft/runtime_impl.h"
