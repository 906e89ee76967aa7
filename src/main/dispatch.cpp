// The one command handler: exact names, synchronous bodies in place, asynchronous ones as
// detached tasks on the framework's workers.
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "main/commands.h"
#include "signin/signin.h"
#include "weft/fatal.h"
#include "weft/runtime.h"

namespace velto {

namespace {

enum class Runs { InPlace, OnWorker };

struct Command {
  std::string_view name;
  void (*body)(weft::Invoke&);
  Runs runs;
};

constexpr Command COMMANDS[] = {
    {"tts_stop", tts_stop, Runs::InPlace},
    {"tts_speak", tts_speak, Runs::InPlace},
    {"tts_available", tts_available, Runs::InPlace},
    {"velto_gate_open", velto_gate_open, Runs::InPlace},
    {"velto_gate_show", velto_gate_show, Runs::InPlace},
    {"velto_app_ready", velto_app_ready, Runs::InPlace},
    {"velto_window_ctl", velto_window_ctl, Runs::OnWorker},
    {"velto_open_window", velto_open_window, Runs::OnWorker},
    {"velto_open_app_window", velto_open_app_window, Runs::InPlace},
    {"velto_update_begin", velto_update_begin, Runs::InPlace},
    {"velto_update_chunk", velto_update_chunk, Runs::InPlace},
    {"velto_update_install", velto_update_install, Runs::InPlace},
    {"velto_signin_state", velto_signin_state, Runs::InPlace},
    {"velto_signin_mint", velto_signin_mint, Runs::OnWorker},
    {"velto_signin_share", velto_signin_share, Runs::OnWorker},
    {"velto_signin_forget", velto_signin_forget, Runs::OnWorker},
    {"velto_signin_forget_here", velto_signin_forget_here, Runs::OnWorker},
};

void gate(weft::Invoke& call) {
  if (!is_own_page(call)) return call.reply.err("gate: not the application's own page");
  if (auto shown = call.window.show(); !shown) return call.reply.err(shown.error());
  call.reply.ok("null");
}

}  // namespace

bool dispatch_command(weft::Invoke& call) {
  for (const Command& command : COMMANDS) {
    if (command.name != call.command) continue;
    if (command.runs == Runs::InPlace) {
      command.body(call);
    } else {
      auto moved = std::make_shared<weft::Invoke>(std::move(call));
      // The call has moved into the task: a task that cannot be queued has nobody left to
      // answer through, and the run time without workers is not a state to go on in.
      try {
        weft::spawn([moved, body = command.body] { body(*moved); });
      } catch (const std::exception& e) {
        weft::fatal(std::string("queueing a command task failed: ") + e.what());
      }
    }
    return true;
  }
  return false;
}

void velto_gate_open(weft::Invoke& call) { gate(call); }
void velto_gate_show(weft::Invoke& call) { gate(call); }

void velto_app_ready(weft::Invoke& call) {
  if (!is_own_page(call)) return call.reply.err("ready: not the application's own page");
  call.reply.ok("null");
}

}  // namespace velto
