#pragma once
// The recognition tokens this device announces (a friend tag per contact
// that may see it, the sibling beacon in the dark announce), the dark
// announce itself, and the resolution of a received announce into a
// friend's or a sibling's device. Over the key store, the contacts in the
// friends' books, the roster, nearby discovery's advertised address and
// dark aliases, and the friends service's pinned-device match; the
// services are held weakly.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ports/nearby_discovery_listener.hpp"
#include "session/nearby_lan/scan_forwarder.hpp"

namespace pn {
class Clock;
class IdentityManager;
}  // namespace pn
namespace pn::nearby {
struct DarkAnnounce;
}
namespace pn::friends {
struct FriendBooks;
class SightingMatch;
}  // namespace pn::friends
namespace pn::roster_service {
class RosterSnapshot;
}
namespace pn::account {
class RosterRefresh;
}
namespace pn::nearby_lan {
class NearbyLanService;
}

namespace pn::friend_lan {

// How often a sibling the roster lacks may have the server's roster read.
inline constexpr std::int64_t kRosterAskGapMs = 5'000;

// The tokens this device announces, over the key store, the contacts in
// the friends' books and the clock: device discovery's multicast gate asks
// them as the beacons do, so they are built before both.
class BeaconTokens {
 public:
  BeaconTokens(std::shared_ptr<Clock> clock, std::shared_ptr<IdentityManager> identity,
               std::shared_ptr<friends::FriendBooks> books);
  // At most 32 tokens, sorted; empty without an identity.
  std::vector<std::string> tokens(bool dark);

 private:
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<IdentityManager> identity_;
  const std::shared_ptr<friends::FriendBooks> books_;
};

struct FriendBeaconsParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<IdentityManager> identity;
  std::shared_ptr<friends::FriendBooks> books;
  std::weak_ptr<roster_service::RosterSnapshot> roster;
  std::weak_ptr<nearby_lan::NearbyLanService> nearby;
  std::weak_ptr<friends::SightingMatch> friends;
  // Asked when a sibling's beacon names a device the roster lacks (one
  // recovered or joined since): the server's roster lists it.
  std::weak_ptr<account::RosterRefresh> roster_refresh;
  std::shared_ptr<BeaconTokens> tokens;
};

class FriendBeacons {
 public:
  explicit FriendBeacons(FriendBeaconsParts parts);

  // At most 32 tokens, sorted; empty without an identity.
  std::vector<std::string> tokens(bool dark);
  // Nothing without a token or an advertised address.
  std::optional<nearby::DarkAnnounce> dark_announce(std::span<const std::uint8_t, 32> alias_salt);
  SightingResolution resolve(NearbyDevice device);
  // The pinned friend (account id, device id) one of the tags names under the label.
  std::optional<std::pair<std::string, std::string>> match(const std::vector<std::string>& tags,
                                                           std::string_view label);

 private:
  void remember_dark_alias(const std::string& alias, const std::string& device_id);
  // At most one server roster read at a time, and one per 5 s.
  void ask_roster();

  const FriendBeaconsParts p_;
  std::shared_ptr<std::atomic<bool>> asking_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::int64_t> asked_at_ms_{-kRosterAskGapMs};
};

}  // namespace pn::friend_lan
