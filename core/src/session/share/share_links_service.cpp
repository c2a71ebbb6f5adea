/*
 * Runs share creation and deletion as blocking calls: each checks the running flag, gathers client
 * and credentials, waits for the coroutine on the runtime and then records the outcome locally.
 * Anything missing ends the call before the coroutine starts.
 */
#include "session/share/share_links_service.hpp"

#include "platform/async_runtime/safe_runtime.hpp"
#include "services/account_link/server_heal.hpp"

namespace pn::share {

ShareLinksService::ShareLinksService(ShareParts parts)
    : parts_(std::move(parts)), links_(ShareLinks::load(parts_.storage)) {}

void ShareLinksService::start() { running_.store(true); }

// Only flips the flag: a call already past its check runs on to its end.
void ShareLinksService::async_stop() { running_.store(false); }

Result<ShareCreated> ShareLinksService::create(const std::vector<std::string>& paths) {
  if (!running_.load()) return fail(ErrorKind::Transport, std::string(kStoppedText));
  auto api = parts_.server->client();
  if (!api) return fail(api.error());
  auto creds = parts_.context->credentials();
  if (!creds) return fail(creds.error());
  auto base = parts_.link->base_url();
  if (!base) return fail(base.error());
  // The listener is taken once here, so one registered during an upload hears of later shares
  // only.
  CreateInputs in{std::move(*creds), paths, std::move(*base), parts_.storage, links_->listener(), parts_.clock};
  auto made = parts_.runtime->block_on(create_share(*api, std::move(in)));
  if (!made) return fail(to_pn_error(std::move(made.error())));
  if (auto r = links_->record_created(*made, parts_.clock->unix_now_ms()); !r) return fail(r.error());
  return std::move(*made);
}

Status ShareLinksService::revoke(const std::string& share_id) {
  if (!running_.load()) return fail(ErrorKind::Transport, std::string(kStoppedText));
  auto api = parts_.server->client();
  if (!api) return fail(api.error());
  auto creds = parts_.context->credentials();
  if (!creds) return fail(creds.error());
  auto gone = parts_.runtime->block_on(
      revoke_share(*api, std::move(*creds), share_id, parts_.clock->unix_now_ms() / 1000));
  if (!gone) return fail(to_pn_error(std::move(gone.error())));
  // Reached only after the server accepted the deletion, so a failed request leaves the local
  // record unrevoked.
  return links_->record_revoked(share_id);
}

}  // namespace pn::share
