// The blocking-pool jobs behind the sign-in commands. Each takes the device lock itself,
// builds its own context and writes one log line for its outcome.
#pragma once
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "shared_signin/logout.h"

namespace velto {

// A boolean, or the error whose text the page gets.
using JobResult = std::expected<bool, shared_signin::SigninError>;

// Access token -> ticket -> session -> new shared record. True once written.
JobResult mint_job(std::filesystem::path dir, std::string access);
// Ticket from the page -> session -> new shared record. True once written.
JobResult adopt_job(std::filesystem::path dir, std::string ticket);
// Shared sign-out; true when a record existed. `before_stamp` gets the new stamp just before
// it is written.
JobResult forget_job(std::filesystem::path dir, const std::function<void(std::int64_t)>& before_stamp = {});

}  // namespace velto
