// The self-update page commands: velto_update_begin, velto_update_chunk, velto_update_install.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "update.h"
#include "update_folder.h"
#include "weft/fatal.h"

namespace velto {
namespace {

// path_text replaces ill-formed UTF-8 first, as dump() would throw on it; dump() then adds the
// quotes and escapes.
std::string path_reply(const std::filesystem::path& path) { return nlohmann::json(path_text(path)).dump(); }

}  // namespace

void velto_update_begin(weft::Invoke& call) {
  auto slot = call.window.app().state<UpdateSlot>();
  auto filename = weft::arg_text(call, "filename");
  if (!filename) return call.reply.err(filename.error());
  auto total = weft::arg_opt_u64(call, "total");
  if (!total) return call.reply.err(total.error());
  // An absent total counts as 0, meaning unknown: progress then shows -1 percent and the install
  // skips the comparison with the announced size.
  auto path = begin_download(*slot, *filename, total->value_or(0), update_folder_path());
  if (!path) return call.reply.err(to_text(path.error()));
  call.reply.ok(path_reply(*path));
}

void velto_update_chunk(weft::Invoke& call) {
  weft::App app = call.window.app();
  auto slot = app.state<UpdateSlot>();
  auto data = weft::arg_text(call, "data");
  if (!data) return call.reply.err(data.error());
  auto progress = append_piece(*slot, *data);
  if (!progress) return call.reply.err(to_text(progress.error()));
  (void)emit_update_progress(app, *progress);
  // The byte count so far, as a bare number. A progress event that could not be sent does not fail
  // the piece, which is already written.
  call.reply.ok(std::to_string(progress->received));
}

void velto_update_install(weft::Invoke& call) {
  weft::App app = call.window.app();
  auto slot = app.state<UpdateSlot>();
  auto path = install_download(*slot, configured_publisher());
  if (!path) return call.reply.err(to_text(path.error()));
  try {
    // The thread gets its own copy of `app` and waits 0.9 s before exiting, which leaves time for
    // the reply below.
    std::thread(exit_after_installer, app).detach();
  } catch (const std::system_error& e) {
    weft::fatal(std::string("cannot start the exit thread: ") + e.what());
  }
  call.reply.ok(path_reply(*path));
}

std::expected<void, std::string> emit_update_progress(weft::App& app, const UpdateProgress& progress) {
  return app.emit_json_text("velto://update-progress", update_progress_text(progress.received, progress.total));
}

void exit_after_installer(weft::App app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  if (app.exit(0)) return;
  // The loop is gone already: nothing is left to shut down but the process.
  std::fflush(nullptr);
  // _Exit runs no atexit handlers or static destructors and need not flush streams, hence the
  // fflush before it.
  std::_Exit(0);
}

}  // namespace velto
