/*
 * Answers discovery's questions by locking the service's weak handle for one call and giving a
 * neutral value once it is gone: an empty list, false or no value. The roster is the exception and
 * fails as cancelled. The lifecycle edge needs no handle, as it comes from a free function. The
 * last function builds two of the contexts and hands them to the discovery service.
 */
#include "session/wiring/nearby_sources.hpp"

#include "services/discovery/nearby/visibility.hpp"
#include "session/app_lifecycle.hpp"
#include "session/friends/books.hpp"
#include "session/nearby_lan/friend_beacons.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/nearby_lan/sightings.hpp"
#include "session/roster/roster_service.hpp"
#include "session/tracked_tasks.hpp"
#include "wires/ble/conn_table.hpp"

namespace pn::discovery {

namespace asio = boost::asio;

// ---- device discovery's context ---------------------------------------------------

std::vector<NamedAddress> NearbySources::named_addresses() {
  std::vector<NamedAddress> out;
  auto nearby = p_.nearby.lock();
  if (!nearby) return out;
  for (const auto& [key, one] : nearby->all_lan_candidates()) out.push_back({key, one.addr.address(), one.own_account});
  return out;
}

// Zero stands for having no current edge.
std::uint64_t NearbySources::lifecycle_edge() {
  auto e = app_lifecycle::current_edge();
  return e ? e->seq : 0;
}

bool NearbySources::nearby_visible() {
  auto nearby = p_.nearby.lock();
  return nearby && nearby->visibility()->is_visible();
}

bool NearbySources::dark_beacon_emitting() {
  auto beacons = p_.beacons.lock();
  return beacons && !beacons->tokens(true).empty();
}

// ---- the account bridge's context ---------------------------------------------------

bool BridgeSightings::bridge_sight(const std::string& device_id, const asio::ip::tcp::endpoint& control) {
  auto sightings = sightings_.lock();
  return sightings && sightings->on_bridge_sighting(device_id, control, sightings::Origin::AccountAdvert);
}

void BridgeSightings::bridge_lost(const std::string& device_id) {
  if (auto sightings = sightings_.lock()) sightings->on_lan_lost(device_id);
}

// Uses the same intake as an advert's sighting and differs only in the origin, which lets the
// intake tell the two apart. False means either that the intake said no or that it is gone.
bool BridgeSightings::inbound_sight(const std::string& device_id, const asio::ip::tcp::endpoint& control) {
  auto sightings = sightings_.lock();
  return sightings && sightings->on_bridge_sighting(device_id, control, sightings::Origin::InboundContact);
}

// ---- the beacon rows' context -------------------------------------------------------

Result<std::vector<SignedCertBody>> BeaconSources::roster_certs() {
  auto roster = p_.roster.lock();
  // An error and not an empty list, so a closing session is not mistaken for an account without
  // devices.
  if (!roster) return fail(PnError::cancelled());
  return roster->snapshot();
}

// Flattens the books into one list and drops the account: two devices under one account and one
// under another give three pairs. A device is listed whether or not it has a key.
std::vector<std::pair<std::string, std::optional<std::array<std::uint8_t, 32>>>> BeaconSources::friend_device_keys() {
  std::vector<std::pair<std::string, std::optional<std::array<std::uint8_t, 32>>>> out;
  auto books = p_.friends.lock();
  if (!books) return out;
  auto f = books->devices.lock();
  // The pairs are copied while `f` lives, so the returned list does not depend on it.
  for (const auto& [account, devices] : *f)
    for (const auto& [id, key] : devices) out.emplace_back(id, key);
  return out;
}

std::optional<std::uint32_t> BeaconSources::note_unresolved_beacon(const std::string& token) {
  auto nearby = p_.nearby.lock();
  return nearby ? nearby->note_unresolved_beacon(token) : std::nullopt;
}

bool BeaconSources::claim_wire_pin_keeper() {
  auto nearby = p_.nearby.lock();
  return nearby && nearby->claim_wire_pin_keeper();
}

bool BeaconSources::has_live_link(const std::string& device_id) {
  auto ble = p_.ble.lock();
  return ble && ble->has_live_link(device_id);
}

// With the tracker gone the task is destroyed without running, since an asio awaitable does not
// start until it is awaited or spawned.
void BeaconSources::spawn(asio::awaitable<void> task) {
  if (auto tasks = p_.tasks.lock()) tasks->spawn(std::move(task));
}

// The members of `deps` that are moved are each used once, so the order in which the arguments are
// evaluated does not matter; the peer views are copied.
std::shared_ptr<DeviceDiscovery> make_device_discovery(DeviceDiscoveryDeps deps) {
  return std::make_shared<DeviceDiscovery>(
      std::make_shared<NearbySources>(std::move(deps.nearby)), deps.peers.relations,
      DiscoveryParts{std::move(deps.runtime), std::move(deps.identity), nullptr,
                     std::make_shared<BeaconSources>(std::move(deps.beacons)), deps.peers.keys, deps.peers.addresses},
      std::move(deps.clock), std::move(deps.book));
}

}  // namespace pn::discovery
