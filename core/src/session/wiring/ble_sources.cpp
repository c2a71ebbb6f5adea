#include "session/wiring/ble_sources.hpp"

#include "domain/sm/tables.hpp"
#include "session/app_lifecycle.hpp"
#include "session/ble/cert_links.hpp"
#include "session/discovery/beacon_rows.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/friends/books.hpp"
#include "session/friends/friends_service.hpp"
#include "session/tracked_tasks.hpp"

namespace pn::ble_service {

void BleSources::settings_changed() {
  // Called after the slot's lock is released: the listener may call back.
  const std::shared_ptr<TransferOfferListener> listener = *p_.page->lock();
  if (listener) listener->on_settings_changed();
}

std::optional<std::int64_t> BleSources::background_for_ms() {
  auto edge = app_lifecycle::current_edge();
  if (!edge || edge->state != sm::AppLifecycleSpec::State::Background) return std::nullopt;
  // The edge is stamped on the table's clock.
  return sm::app_lifecycle_table().clock().monotonic_ms() - edge->since_ms;
}

std::optional<wires::ble::FriendDialMatch> BleSources::match_friend_tag(const std::string& tag) {
  auto friends = p_.friends.lock();
  if (!friends) return std::nullopt;
  auto m = friends->match_friend_sighting({tag}, kFriendDialLabel);
  if (!m) return std::nullopt;
  return wires::ble::FriendDialMatch{m->first, m->second};
}

void BleSources::prove_device_account(const std::string& device_id, const std::string& account_id) {
  p_.books->proven.lock()->insert(device_id, account_id);
}

void BleSources::sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token, std::int16_t rssi,
                          bool visible_beacon) {
  if (auto discovery = p_.discovery.lock()) discovery->beacons().sighting(token, conn_id, rssi, visible_beacon);
}

void BleSources::wire_up(const std::string& device_id, bool sibling_authenticated) {
  if (auto discovery = p_.discovery.lock()) discovery->beacons().wire_up(device_id, sibling_authenticated);
}

void BleSources::spawn(boost::asio::awaitable<void> task) {
  if (auto tasks = p_.tasks.lock()) tasks->spawn(std::move(task));
}

}  // namespace pn::ble_service
