#include "session/nearby_lan/scan_forwarder.hpp"

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/pairing/pairing_service.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/nearby_lan/sightings.hpp"

namespace pn::sightings {

ScanForwarder::ScanForwarder(std::weak_ptr<LanSightings> sightings, std::weak_ptr<nearby_lan::NearbyLanService> nearby,
                             std::shared_ptr<peers::Keys> keys, std::shared_ptr<Clock> clock,
                             std::shared_ptr<ForwarderContext> context)
    : sightings_(std::move(sightings)),
      nearby_(std::move(nearby)),
      keys_(std::move(keys)),
      clock_(std::move(clock)),
      context_(std::move(context)) {}

void ScanForwarder::on_device_appeared(NearbyDevice device) {
  if (!sightings_.lock() || !nearby_.lock()) return;
  const NearbyDevice heard = device;
  const bool recognised = route(context_->resolve(std::move(device)));
  if (!recognised && heard.friend_tokens && !heard.friend_tokens->empty()) remember_unresolved(heard);
}

bool ScanForwarder::route(friend_lan::SightingResolution resolved) {
  auto intake = sightings_.lock();
  auto nearby = nearby_.lock();
  if (!intake || !nearby) return false;
  if (std::holds_alternative<friend_lan::Discarded>(resolved)) return false;
  std::optional<std::string> account;
  bool known = false;
  NearbyDevice device;
  if (auto* r = std::get_if<friend_lan::Recognised>(&resolved)) {
    account = r->account_id;
    known = intake->device_belongs_to_account(r->account_id, r->device.device_id);
    device = std::move(r->device);
  } else {
    device = std::move(std::get<friend_lan::Unrecognised>(resolved).device);
  }
  // A stranger is shown only while the user runs nearby discovery.
  const bool show = known || !nearby->friend_scan_owns();
  if (show)
    intake->on_lan_sighting(std::move(device), std::move(account), Origin::Announce);
  else if (account)
    intake->record_friend_sighting(*account, device);
  return account.has_value();
}

void ScanForwarder::remember_unresolved(const NearbyDevice& device) {
  auto held = unresolved_.lock();
  if (held->size() >= kMaxUnresolved && !held->contains(device.device_id)) return;
  if (!held->contains(device.device_id))
    log::debug(log_targets::svc_discovery, {{"peer", device.device_id.substr(0, 8)}},
               "an announce whose beacons name nobody known here is looked at again on its adverts");
  (*held)[device.device_id] = Unresolved{device, clock_->monotonic_ms()};
}

void ScanForwarder::on_device_lost(std::string device_id) {
  unresolved_.lock()->erase(device_id);
  if (auto intake = sightings_.lock()) intake->on_announce_lost(device_id);
}

void ScanForwarder::on_device_heard_elsewhere(NearbyDevice device) {
  auto intake = sightings_.lock();
  if (!intake) return;
  if (auto at = parse_control_addr(device.control_addr))
    context_->deliver_notices(device.device_id, boost::asio::ip::tcp::endpoint(at->address(), kPairingLanPort));
  intake->on_announce_elsewhere(device);
}

// A peer that went away and came back within the stale window never
// appears again: its next advert after the send was parked retries it. A
// retry that fails parks it anew, so adverts retry it at most every few
// seconds.
void ScanForwarder::on_device_seen_again(const std::string& device_id, const std::string& control_addr) {
  auto intake = sightings_.lock();
  if (!intake) return;
  std::optional<NearbyDevice> again;
  {
    auto held = unresolved_.lock();
    if (auto it = held->find(device_id); it != held->end()) {
      const std::int64_t now = clock_->monotonic_ms();
      if (now - it->second.tried_ms >= kResolveRetrySpacingMs) {
        it->second.tried_ms = now;
        again = it->second.device;
        again->control_addr = control_addr;
      }
    }
  }
  if (again) {
    // Only a recognition is news: a stranger stays shown as it was.
    auto resolved = context_->resolve(std::move(*again));
    if (std::holds_alternative<friend_lan::Recognised>(resolved)) {
      log::debug(log_targets::svc_discovery, {{"peer", device_id.substr(0, 8)}},
                 "an announce no beacon named at first is recognised on a later advert");
      unresolved_.lock()->erase(device_id);
      (void)route(std::move(resolved));
    }
  }
  // Heard again within the stale window: an address a failed send made this
  // one forget is a dial candidate again (changed or not), a notice owed to
  // it is tried again, and a paired device not yet proven on the LAN checked
  // again.
  intake->on_heard_again_at(device_id, control_addr);
  // Where it was heard is where a notice owed to it is tried first: the
  // address its id came from first may be a forger's.
  if (auto at = parse_control_addr(control_addr))
    context_->deliver_notices(device_id, boost::asio::ip::tcp::endpoint(at->address(), kPairingLanPort));
  else
    context_->deliver_notices(device_id, std::nullopt);
  intake->on_paired_heard_again(device_id);
  auto at = context_->parked_at(device_id);
  if (!at || clock_->unix_now_ms() - *at < kSeenRetrySpacingMs) return;
  if (!keys_->pairing(device_id)) return;
  context_->resume_parked_send(device_id);
}

void ScanForwarder::on_device_silent_at(const std::string& device_id, const std::string& control_addr) {
  if (auto intake = sightings_.lock()) intake->on_announce_silent_at(device_id, control_addr);
}

void ScanForwarder::on_discovery_stopped(PnError error) {
  auto intake = sightings_.lock();
  auto nearby = nearby_.lock();
  if (!intake || !nearby) return;
  intake->forget_friend_sightings();
  unresolved_.lock()->clear();
  if (auto page = nearby->page_listener()) page->on_discovery_stopped(std::move(error));
}

}  // namespace pn::sightings
