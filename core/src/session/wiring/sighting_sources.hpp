#pragma once
// The LAN sighting intake's links and followers over the services that
// hold them: account LAN discovery's bridge, the pairing records, the
// unified list, the peers service, nearby send's parked sends, clipboard
// sync and the session's tracked tasks on its runtime. Each is held weakly:
// once one is gone its question has no answer and its follow-up does nothing.

#include <memory>

#include "session/nearby_lan/sightings_context.hpp"
#include "session/peers/peers.hpp"

namespace pn {
class PairingService;
class SafeRuntime;
}  // namespace pn
namespace pn::discovery {
class DeviceDiscovery;
struct AccountBridgeState;
}  // namespace pn::discovery
namespace pn::unified {
class UnifiedHub;
}
namespace pn::nearby_send {
class NearbySendService;
}
namespace pn::clipboard_sync {
class ClipboardSync;
}
namespace pn::session {
class TrackedTasks;
}

namespace pn::sightings {

struct SightingSourcesParts {
  std::weak_ptr<discovery::AccountBridgeState> bridge;
  std::weak_ptr<PairingService> pairing;
  std::weak_ptr<unified::UnifiedHub> hub;
  std::weak_ptr<peers::Relations> relations;
  std::weak_ptr<discovery::DeviceDiscovery> devices;
  std::weak_ptr<nearby_send::NearbySendService> sends;
  std::weak_ptr<clipboard_sync::ClipboardSync> clipboard;
  std::weak_ptr<session::TrackedTasks> tasks;
  std::weak_ptr<SafeRuntime> runtime;
};

class SightingSources final : public SightingLinks, public SightingFollowers {
 public:
  explicit SightingSources(SightingSourcesParts parts) : p_(std::move(parts)) {}

  bool advert_live(const std::string& device_id) override;
  void merge_device_rows(const std::string& device_id) override;
  std::vector<UnifiedDevice> unified_rows() override;

  void resume_parked_send(const std::string& device_id) override;
  void clipboard_sighted(const std::string& device_id) override;
  void clipboard_lost(const std::string& device_id) override;
  void spawn(boost::asio::awaitable<void> task) override;
  boost::asio::any_io_executor executor() override;

 private:
  const SightingSourcesParts p_;
};

}  // namespace pn::sightings
