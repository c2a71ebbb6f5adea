// The server roster refresh: the verified roster folded into the account
// link, and each new revocation applied once, or parked until the device's
// running transfer is over.
#include <algorithm>

#include "obs/log/log.hpp"
#include "services/account_link/roster.hpp"
#include "runtime/core_session/core_session.hpp"
#include "wires/ble/service.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn {

namespace {
constexpr std::string_view kAccountLinkTarget = "pn::svc::account_link";
}

bool CoreSession::has_running_transfer(const std::string& device_id) {
  if (device_id.empty()) return false;
  return peer_transfers->phase_of(device_id) != sm::PeerPhase::Idle;
}

void CoreSession::tear_down_revoked(const std::string& device_id) {
  if (ble_control) ble_control->tear_down_revoked_peer(device_id);
  log::warn(kAccountLinkTarget, {{"peer", device_id.substr(0, 16)}},
            "revoked device torn down: auto-reconnect forgotten, control wire dropped");
}

void CoreSession::park_revocation(const std::string& device_id) { deferred_revocations.lock()->insert(device_id); }

void CoreSession::release_deferred_revocations() {
  std::vector<std::string> ids;
  {
    auto d = deferred_revocations.lock();
    if (d->empty()) return;
    ids.assign(d->begin(), d->end());
  }
  for (const auto& id : ids) {
    if (has_running_transfer(id)) continue;
    deferred_revocations.lock()->erase(id);
    tear_down_revoked(id);
  }
}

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

  std::vector<std::string> fresh;
  {
    auto revoked = revoked_.lock();
    std::set_difference(all.begin(), all.end(), revoked->begin(), revoked->end(), std::back_inserter(fresh));
    revoked->insert(all.begin(), all.end());
  }
  for (const auto& device : fresh) {
    if (has_running_transfer(device)) {
      log::warn(kAccountLinkTarget, {{"peer", device.substr(0, 16)}},
                "device REVOKED mid-transfer — the running transfer finishes, then the wire is torn down (d-0cbbvk)");
      park_revocation(device);
    } else {
      tear_down_revoked(device);
    }
  }

  if (!saved || *saved) {
    if (!saved)
      log::warn(kAccountLinkTarget, {{"error", saved.error().display()}},
                "saving the refreshed account link failed; the roster is applied in memory only");
    notify_roster_listener();
  }
  return roster;
}

}  // namespace pn
