#pragma once
// The Bluetooth LE service's context over the parts it asks: the page's
// offer listener, the app's lifecycle edge, the friends' match of a
// friend-dial tag to a pinned device, the friends' proven device accounts, device discovery's
// beacon rows and the session's tracked tasks. Each part that outlives a
// call is held weakly, so a call once the session is gone does nothing.

#include <memory>

#include "ports/transfer_offer_listener.hpp"
#include "session/ble/context.hpp"

namespace pn::friends {
struct FriendBooks;
class FriendsService;
}  // namespace pn::friends
namespace pn::discovery {
class DeviceDiscovery;
}
namespace pn::session {
class TrackedTasks;
}

namespace pn::ble_service {

struct BleSourcesParts {
  std::shared_ptr<OfferListenerSlot> page;
  std::weak_ptr<friends::FriendsService> friends;
  std::shared_ptr<friends::FriendBooks> books;
  std::weak_ptr<discovery::DeviceDiscovery> discovery;
  std::weak_ptr<session::TrackedTasks> tasks;
};

class BleSources final : public BleContext {
 public:
  explicit BleSources(BleSourcesParts parts) : p_(std::move(parts)) {}

  void settings_changed() override;
  std::optional<std::int64_t> background_for_ms() override;
  std::optional<wires::ble::FriendDialMatch> match_friend_tag(const std::string& tag) override;
  void prove_device_account(const std::string& device_id, const std::string& account_id) override;
  void sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token, std::int16_t rssi,
                bool visible_beacon) override;
  void wire_up(const std::string& device_id, bool sibling_authenticated) override;
  void spawn(boost::asio::awaitable<void> task) override;

 private:
  const BleSourcesParts p_;
};

}  // namespace pn::ble_service
