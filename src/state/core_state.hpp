#pragma once
// CoreState: the desktop's one piece of managed state, for the life of the
// process. Every field sits behind its own named lock; two fields read one
// after the other are not a consistent snapshot. The core session is empty
// until new_core stores it.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/error.hpp"
#include "domain/files/describe_cache.hpp"
#include "domain/named_mutex.hpp"
#include "state/listeners.hpp"

namespace pn {
class CoreSession;
}

namespace pn::desktop {

// What LAN discovery reported about a peer.
struct LanPeer {
  std::string control_addr;
  std::vector<std::uint8_t> cert;
};

using PeerTable = Mutex<std::map<std::string, LanPeer>>;
using SessionIdSet = Mutex<std::set<std::string>>;

inline constexpr std::string_view kCoreNotInitialised = "core not initialised (call new_core first)";

class CoreState : public std::enable_shared_from_this<CoreState> {
 public:
  CoreState() = default;
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  // A new handle on the session; Internal "core not initialised (call
  // new_core first)" while none is held. "session lock" is held only for
  // the copy.
  std::expected<std::shared_ptr<CoreSession>, DesktopError> core();

  Mutex<std::shared_ptr<CoreSession>> session{"session lock"};
  Mutex<std::optional<std::filesystem::path>> app_dir{"app_dir lock"};
  // Shared with the discovery listener, which adds and removes peers.
  std::shared_ptr<PeerTable> peers = std::make_shared<PeerTable>("peers lock");
  // Shared with the receiver's listeners, which add every incoming session.
  std::shared_ptr<SessionIdSet> recv_sessions = std::make_shared<SessionIdSet>("recv_sessions lock");
  Mutex<std::shared_ptr<RunningReceiver>> receiver{"receiver lock"};
  Mutex<std::map<std::string, std::shared_ptr<DesktopSendSession>>> send{"send lock"};
  Mutex<std::shared_ptr<DiscoveryListener>> discovery_listener{"discovery_listener lock"};
  Mutex<bool> discovering{"discovering lock", false};
  Mutex<std::shared_ptr<EnrollOffer>> enroll_offer{"enroll_offer lock"};
  Mutex<std::shared_ptr<EnrollmentListener>> enroll_listener{"enroll_listener lock"};
  Mutex<std::shared_ptr<PairingListener>> pairing_listener{"pairing_listener lock"};
  Mutex<std::shared_ptr<NearbyVisibilityListener>> nearby_visibility_listener{"nearby_visibility_listener lock"};
  Mutex<std::shared_ptr<NearbyDiscoveryListener>> nearby_discovery_listener{"nearby_discovery_listener lock"};
  Mutex<std::shared_ptr<BleDiscoveryListener>> ble_discovery_listener{"ble_discovery_listener lock"};
  // "everyone", "contacts-only" or "off".
  Mutex<std::string> ble_visibility{"ble_visibility lock", "everyone"};
  Mutex<std::shared_ptr<UnifiedDeviceListener>> unified_device_listener{"unified_device_listener lock"};
  Mutex<std::shared_ptr<RosterChangeListener>> roster_change_listener{"roster_change_listener lock"};
  Mutex<std::shared_ptr<FriendEventListener>> friend_event_listener{"friend_event_listener lock"};
  Mutex<std::shared_ptr<TransferOfferListener>> offer_listener{"offer_listener lock"};
  Mutex<std::shared_ptr<ClipboardListener>> clipboard_listener{"clipboard_listener lock"};

  // Files described for the page: a pick and the send after it hash once.
  std::shared_ptr<file_meta::DescribeCache> described = std::make_shared<file_meta::DescribeCache>();

  // While a new_core opens the core, the calls that arrive meanwhile wait
  // here for its outcome, so one data directory is never opened twice.
  Mutex<std::optional<std::vector<std::function<void(const Outcome&)>>>> opening{"new_core lock"};
};

// Process-wide flags of the shell, read and written without a lock.
// Closing the window "main" quits instead of hiding to the tray.
inline std::atomic<bool> QUIT_ON_CLOSE{false};

}  // namespace pn::desktop
