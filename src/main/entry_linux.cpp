#include "main/entry.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/context.h"
#include "main/commands.h"
#include "main/process.h"
#include "main/setup.h"
#include "main/signin_cli.h"
#include "main/start_rules.h"
#include "weft/fatal.h"

namespace velto {

void apply_environment_defaults() {
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    if (std::getenv(name)) continue;
    if (::setenv(name, "1", 0) != 0)
      weft::fatal(std::string("setting ") + name + "=1 failed: " + system_error_text(errno));
  }
}

namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;

struct ContextJob {
  weft::AssetTable assets;
  std::optional<weft::AppContext> context;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context = build_app_context(std::move(job->assets));
  return nullptr;
}

weft::AppContext build_context_on_own_thread() {
  ContextJob job{.assets = build_asset_table(), .context = std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) weft::fatal("cannot create the context thread with an 8 MiB stack: " + system_error_text(rc));
  pthread_setname_np(thread, "velto-context");
  rc = pthread_join(thread, nullptr);
  if (rc != 0 || !job.context) weft::fatal("the context thread did not finish: " + system_error_text(rc));
  return std::move(*job.context);
}

}  // namespace

void shell_main(int argc, char** argv) {
  // Our own copy of the arguments: the toolkit is initialised without them, so none of its
  // options can be taken out of the list.
  std::vector<std::string> args(argv, argv + argc);

  if (auto tool = find_tool_flag(args)) run_signin_cli(*tool);

  apply_environment_defaults();
  std::string start_address = choose_start_address(args, PANEL_URL);
  std::string title = window_title();
  weft::AppContext context = build_context_on_own_thread();

  SetupArgs setup_args{std::move(title), std::move(start_address)};
  auto code = weft::run(std::move(context), dispatch_command, [setup_args](weft::App& app) {
    return setup_shell(app, setup_args);
  });
  if (!code) weft::fatal("error while running velto desktop shell: " + code.error());
  // Workers and the watcher may still run; leave without tearing down what they use.
  std::fflush(nullptr);
  std::_Exit(*code);
}

}  // namespace velto
