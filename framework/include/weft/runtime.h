// The async run time: worker threads for async commands, a blocking pool for jobs,
// and the way back to the main loop.
#pragma once
#include <functional>
#include <future>
#include <type_traits>

namespace weft {

// Detached task on a worker thread.
void spawn(std::function<void()> task);
// One job on the blocking pool (a thread per job when the pool is busy).
void spawn_blocking(std::function<void()> job);

bool on_main_thread();
// Posts `fn` to the main loop; false when the loop is gone.
bool post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its value; runs it in place when already there.
// Answers nothing when the main loop is gone.
template <class F>
auto run_on_main(F&& fn) -> std::optional<std::invoke_result_t<F>>;

}  // namespace weft

#include "weft/runtime_impl.h"
