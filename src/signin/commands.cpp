// The five sign-in commands. velto_signin_state runs in place on the main thread; the dispatcher
// moves the other four onto a worker, and each of them queues one job on the blocking pool
// and answers from the job's end, so no worker waits for the network.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "shared_signin/context.h"
#include "shared_signin/folder.h"
#include "signin/jobs.h"
#include "signin/log.h"
#include "signin/own_page.h"
#include "signin/signin.h"
#include "signin/state.h"
#include "weft/fatal.h"
#include "weft/runtime.h"

namespace velto {

namespace {

namespace ss = shared_signin;

using Then = std::function<void(std::optional<JobResult>)>;

// Owned by the queued closure: a job that never delivers its result (dropped unrun, or
// thrown out of) still answers, with nothing.
struct Pending {
  Then then;
  bool delivered = false;
  void deliver(std::optional<JobResult> result) {
    delivered = true;
    then(std::move(result));
  }
  ~Pending() {
    if (!delivered && then) then(std::nullopt);
  }
};

void queue_job(std::function<JobResult()> job, Then then) {
  auto pending = std::make_shared<Pending>();
  pending->then = std::move(then);
  auto run = [pending, job = std::move(job)]() mutable {
    std::optional<JobResult> result;
    try {
      result = job();
    } catch (...) {
      return;  // no result: the pending answer goes out as "worker"
    }
    pending->deliver(std::move(result));
  };
  try {
    weft::spawn_blocking(std::move(run));
  } catch (const std::system_error& e) {
    weft::fatal(std::string("queueing a sign-in job on the blocking pool failed: ") + e.what());
  }
}

void answer(weft::Reply& reply, const JobResult& result) {
  if (result) {
    reply.ok(*result ? "true" : "false");
  } else {
    reply.err(ss::to_text(result.error()));
  }
}

// Mint and share: the text argument, then the own page, then the switch, then the job.
void record_command(weft::Invoke& call, std::string_view key, JobResult (*job)(std::filesystem::path, std::string)) {
  auto text = weft::arg_text(call, key);
  if (!text) return call.reply.err(text.error());
  if (!is_own_page(call)) return call.reply.err("no");
  if (!shared_signin_enabled()) return call.reply.ok("false");
  std::filesystem::path dir = ss::shared_signin_dir();
  queue_job([job, dir = std::move(dir), text = std::move(*text)]() mutable { return job(std::move(dir), std::move(text)); },
            [reply = call.reply](std::optional<JobResult> result) mutable {
              if (!result) return reply.err("worker");
              answer(reply, *result);
            });
}

// Both forgets: off answers false at once; otherwise one forget job. `then` gets the job's
// result, or nothing when the job gave none. With `here`, the new stamp counts as seen before
// it is written, so that the watcher never acts on this page's own sign-out.
void forget_shared_signin(Then then, bool here) {
  if (!shared_signin_enabled()) return then(JobResult(false));
  queue_job(
      [dir = ss::shared_signin_dir(), here]() mutable {
        if (!here) return forget_job(std::move(dir));
        return forget_job(std::move(dir), [](std::int64_t stamp) { (void)raise_last_seen_signout(stamp); });
      },
      std::move(then));
}

// After a sign-out from this page: take the new stamp as seen, so the watcher does not act on
// it a second time, and reload the panel with no cookie left. The navigation waits for the
// clear to finish: one that raced it could keep the old session's cookie.
void clean_up_here(const weft::Window& window) {
  raise_last_seen_signout(ss::read_signed_out_at(ss::shared_signin_dir()));
  signin_log("forget: this app clears its cookies now");
  auto panel = weft::parse_url(PANEL_URL);
  auto navigate = [window, panel] {
    if (panel) (void)window.navigate(*panel);
  };
  if (!window.clear_browsing_data(navigate)) navigate();
}

}  // namespace

void velto_signin_state(weft::Invoke& call) {
  if (!is_own_page(call)) return call.reply.err("no");
  bool signed_in = false;
  if (shared_signin_enabled()) {
    ss::SigninContext context = ss::make_signin_context();
    auto record = ss::read_shared_record(context);
    signed_in = record && record->has_value();
  }
  call.reply.ok(signed_in ? R"({"signed_in":true})" : R"({"signed_in":false})");
}

void velto_signin_mint(weft::Invoke& call) { record_command(call, "access", mint_job); }

void velto_signin_share(weft::Invoke& call) { record_command(call, "ticket", adopt_job); }

void velto_signin_forget(weft::Invoke& call) {
  forget_shared_signin(
      [reply = call.reply](std::optional<JobResult> result) mutable {
        if (!result) return reply.err("worker");
        answer(reply, *result);
      },
      false);
}

void velto_signin_forget_here(weft::Invoke& call) {
  if (!is_own_page(call)) return call.reply.err("no");
  forget_shared_signin(
      [reply = call.reply, window = call.window](std::optional<JobResult> result) mutable {
        if (!result) return reply.err("worker");
        if (result->has_value()) clean_up_here(window);
        answer(reply, *result);
      },
      true);
}

}  // namespace velto
