#pragma once
#include <memory>
#include <optional>

namespace weft {
template <class F>
auto run_on_main(F&& fn) -> std::optional<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<T>, "run_on_main needs a value; return bool for side effects");
  if (on_main_thread()) return std::optional<T>(fn());
  // Only the posted closure holds the promise: a loop that stops before running the closure
  // drops it, the promise breaks, and the wait below ends.
  std::future<T> future;
  {
    auto promise = std::make_shared<std::promise<T>>();
    future = promise->get_future();
    auto task = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    if (!post_to_main([promise = std::move(promise), task] { promise->set_value((*task)()); })) return std::nullopt;
  }
  try {
    return std::optional<T>(future.get());
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}
}  // namespace weft
