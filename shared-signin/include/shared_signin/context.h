// What every shared sign-in operation needs; built afresh for each operation.
#pragma once
#include <chrono>
#include <filesystem>

#include "shared_signin/folder.h"
#include "shared_signin/http.h"
#include "shared_signin/record.h"
#include "shared_signin/vault.h"

namespace shared_signin {

struct SigninContext {
  VaultTarget vault;
  std::filesystem::path dir;
  std::chrono::nanoseconds lock_timeout = DEVICE_LOCK_TIMEOUT;
  HttpClient http;
};

// The folder first, then the target, the client and the time-out.
SigninContext make_signin_context();
// For a folder resolved earlier (the jobs resolve it on their task).
SigninContext make_signin_context(std::filesystem::path dir);

inline std::expected<std::optional<SharedRecord>, std::string> read_shared_record(const SigninContext& context) {
  return read_shared_record(context.vault);
}

}  // namespace shared_signin
