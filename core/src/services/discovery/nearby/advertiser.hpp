#pragma once
// The nearby advert loop: every two seconds, the nearby announce (visible)
// or the dark announce (not visible) to the discovery group and to a few
// unicast addresses. What goes into each announce is asked of the session
// at every tick, through sources that hold it weakly.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/clock/clock.hpp"
#include "services/discovery/engine/service/fault.hpp"
#include "services/discovery/engine/service/loops.hpp"
#include "services/discovery/nearby/announce.hpp"
#include "services/discovery/nearby/visibility.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::nearby {

inline constexpr std::chrono::milliseconds kAdvertPeriod{2'000};
inline constexpr std::string_view kNearbyDeviceAlias = "Nearby device";

// The announce values fixed when the advertiser starts.
struct NearbyAdvertFields {
  std::string alias;
  std::string device_type;
  std::string fingerprint;
  std::string device_id;
  std::string type;
  std::string control_addr;
  std::optional<std::string> identity_token;
};

struct DarkAnnounce {
  NearbyAdvertFields fields;
  std::vector<std::string> tokens;
};

// Asked at every tick; each answers nothing once the session is gone.
class AdvertSources {
 public:
  virtual ~AdvertSources() = default;
  // The friend tags of a visible announce.
  virtual std::vector<std::string> friend_tokens() = 0;
  // The whole dark announce, or none (nothing to send this tick).
  virtual std::optional<DarkAnnounce> dark_announce() = 0;
};

struct NearbyAdvertContext {
  NearbyAdvertFields fields;
  std::shared_ptr<lan_discovery::DiscoveryTransport> socket;
  std::shared_ptr<NearbyVisibility> visibility;
  std::shared_ptr<AdvertSources> sources;
  std::shared_ptr<discovery::UnicastTargetSource> visible_targets;
  std::shared_ptr<discovery::UnicastTargetSource> dark_targets;
  std::shared_ptr<Clock> clock;
};

NearbyAdvert advert_of(const NearbyAdvertFields& fields, std::vector<std::string> tokens);

// Sends at once, then once per period; ends when the stop flag is set, when
// the fault handling answers stop, or (setting the flag) on a fatal socket
// error.
boost::asio::awaitable<void> advert_loop(std::chrono::milliseconds period, std::shared_ptr<NearbyAdvertContext> ctx,
                                         discovery::StopFlag stop);

}  // namespace pn::nearby
