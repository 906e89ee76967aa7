// The start-up hand-off: renew the shared record, trade the new access token for a ticket and
// open the main window on the hand-off address.
#include <expected>
#include <string>

#include "shared_signin/context.h"
#include "shared_signin/folder.h"
#include "shared_signin/handoff.h"
#include "shared_signin/http.h"
#include "shared_signin/record.h"
#include "shared_signin/vault.h"
#include "signin/log.h"
#include "signin/signin.h"
#include "signin/start.h"
#include "signin/state.h"

namespace velto {

std::string_view to_text(StartFallback reason) {
  switch (reason) {
    case StartFallback::NoRecord: return "no-record";
    case StartFallback::Refused: return "refused";
    case StartFallback::Offline: return "offline";
    case StartFallback::Busy: return "busy";
    case StartFallback::NoVault: return "no-vault";
  }
  return "offline";
}

namespace {

namespace ss = shared_signin;

// The device lock lives in this scope only, so it is gone before the caller logs.
std::expected<std::string, StartFallback> hand_off(ss::SigninContext& context, const std::string& start_address) {
  auto lock = ss::acquire_device_lock(context.dir, context.lock_timeout);
  if (!lock) return std::unexpected(StartFallback::Busy);

  auto stored = ss::read_shared_record(context);
  if (!stored) return std::unexpected(StartFallback::NoVault);
  if (!*stored) return std::unexpected(StartFallback::NoRecord);

  // Before each server call, store and delete the lock file is made fresh again, so that slow
  // answers never let another shell take it over; a lock lost all the same changes nothing.
  auto still_held = [&lock] { return ss::refresh_device_lock(*lock); };
  auto refused = [&] {
    if (still_held()) (void)ss::vault_delete(context.vault);
    return std::unexpected(StartFallback::Refused);
  };

  if (!still_held()) return std::unexpected(StartFallback::Busy);
  auto refreshed = ss::refresh_session(context.http, (*stored)->refresh_token);
  if (!refreshed) {
    if (refreshed.error() != ss::NetError::Refused) return std::unexpected(StartFallback::Offline);
    return refused();
  }

  auto renewed = ss::shared_record_new((*stored)->user_id, refreshed->refresh_token);
  if (!renewed) return std::unexpected(StartFallback::NoVault);
  if (!still_held()) return std::unexpected(StartFallback::Busy);
  if (!ss::vault_store(context.vault, ss::shared_record_to_json(*renewed))) return std::unexpected(StartFallback::NoVault);

  if (!still_held()) return std::unexpected(StartFallback::Busy);
  auto ticket = ss::request_ticket(context.http, refreshed->token);
  if (!ticket) {
    if (ticket.error() != ss::NetError::Refused) return std::unexpected(StartFallback::Offline);
    return refused();
  }
  return ss::sso_session_url(*ticket, ss::clean_next_path(start_address));
}

}  // namespace

std::string shared_signin_start(const std::string& start_address) {
  if (!shared_signin_enabled()) {
    signin_log("start: off");
    return start_address;
  }
  ss::SigninContext context = ss::make_signin_context();
  // The watcher's baseline, whatever happens next; nothing else runs yet, so a plain store.
  LAST_SEEN_SIGNOUT.store(ss::read_signed_out_at(context.dir));

  auto page = hand_off(context, start_address);
  if (!page) {
    signin_log("start: own sign-in (" + std::string(to_text(page.error())) + ")");
    return start_address;
  }
  signin_log("start: shared session \xE2\x86\x92 ticket hand-off");
  return std::move(*page);
}

}  // namespace velto
