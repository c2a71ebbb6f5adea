// The server roster refresh: the verified roster folded into the account
// link, and each new revocation applied once, or parked until the device's
// running transfer is over.
#include <algorithm>

#include "obs/log/log.hpp"
#include "services/account_link/roster.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/revocation/revocation_service.hpp"
#include "wires/ble/service.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn {

namespace {
constexpr std::string_view kAccountLinkTarget = "pn::svc::account_link";

class SessionRevocationContext final : public revocation::RevocationContext {
 public:
  explicit SessionRevocationContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  bool has_running_transfer(const std::string& device_id) override {
    if (device_id.empty()) return false;
    auto s = s_.lock();
    return s && s->peer_transfers->phase_of(device_id) != sm::PeerPhase::Idle;
  }
  void tear_down(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s) return;
    if (s->ble_control) s->ble_control->tear_down_revoked_peer(device_id);
    log::warn(kAccountLinkTarget, {{"peer", device_id.substr(0, 16)}},
              "revoked device torn down: auto-reconnect forgotten, control wire dropped");
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<revocation::RevocationContext> make_revocation_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionRevocationContext>(std::move(session));
}

std::set<std::string> CoreSession::revoked_devices() { return revocations_->revoked(); }

void CoreSession::park_revocation(const std::string& device_id) { revocations_->park(device_id); }

void CoreSession::release_deferred_revocations() { revocations_->release_deferred(); }

Result<VerifiedRoster> CoreSession::refresh_server_roster() {
  auto& server = neighbours_.account_server;
  if (!server) return fail(ErrorKind::Transport, "server_api: no account server configured");
  if (auto r = server->check_client(); !r) return fail(r.error());
  auto id = identity();
  if (!id) return fail(PnError::no_account());
  auto ids = identity_ids();
  if (!ids) return fail(PnError::no_account());

  DeviceCredentials creds{ids->device_id, ids->signing_seed};
  auto fetched = runtime_->block_on(server->fetch_verified_roster(std::move(creds), id->account.public_key));
  if (!fetched) return fail(to_pn_error(fetched.error()));
  VerifiedRoster roster = std::move(*fetched);

  // Folded into the link under its one writer's lock; whether it was this
  // account's link at all is decided on the copy taken there.
  std::set<std::string> all;
  bool ours = false;
  auto saved = change_server_link([&](LinkState& link) {
    if (link.account_id != ids->account_id) return false;
    ours = true;
    const LinkState before = link;
    std::vector<server_api::RosterHandleDto> handles;
    for (const auto& h : roster.handles) handles.push_back({h.value, h.kind, h.primary});
    account_link::apply_roster_handles(link, handles);
    link.roster_version = static_cast<std::int64_t>(roster.version);
    all.insert(link.revoked_device_ids.begin(), link.revoked_device_ids.end());
    for (const auto& r : roster.revocations) all.insert(r.device_id);
    link.revoked_device_ids.assign(all.begin(), all.end());
    return link != before;
  });
  if (!ours) return roster;

  revocations_->apply(all);

  if (!saved || *saved) {
    if (!saved)
      log::warn(kAccountLinkTarget, {{"error", saved.error().display()}},
                "saving the refreshed account link failed; the roster is applied in memory only");
    notify_roster_listener();
  }
  return roster;
}

}  // namespace pn
