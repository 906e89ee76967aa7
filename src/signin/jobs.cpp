#include "signin/jobs.h"

#include "shared_signin/context.h"
#include "shared_signin/folder.h"
#include "shared_signin/http.h"
#include "shared_signin/record.h"
#include "shared_signin/text.h"
#include "shared_signin/vault.h"
#include "signin/log.h"

namespace velto {

namespace {

namespace ss = shared_signin;

// Steps shared by mint and adopt once a ticket is in hand. Before each server call and the
// store the lock file is made fresh again: a slow server must not let another shell take the
// lock over, and a lock lost all the same stores nothing.
JobResult write_record_for(ss::SigninContext& context, ss::DeviceLock& lock, std::string_view ticket) {
  if (!ss::refresh_device_lock(lock)) return std::unexpected(ss::SigninError::Busy);
  auto session = ss::exchange_ticket(context.http, ticket);
  if (!session) return std::unexpected(ss::signin_error(session.error()));
  auto record = ss::shared_record_new(session->user_id, session->refresh_token);
  if (!record) return std::unexpected(ss::SigninError::NoVault);
  if (!ss::refresh_device_lock(lock)) return std::unexpected(ss::SigninError::Busy);
  if (!ss::vault_store(context.vault, ss::shared_record_to_json(*record))) return std::unexpected(ss::SigninError::NoVault);
  return true;
}

JobResult mint_locked(ss::SigninContext& context, const std::string& access) {
  if (ss::trim_unicode_space(access).empty()) return std::unexpected(ss::SigninError::BadToken);
  auto lock = ss::acquire_device_lock(context.dir, context.lock_timeout);
  if (!lock) return std::unexpected(ss::SigninError::Busy);
  if (!ss::refresh_device_lock(*lock)) return std::unexpected(ss::SigninError::Busy);
  // The token goes out exactly as the page gave it.
  auto ticket = ss::request_ticket(context.http, access);
  if (!ticket) return std::unexpected(ss::signin_error(ticket.error()));
  return write_record_for(context, *lock, *ticket);
}

JobResult adopt_locked(ss::SigninContext& context, const std::string& ticket) {
  if (ss::trim_unicode_space(ticket).empty()) return std::unexpected(ss::SigninError::BadTicket);
  auto lock = ss::acquire_device_lock(context.dir, context.lock_timeout);
  if (!lock) return std::unexpected(ss::SigninError::Busy);
  return write_record_for(context, *lock, ticket);
}

JobResult logged(std::string_view what, JobResult result) {
  std::string line(what);
  line += ": ";
  line += result ? std::string_view("shared record written") : std::string_view(ss::to_text(result.error()));
  signin_log(line);
  return result;
}

}  // namespace

JobResult mint_job(std::filesystem::path dir, std::string access) {
  ss::SigninContext context = ss::make_signin_context(std::move(dir));
  return logged("mint", mint_locked(context, access));
}

JobResult adopt_job(std::filesystem::path dir, std::string ticket) {
  ss::SigninContext context = ss::make_signin_context(std::move(dir));
  return logged("adopt", adopt_locked(context, ticket));
}

JobResult forget_job(std::filesystem::path dir, const std::function<void(std::int64_t)>& before_stamp) {
  std::expected<bool, ss::SigninError> result;
  {
    ss::SigninContext context = ss::make_signin_context(std::move(dir));
    result = ss::shared_logout(context, before_stamp);
  }
  if (!result) {
    signin_log(std::string("forget: ") + ss::to_text(result.error()));
  } else {
    signin_log(*result ? "forget: record removed" : "forget: no record");
  }
  return result;
}

}  // namespace velto
