#pragma once
// The nearby-discovery service of the core session: visibility and the LAN
// advertiser with its address watch, the nearby scan and the page's
// listener, the friend refeed, and what the LAN intake keeps between
// sightings (the dark aliases, the friend LAN sightings, the dial candidates
// announces named, the unresolved beacons). What it asks of the program
// comes through its context; the intake that writes the unified list stays
// on the session (runtime/core_session/nearby_routing.hpp).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "services/pairing/pairing_service.hpp"
#include "session/nearby_lan/nearby_lan_verbs.hpp"

namespace pn {
class SafeRuntime;
}
namespace pn::lan_discovery {
class DiscoveryTransport;
}
namespace pn::discovery {
class UnicastTargetSource;
}
namespace pn::nearby {
class AdvertSources;
class NearbyVisibility;
class NearbyDiscoveryService;
class PairingAddrs;
}  // namespace pn::nearby

namespace pn {

inline constexpr std::size_t kDarkAliasCap = 256;
// Devices the page was told appeared and not yet told lost.
inline constexpr std::size_t kPageShownCap = 512;
inline constexpr std::size_t kFriendLanSightingCap = 128;
inline constexpr std::size_t kLanCandidateCap = 64;

struct FriendLanSighting {
  std::string account_id;
  NearbyDevice sighting;
  bool row_made = false;
};

// An address an announce claimed for a trusted device: never trusted by
// itself, only tried by a dial that checks the device's pin.
struct LanCandidate {
  boost::asio::ip::tcp::endpoint addr;
  std::int64_t seen_ms = 0;  // monotonic
  // The announce's sibling beacon opened under this account's seed.
  bool own_account = false;
};
// Anyone may announce a device's id: every address one was heard from is
// kept (first heard first), so a forger heard first cannot hide the device.
inline constexpr std::size_t kLanCandidatesPerDevice = 4;
using LanCandidates = std::vector<LanCandidate>;

// Whether the device at a data-plane address holds the TLS key of this
// certificate fingerprint (its pinned certificate answers there).
class PinProver {
 public:
  virtual ~PinProver() = default;
  virtual boost::asio::awaitable<bool> proves(boost::asio::ip::tcp::endpoint data_addr, std::string tls_fp_hex) = 0;
};
// A paired device's address is checked against its pin at most this often.
inline constexpr std::int64_t kPinProofSpacingMs = 5'000;
inline constexpr std::size_t kPinProofCap = 256;

// A rotating BLE token nothing resolved: when it was last logged, and how
// many sightings were not logged since.
struct UnresolvedBeacon {
  std::int64_t last_logged_ms = 0;  // wall clock
  std::uint32_t suppressed = 0;
};
inline constexpr std::size_t kUnresolvedBeaconCap = 256;
inline constexpr std::int64_t kUnresolvedLogEveryMs = 60'000;

using NearbySocketOpener = std::function<Result<std::shared_ptr<lan_discovery::DiscoveryTransport>>()>;

}  // namespace pn

namespace pn::nearby_lan {

inline constexpr std::string_view kNoLanAddress =
    "this device has no reachable LAN IPv4 address — connect it to Wi-Fi";

class NearbyLanContext {
 public:
  virtual ~NearbyLanContext() = default;
  // This device's nearby identity, as the advert and the scan carry it.
  virtual Result<LocalNearbyIdentity> identity() = 0;
  // This device's LAN IPv4 address, if it has one.
  virtual std::optional<boost::asio::ip::address> local_lan_ip() = 0;
  // Opens the discovery port for the advertiser and the scan.
  virtual Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> open_socket() = 0;
  // Asked at every advert tick: the friend tags and the dark announce (its
  // alias salted with `alias_salt`).
  virtual std::shared_ptr<nearby::AdvertSources> advert_sources(crypto::SecretKey32 alias_salt) = 0;
  // Where the visible (dark: the dark) adverts also go by unicast.
  virtual std::shared_ptr<discovery::UnicastTargetSource> unicast_targets(bool dark) = 0;
  // What the scan reports to; asked once, when the scan is built.
  virtual std::shared_ptr<NearbyDiscoveryListener> scan_listener() = 0;
  // One pass of the friend refeed.
  virtual void refeed_friends() = 0;
};

// What the loss of a LAN id leaves: the device it stood for, and whether
// another dark alias still stands for that device.
struct AliasLoss {
  std::string device_id;
  bool still_aliased = false;
};

// What forgetting every friend sighting leaves to undo on the list.
struct ForgottenSightings {
  std::vector<std::string> rows_made;  // devices a refeed made a row for
  std::set<std::string> accounts;
};

class NearbyLanService : public NearbyLanVerbs, public std::enable_shared_from_this<NearbyLanService> {
 public:
  // `pairing_addrs`: the pairing records' addresses, which announces and sightings feed.
  NearbyLanService(std::shared_ptr<NearbyLanContext> context, std::shared_ptr<Clock> clock,
                   std::shared_ptr<nearby::PairingAddrs> pairing_addrs);
  ~NearbyLanService();
  NearbyLanService(const NearbyLanService&) = delete;
  NearbyLanService& operator=(const NearbyLanService&) = delete;

  // The verbs spawn their loops on `runtime` from now on; it must outlive
  // the service. Nothing runs until a verb starts it.
  void start(SafeRuntime& runtime);
  // Ends the advertiser, the LAN address watch, the friend refeed and the
  // scan, whatever started them, and spawns nothing after; waits for none.
  void async_stop();

  const std::shared_ptr<nearby::NearbyVisibility>& visibility() const override { return visibility_; }

  // ---- the advertiser
  // The slot's address, else this device's LAN IPv4 with port 53318.
  Result<boost::asio::ip::tcp::endpoint> advertised_addr() override;
  // Tests advertise a fixed address.
  void set_advertised_addr(std::optional<boost::asio::ip::tcp::endpoint> addr);
  // Tests open a fake discovery port.
  void set_socket_opener(NearbySocketOpener opener);
  // Stops a running advert loop, then starts a new one.
  Status start_advertiser();
  // The advertiser when an address is known, else the LAN address watch.
  void start_advertising(bool address_known) override;
  // Retries the advertiser every 5 s until a LAN address appears.
  void watch_for_lan_address(std::string_view reason);
  void stop_advertiser() override;
  void stop_lan_watch();
  bool advertising();

  // ---- the scan
  // Built once, reporting to the context's listener.
  Result<std::shared_ptr<nearby::NearbyDiscoveryService>> scan();
  // The scan if it was built.
  std::shared_ptr<nearby::NearbyDiscoveryService> built_scan();
  // The scan runs, for the user or the friend lane.
  bool scan_running();
  // False while the friend-lane scan owns the scan.
  bool is_discovering() override;
  bool friend_scan_owns() const { return friend_scan_owns_nearby_.load(); }
  void set_friend_scan_owns(bool owns) { friend_scan_owns_nearby_.store(owns); }
  // Hands the scan to the user; whether the friend lane held it.
  bool take_scan_from_friends() { return friend_scan_owns_nearby_.exchange(false); }
  // The page's listener; the one it replaced is dropped after the lock.
  std::shared_ptr<NearbyDiscoveryListener> page_listener();
  void set_page_listener(std::shared_ptr<NearbyDiscoveryListener> page) override;
  // The page was told the device appeared; only such a device's loss is told.
  void note_shown(const std::string& device_id);
  // Whether the page was told of the device (it is forgotten here).
  bool take_shown(const std::string& device_id);

  // ---- the friend refeed
  // Replaces a running refeed by one every 30 s; the flag that ends it
  // (tasks that end with it share it).
  std::shared_ptr<std::atomic<bool>> start_friend_refeed();

  // ---- the pairing records' addresses
  const std::shared_ptr<nearby::PairingAddrs>& pairing_addrs() const { return pairing_addrs_; }

  // ---- dial candidates announces named
  // Kept per device, first heard first, at most 4 (the oldest goes), and
  // passed on to the pairing flow.
  void record_candidate(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr, bool own_account);
  std::vector<boost::asio::ip::tcp::endpoint> lan_candidates(const std::string& device_id);
  // Every device's candidates, devices first heard first.
  std::vector<std::pair<std::string, LanCandidate>> all_lan_candidates();
  void drop_lan_candidate(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr);
  void forget_lan_candidates(const std::string& device_id);

  // ---- pinned proofs of an announced address
  // What checks an address against a device's pin (a test's fake, or none:
  // the sightings' own pinned TLS check).
  std::shared_ptr<PinProver> pin_prover() { return *pin_prover_.lock(); }
  void set_pin_prover(std::shared_ptr<PinProver> prover) { *pin_prover_.lock() = std::move(prover); }
  // True when a proof of the device at an address (`key`: both) may start
  // now (none runs, and the last began long enough ago); it is then marked
  // as running.
  bool claim_pin_proof(const std::string& key, std::int64_t now_ms);
  void end_pin_proof(const std::string& key);

  // ---- dark aliases
  void remember_dark_alias(const std::string& alias, const std::string& device_id);
  std::optional<std::string> dark_alias(const std::string& alias);
  void forget_dark_alias(const std::string& alias);
  // The LAN id lost: an alias is forgotten and answers its device.
  AliasLoss lose_lan_id(const std::string& id);
  void clear_dark_aliases();

  // ---- friend LAN sightings
  void record_friend_sighting(const std::string& account_id, const NearbyDevice& device);
  // The sighting's account when it was the account's last one.
  std::optional<std::string> forget_friend_sighting(const std::string& device_id);
  ForgottenSightings forget_friend_sightings();
  // First heard first.
  std::vector<std::pair<std::string, FriendLanSighting>> friend_sightings();
  void mark_friend_row_made(const std::string& device_id);

  // ---- unresolved beacons
  // How many sightings of the token went unlogged, when this one is to be
  // logged (once a minute per token).
  std::optional<std::uint32_t> note_unresolved_beacon(const std::string& token);

  // A sighting reached the list.
  void notify_device_seen() { device_seen_->notify_all(); }
  // True for the first caller only: the wire pin keeper runs.
  bool claim_wire_pin_keeper() { return !wire_pin_keeper_started_.exchange(true); }

 private:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  NearbySocketOpener opener();
  // False once stopped (or before the start): nothing was spawned.
  bool spawn(boost::asio::awaitable<void> task);
  static boost::asio::awaitable<void> lan_address_watch(Flag stop, std::weak_ptr<NearbyLanService> weak,
                                                        std::shared_ptr<Clock> clock);
  static boost::asio::awaitable<void> refeed_loop(Flag stop, std::weak_ptr<NearbyLanContext> weak,
                                                  std::shared_ptr<Clock> clock);

  const std::shared_ptr<NearbyLanContext> context_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<nearby::PairingAddrs> pairing_addrs_;
  std::atomic<SafeRuntime*> runtime_{nullptr};
  const std::shared_ptr<nearby::NearbyVisibility> visibility_;
  Mutex<Flag> advert_stop_{"advert shutdown lock"};
  Mutex<std::optional<boost::asio::ip::tcp::endpoint>> advertised_addr_{"advertised addr lock"};
  std::atomic<bool> awaiting_lan_addr_{false};
  Mutex<Flag> lan_watch_stop_{"lan watch shutdown lock"};
  Mutex<Flag> friend_refeed_stop_{"friend refeed shutdown lock"};
  Mutex<std::shared_ptr<nearby::NearbyDiscoveryService>> scan_{"nearby discovery lock"};
  Mutex<std::shared_ptr<NearbyDiscoveryListener>> page_listener_{"nearby discovery listener lock"};
  Mutex<BoundedMap<bool>> page_shown_{"nearby page shown lock", kPageShownCap};
  struct PinProof {
    bool running = false;
    std::int64_t started_ms = 0;
  };
  Mutex<BoundedMap<PinProof>> pin_proofs_{"pin proofs lock", kPinProofCap};
  Mutex<std::shared_ptr<PinProver>> pin_prover_{"pin prover lock"};
  std::atomic<bool> friend_scan_owns_nearby_{false};
  Mutex<BoundedMap<std::string>> dark_aliases_{"dark aliases lock", kDarkAliasCap};
  Mutex<BoundedMap<FriendLanSighting>> friend_sightings_{"friend lan sightings lock", kFriendLanSightingCap};
  Mutex<BoundedMap<LanCandidates>> lan_candidates_{"lan candidates lock", kLanCandidateCap};
  Mutex<NearbySocketOpener> socket_opener_{"nearby socket opener lock"};
  Mutex<BoundedMap<UnresolvedBeacon>> unresolved_beacons_{"unresolved beacon log lock", kUnresolvedBeaconCap};
  std::atomic<bool> wire_pin_keeper_started_{false};
  const std::shared_ptr<async_runtime::Notify> device_seen_ = std::make_shared<async_runtime::Notify>();
};

}  // namespace pn::nearby_lan
