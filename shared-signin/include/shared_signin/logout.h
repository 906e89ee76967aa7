// The shared sign-out and the error set of the shared sign-in operations.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>

#include "shared_signin/context.h"
#include "shared_signin/http.h"

namespace shared_signin {

// Texts: "busy", "refused", "no-vault", "unavailable", "bad-reply", "bad-token", "bad-ticket".
enum class SigninError { Busy, Refused, NoVault, Unavailable, BadReply, BadToken, BadTicket };

const char* to_text(SigninError error);

// The one mapping for the ticket request and the ticket exchange.
SigninError signin_error(NetError error);

// Next sign-out stamp: greater than `previous` (64-bit wrap-around) and at least `now`.
std::int64_t next_signout_stamp(std::int64_t previous, std::int64_t now);

// Under the device lock: logout at the platform when a record exists, delete the entry, write
// a new stamp. True when a record existed; Busy when the lock cannot be taken or is lost on the
// way; NoVault when the store cannot be read or the entry not deleted. `before_stamp`, when
// given, gets the new stamp just before it is written.
std::expected<bool, SigninError> shared_logout(SigninContext& context,
                                               const std::function<void(std::int64_t)>& before_stamp = {});

}  // namespace shared_signin
