// Bodies of the page commands. Each reads its arguments from the call and answers through
// call.reply exactly once (asynchronous ones from their task).
#pragma once
#include "signin/own_page.h"
#include "weft/app.h"

namespace velto {

// Reached by the dispatcher.
bool dispatch_command(weft::Invoke& call);

// Gate and ready (synchronous).
void velto_gate_open(weft::Invoke& call);
void velto_gate_show(weft::Invoke& call);
void velto_app_ready(weft::Invoke& call);

// Speech (synchronous).
void tts_available(weft::Invoke& call);
void tts_speak(weft::Invoke& call);
void tts_stop(weft::Invoke& call);

// Windows: velto_window_ctl and velto_open_window run on a worker (the dispatcher moves the
// call there); velto_open_app_window runs in place.
void velto_window_ctl(weft::Invoke& call);
void velto_open_window(weft::Invoke& call);
void velto_open_app_window(weft::Invoke& call);

// Self-update (synchronous).
void velto_update_begin(weft::Invoke& call);
void velto_update_chunk(weft::Invoke& call);
void velto_update_install(weft::Invoke& call);

}  // namespace velto
