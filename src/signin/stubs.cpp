// Shared sign-in switched off: the shell's side answers as a shell without a shared sign-in.
#include <cstdio>

#include "signin/own_page.h"
#include "signin/signin.h"

namespace velto {

bool shared_signin_enabled() { return false; }

std::string shared_signin_start(const std::string& start_address) {
  std::fputs("[velto-signin] start: off\n", stderr);
  return start_address;
}

void on_main_window_event(const weft::Window&, const std::string&, weft::WindowEvent) {}
void signout_watcher(weft::Window, std::string) {}

void velto_signin_state(weft::Invoke& call) {
  if (!is_own_page(call.window)) return call.reply.err("no");
  call.reply.ok(R"({"signed_in":false})");
}

namespace {
// The page's own arguments are read before the own-page test, as for every command.
void answer_switched_off(weft::Invoke& call, const char* key) {
  if (key) {
    if (auto arg = weft::arg_text(call, key); !arg) return call.reply.err(arg.error());
  }
  if (!is_own_page(call.window)) return call.reply.err("no");
  call.reply.ok("false");
}
}  // namespace

void velto_signin_mint(weft::Invoke& call) { answer_switched_off(call, "access"); }
void velto_signin_share(weft::Invoke& call) { answer_switched_off(call, "ticket"); }
void velto_signin_forget_here(weft::Invoke& call) { answer_switched_off(call, nullptr); }
void velto_signin_forget(weft::Invoke& call) { call.reply.ok("false"); }

}  // namespace velto
