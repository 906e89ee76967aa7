// The shell's side of the shared sign-in.
#pragma once
#include <string>

#include "weft/app.h"

namespace velto {

bool shared_signin_enabled();

// The start-up hand-off: the main window's first page address (the start address on any
// fallback). Writes its one log line.
std::string shared_signin_start(const std::string& start_address);

// Focus handler and watcher thread body of the signed-out-elsewhere check.
void on_main_window_event(const weft::Window& main, const std::string& start_address, weft::WindowEvent event);
void signout_watcher(weft::Window main, std::string start_address);

// The five sign-in commands. velto_signin_state runs in place; the others start their own task.
void velto_signin_state(weft::Invoke& call);
void velto_signin_mint(weft::Invoke& call);
void velto_signin_share(weft::Invoke& call);
void velto_signin_forget(weft::Invoke& call);
void velto_signin_forget_here(weft::Invoke& call);

}  // namespace velto
