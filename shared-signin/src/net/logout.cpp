#include "shared_signin/logout.h"

#include <system_error>

#include "shared_signin/folder.h"

namespace shared_signin {

const char* to_text(SigninError error) {
  switch (error) {
    case SigninError::Busy: return "busy";
    case SigninError::Refused: return "refused";
    case SigninError::NoVault: return "no-vault";
    case SigninError::Unavailable: return "unavailable";
    case SigninError::BadReply: return "bad-reply";
    case SigninError::BadToken: return "bad-token";
    case SigninError::BadTicket: return "bad-ticket";
  }
  return "unavailable";
}

SigninError signin_error(NetError error) {
  switch (error) {
    case NetError::Refused: return SigninError::Refused;
    case NetError::Unavailable: return SigninError::Unavailable;
    case NetError::BadReply: return SigninError::BadReply;
  }
  return SigninError::Unavailable;
}

std::int64_t next_signout_stamp(std::int64_t previous, std::int64_t now) {
  auto next = static_cast<std::int64_t>(static_cast<std::uint64_t>(previous) + 1u);
  return next > now ? next : now;
}

std::expected<bool, SigninError> shared_logout(SigninContext& context,
                                               const std::function<void(std::int64_t)>& before_stamp) {
  auto lock = acquire_device_lock(context.dir, context.lock_timeout);
  if (!lock) return std::unexpected(SigninError::Busy);
  auto record = read_shared_record(context);
  if (!record) return std::unexpected(SigninError::NoVault);
  // Each step under the lock begins with a fresh lock file; one taken over meanwhile ends here.
  if (!refresh_device_lock(*lock)) return std::unexpected(SigninError::Busy);
  if (*record) send_logout(context.http, (*record)->refresh_token);
  if (!refresh_device_lock(*lock)) return std::unexpected(SigninError::Busy);
  // Also removes an entry whose secret was unreadable.
  if (!vault_delete(context.vault)) return std::unexpected(SigninError::NoVault);
  if (make_shared_dir(context.dir)) {
    std::int64_t stamp = next_signout_stamp(read_signed_out_at(context.dir), now_unix_ms());
    if (before_stamp) before_stamp(stamp);
    // The delete can take long (a slow keyring): a lock taken over meanwhile writes nothing.
    if (!refresh_device_lock(*lock)) return std::unexpected(SigninError::Busy);
    write_signed_out_at(context.dir, stamp);
  }
  return record->has_value();
}

}  // namespace shared_signin
