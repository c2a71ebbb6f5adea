#pragma once
// The LAN sighting intake: every device seen on the local network, its
// beacons resolved, reaches the unified list, the pairing flow's address
// candidates, the LAN address book and the nearby listener from here; and
// the matching loss of a device's LAN presence. The friend LAN mirror, the
// last friend sightings fed in again while the list does not show them,
// lives here too. Its state between sightings is the nearby-discovery
// service's.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "session/discovery/discovery.hpp"
#include "session/nearby_lan/sightings_context.hpp"
#include "session/peers/peers.hpp"

namespace pn::nearby_lan {
class NearbyLanService;
}
namespace pn::nearby {
class PairingAddrs;
}
namespace pn::unified {
class UnifiedHub;
}
namespace pn::lan_book {
class LanBookService;
}
namespace pn::profile_gossip {
class ProfileGossip;
}
namespace pn::pair_state {
class PairStateNotices;
}

namespace pn::sightings {

// Where a sighting came from. Only an announce is unauthenticated: for a
// device this one trusts (paired or of its account) it yields a dial
// candidate and leaves the device's row, flags and verified address alone.
enum class Origin : std::uint8_t { Announce, AccountAdvert, InboundContact, Refeed };

// "ip:port" or "[ipv6]:port" (platform/net/socket_addr.hpp); nothing for any other text.
std::optional<boost::asio::ip::tcp::endpoint> parse_control_addr(const std::string& text);
// Whether an address text may stand as a row's LAN control address.
bool usable_lan_addr(const std::string& text);
using discovery::row_on_lan_at;
// A held friend sighting the list does not show at its address.
bool needs_refeed(const std::vector<UnifiedDevice>& rows, const std::string& device_id, const NearbyDevice& held);

struct SightingsParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SightingAccounts> accounts;
  std::shared_ptr<SightingLinks> links;
  std::shared_ptr<SightingFollowers> followers;
  std::shared_ptr<nearby_lan::NearbyLanService> nearby;
  std::shared_ptr<unified::UnifiedHub> hub;
  std::shared_ptr<lan_book::LanBookService> book;
  peers::PeerViews peers;
  std::shared_ptr<profile_gossip::ProfileGossip> gossip;
  std::shared_ptr<pair_state::PairStateNotices> pair_state;
};

class LanSightings : public std::enable_shared_from_this<LanSightings> {
 public:
  explicit LanSightings(SightingsParts parts);
  LanSightings(const LanSightings&) = delete;
  LanSightings& operator=(const LanSightings&) = delete;

  // After async_stop() no pin check starts; sightings still update the list.
  void start();
  void async_stop();

  void on_lan_sighting(NearbyDevice device, std::optional<std::string> account_id, Origin origin);
  // A roster device seen through the account advert or an inbound connection.
  bool on_bridge_sighting(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr, Origin origin);
  void on_lan_lost(const std::string& device_id);
  // The receive loop's loss report: for a trusted device named by an announce
  // only its dial candidate goes (the announce raised nothing else).
  void on_announce_lost(const std::string& id);
  // The addresses announces named for a trusted device, newest first; a dial
  // takes them only with the device's pin.
  std::vector<boost::asio::ip::tcp::endpoint> lan_candidates(const std::string& device_id);
  // A known id announced from another address: for a trusted device one more
  // dial candidate; nothing else changes.
  void on_announce_elsewhere(const NearbyDevice& device);
  // A known id heard again from `control_addr`: for a trusted device a dial
  // candidate again, whether or not it changed.
  void on_heard_again_at(const std::string& device_id, const std::string& control_addr);
  // A paired device's announces go on while its row is off the LAN, or on
  // it unproven: the addresses they named are checked against its pin again
  // (each at most every few seconds), since its data plane may have come up
  // after its first one.
  void on_paired_heard_again(const std::string& device_id);
  // Nothing came from `control_addr` for the stale window while the id is
  // still named from elsewhere: a paired device shown on the LAN there is so
  // no longer (unless a signed advert or a verified wire holds it).
  void on_announce_silent_at(const std::string& device_id, const std::string& control_addr);
  // This account's, listed among the friend account's devices, or proven to belong to it.
  bool device_belongs_to_account(const std::string& account_id, const std::string& device_id);

  // The friend rows: a friend account's LAN presence without a device row.
  void friend_lan_advert(const std::string& account_id, const std::string& control_addr);
  void friend_lan_lost(const std::string& account_id);
  // The friend LAN mirror.
  void record_friend_sighting(const std::string& account_id, const NearbyDevice& device);
  void forget_friend_device(const std::string& device_id);
  void forget_friend_sightings();
  // One pass of the refeed the nearby-discovery service runs every 30 s.
  void refeed_pass();

  // The end of a pin check a paired device's announce started.
  void paired_proof_ended(const std::string& device_id, const boost::asio::ip::tcp::endpoint& at, bool proven);

 private:
  bool trusted(const std::string& device_id);
  bool held_by_proof(const std::string& device_id);
  // When the held address was proven, on the wall clock.
  std::optional<std::int64_t> proven_unix_ms(nearby::PairingAddrs& h, const std::string& device_id);
  // The device proved itself at another address than `at`: its held verified
  // address, or the address book's last entry for it.
  bool proven_elsewhere(nearby::PairingAddrs& h, const std::string& device_id,
                        const boost::asio::ip::tcp::endpoint& at);
  void raise_paired_row(const std::string& device_id, const boost::asio::ip::tcp::endpoint& proven,
                        std::optional<std::int64_t> proven_ms);
  void show_paired_row(const std::string& device_id, const std::string& announced, bool make_row = true);
  void lower_announced_lane(const std::string& device_id);

  const SightingsParts p_;
  std::atomic<bool> stopped_{false};
};

}  // namespace pn::sightings
