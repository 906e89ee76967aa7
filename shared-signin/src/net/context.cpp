/*
 * Gathers folder, vault target, HTTP client and lock time-out into one context.
 */
#include "shared_signin/context.h"

namespace shared_signin {

SigninContext make_signin_context() { return make_signin_context(shared_signin_dir()); }

SigninContext make_signin_context(std::filesystem::path dir) {
  SigninContext context;
  context.dir = std::move(dir);
  context.vault = vault_target();
  context.http = signin_http_client();
  context.lock_timeout = DEVICE_LOCK_TIMEOUT;
  // Returned without a copy: the client's unique_ptr makes the context move-only.
  return context;
}

}  // namespace shared_signin
