// The shell's side of the shared sign-in.
#pragma once
#include <chrono>
#include <string>

#include "weft/app.h"

namespace velto {

bool shared_signin_enabled();

// The start-up hand-off: the main window's first page address (the start address on any
// fallback). Writes its one log line.
std::string shared_signin_start(const std::string& start_address);

// How often the watcher looks at the sign-out stamp.
inline constexpr std::chrono::milliseconds WATCH_PERIOD{1500};

// Acts on a sign-out stamp newer than the last one seen: clears the browsing data and, once
// that is done, loads the start address. False once the main webview cannot be reached.
bool check_signed_out_elsewhere(const weft::Window& main, const std::string& start_address);

// Focus handler and watcher thread body of the signed-out-elsewhere check.
void on_main_window_event(const weft::Window& main, const std::string& start_address, weft::WindowEvent event);
void signout_watcher(weft::Window main, std::string start_address);

// The five sign-in commands. velto_signin_state runs in place on the main thread; the
// dispatcher moves the other four onto a worker, where each queues its one job on the
// blocking pool and answers when the job ends.
void velto_signin_state(weft::Invoke& call);
void velto_signin_mint(weft::Invoke& call);
void velto_signin_share(weft::Invoke& call);
void velto_signin_forget(weft::Invoke& call);
void velto_signin_forget_here(weft::Invoke& call);

}  // namespace velto
