// The blocking-pool jobs behind the sign-in commands. Each takes the device lock itself,
// builds its own context and writes one log line for its outcome.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "shared_signin/logout.h"

namespace velto {

// A boolean, or the error whose text the page gets.
using JobResult = std::expected<bool, shared_signin::SigninError>;

// Access token -> ticket -> session -> new shared record. True once written.
JobResult mint_job(std::filesystem::path dir, std::string access);
// Ticket from the page -> session -> new shared record. True once written.
JobResult adopt_job(std::filesystem::path dir, std::string ticket);
// Shared sign-out; true when a record existed.
JobResult forget_job(std::filesystem::path dir);

}  // namespace velto
