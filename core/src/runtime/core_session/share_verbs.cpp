// Share links from the session: the client, the credentials and the base
// URL gathered, the operation run to completion on the core runtime, the
// store updated after it.
#include "platform/async_runtime/safe_runtime.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/account_server/account_server.hpp"
#include "session/account_server/server_heal.hpp"
#include "session/share/share_links.hpp"

namespace pn {

namespace {

Result<share::Credentials> share_credentials(CoreSession& s) {
  auto ids = s.identity_ids();
  if (!ids) return fail(PnError::no_account());
  return share::Credentials{ids->account_id, ids->device_id, ids->signing_seed};
}

}  // namespace

Result<share::ShareCreated> CoreSession::create_share_link(const std::vector<std::string>& paths) {
  auto api = account_server_->client();
  if (!api) return fail(api.error());
  auto creds = share_credentials(*this);
  if (!creds) return fail(creds.error());
  auto base = server_base_url();
  if (!base) return fail(base.error());
  share::CreateInputs in{std::move(*creds), paths, std::move(*base), storage_, shares_->listener(), clock_};
  auto made = runtime().block_on(share::create_share(*api, std::move(in)));
  if (!made) return fail(share::to_pn_error(std::move(made.error())));
  if (auto r = shares_->record_created(*made, clock_->unix_now_ms()); !r) return fail(r.error());
  return std::move(*made);
}

Status CoreSession::revoke_share_link(const std::string& share_id) {
  auto api = account_server_->client();
  if (!api) return fail(api.error());
  auto creds = share_credentials(*this);
  if (!creds) return fail(creds.error());
  auto gone = runtime().block_on(share::revoke_share(*api, std::move(*creds), share_id, clock_->unix_now_ms() / 1000));
  if (!gone) return fail(share::to_pn_error(std::move(gone.error())));
  return shares_->record_revoked(share_id);
}

void CoreSession::set_share_listener(std::shared_ptr<share::ShareListener> listener) {
  shares_->set_listener(std::move(listener));
}

}  // namespace pn
