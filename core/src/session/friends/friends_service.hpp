#pragma once
// The friends service of the core session: the contacts store's changes and
// persistence, the friend relations over the account server, the friends
// refresh with its guard against an untrustworthy listing, the trust-on-
// first-use key pin with the relay listeners of friends' devices, and the
// friend events. The page's friend commands and the signalling pushes reach
// it; who a friend's device is, every other service asks the peers service,
// which reads the same books.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "services/friends/friend_events.hpp"
#include "services/friends/recv_gate.hpp"
#include "services/friends/relations.hpp"
#include "session/friends/books.hpp"
#include "session/friends/context.hpp"
#include "session/friends/friends_verbs.hpp"
#include "session/friends/gate.hpp"
#include "session/friends/server.hpp"
#include "session/friends/signal_side.hpp"
#include "session/friends/sighting_match.hpp"
#include "session/offers/offer_settle.hpp"
#include "session/peers/peers.hpp"

namespace pn::unified {
class UnifiedHub;
}

namespace pn::friends {

inline constexpr std::string_view kTarget = "pn::svc::friends";
inline constexpr std::string_view kNotRunning = "the friends service is not running";
// Push-driven friendship teardowns per signalling connection.
inline constexpr std::uint32_t kRemovalBudget = 3;
// Longer account ids in a report are not ours to look up.
inline constexpr std::size_t kMaxAccountIdBytes = 128;
// New friends pinned by one refresh; a listing naming more gets the rest
// pinned by the next refreshes.
inline constexpr std::size_t kMaxPinsPerRefresh = 16;
// A friend's key listing is fetched again for a lookup at most this often,
// at most this many in one round, for at most this many relayed senders
// and reported accounts waiting.
inline constexpr std::chrono::seconds kRelookFloor{10};
inline constexpr std::size_t kMaxRelooksPerRound = 16;
inline constexpr std::size_t kMaxSoughtDevices = 8;
inline constexpr std::size_t kMaxRelookAccounts = 64;

// What the service takes at its build.
struct FriendsParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<StorageBackend> storage;
  std::shared_ptr<FriendsContext> context;
  // The friend operations over the account server.
  std::shared_ptr<FriendsServer> server;
  std::shared_ptr<FriendBooks> books;
  std::shared_ptr<FriendEvents> events;
  // The friend rows and presence of the unified list.
  std::shared_ptr<unified::UnifiedHub> unified;
  // Whether a transfer with a device runs.
  std::shared_ptr<sm::PeerTransferTable> peer_transfers;
  // The pairing addresses of nearby devices (a friend's LAN reach).
  std::shared_ptr<peers::Addresses> addresses;
  // Where settled offers go; none until the offer service takes them.
  std::shared_ptr<OfferSettle> offers;
};

class FriendsService final : public FriendsVerbs,
                             public ReceiveGate,
                             public SignalSide,
                             public SightingMatch,
                             public std::enable_shared_from_this<FriendsService> {
 public:
  explicit FriendsService(FriendsParts parts);
  ~FriendsService();
  FriendsService(const FriendsService&) = delete;
  FriendsService& operator=(const FriendsService&) = delete;

  // The verbs run from here on; after the stop they fail with kNotRunning
  // (the readers still answer) and the sweep tasks end.
  void start();
  void async_stop();

  // ---- the contacts store ---------------------------------------------------------
  FriendBooks& books() const { return *books_; }
  // contacts.json, stamped with this account; Internal "encode contacts: {}"
  // or Io "write contacts: {}" (the memory keeps the change).
  Status persist_contacts();
  // The friend device ids file (best-effort).
  void persist_friend_devices();
  // The friend-level contacts in key order with their online state.
  std::vector<FriendSnapshotRow> friends_snapshot() override;
  std::vector<std::string> friend_device_ids(const std::string& account_id);
  // Replaces the friend's devices, persists them and gives them their rows.
  void set_friend_devices(const std::string& account_id, std::vector<FriendDevice> devices);
  // Every binding of the friend's devices goes: the known and the proven
  // ones, their rows and presence, their certificate link keys.
  void forget_friend_devices(const std::string& account_id);
  std::vector<std::string> proven_devices_of(const std::string& account_id);
  void notify_friends_changed();

  // ---- relations over the account server (blocking: plain threads only) -------------
  // The account id the request went to.
  Result<std::string> send_friend_request(const std::string& handle_or_username) override;
  Result<std::vector<server_api::FriendRequestEntry>> list_friend_requests() override;
  // On acceptance the requester's key is pinned as a friend (even over a
  // local block: this is the user's own answer), announced and persisted,
  // its access list mirrored and its devices swept; a decline persists only.
  Status respond_friend_request(const std::string& account_id, bool accept) override;
  Status unfriend(const std::string& account_id) override;
  Status block_account(const std::string& account_id) override;
  Status unblock_account(const std::string& account_id) override;
  // The friend's usable devices from its key listing, checked against the
  // pin, recorded and served. When the server no longer holds the
  // friendship, InvalidArgument in words with the friend-graph miss's code
  // (`friendship_unlisted`).
  Result<std::vector<FriendDeviceKey>> list_friend_devices(const std::string& account_id) override;
  Result<std::vector<std::string>> get_friend_device_acl(const std::string& account_id) override;
  Status set_friend_device_acl(const std::string& account_id, const std::vector<std::string>& device_ids) override;
  Status set_friend_auto_accept(const std::string& account_id, bool auto_accept) override;
  // The friends refresh: converges the store on the server's listing (G1
  // guarded) and answers the friend list.
  Result<std::vector<FriendSnapshotRow>> refresh_friends() override;

  // ---- the same, as steps on the core runtime ----------------------------------------
  // Whether it changed the contact; never fails (its failures are logged).
  boost::asio::awaitable<bool> mirror_device_acls(std::string account_id);
  // Fetches and pins the account's key, announces it, mirrors its access
  // list and sweeps its devices; every failure is logged and swallowed.
  // Whether the account is a friend pinned here afterwards.
  boost::asio::awaitable<bool> self_heal_friend(std::string account_id);

  // ---- relay listeners of friends' devices --------------------------------------------
  // Known devices are subscribed at once; accounts without known devices get
  // one task that fetches their keys, then subscribes them.
  void friend_recv_sweep(const std::vector<std::string>& accounts);
  // Every friend account of the store.
  void sweep_all_friends();
  std::size_t sweep_tasks();
  // The friend's key listing fetched again, off the caller's thread, its
  // devices recorded and served (a report named `unknown`, devices not
  // known here).
  void relook_friend_devices(const std::string& account_id, std::vector<std::string> unknown);
  // A relayed sender no listener serves: the friends' key listings are
  // fetched again until one discloses it; then it is served.
  void seek_relay_sender(const std::string& device_id);

  // ---- presence and pushes ----------------------------------------------------------
  // One report that a friend account is online or offline, with the
  // devices it names when it names them: the unified rows, and one
  // FriendPresence event when the account's presence flips. Refusals are
  // silent (too long an id, not a friend).
  void apply_friend_presence(const std::string& account_id, bool online,
                             const std::optional<std::vector<std::string>>& online_devices);
  // A friend_removed push: the friendship is torn down here unless a
  // transfer with one of the friend's devices runs or three teardowns were
  // done on this signalling connection; the refresh converges the rest.
  void push_removed(const std::string& account_id);
  std::uint32_t removals_spent() const { return removals_.load(); }

  // ---- the receive gate ----------------------------------------------------------------
  std::optional<RecvGateVerdict> recv_gate_verdict(const std::optional<std::string>& account, bool wanted) override;
  bool friend_device_allowed(const std::string& account) override;
  // None: nothing to refuse.
  bool friend_device_allowed(const std::optional<std::string>& account);
  SenderIdentity identify_sender(const control::SessionHello& hello) override;
  std::optional<FriendSender> identify_friend_sender(const control::SessionHello& hello) override;
  // An offer from the account was accepted here: its sessions of the next
  // two minutes need not ask again.
  void record_offer_accepted(const std::string& account_id);
  // That accept was taken back: the account's sessions ask again.
  void withdraw_offer_accepted(const std::string& account_id);

  // ---- friend LAN tags ------------------------------------------------------------------
  // The friend and the device whose tag (under `label`) one sighting carried.
  std::optional<std::pair<std::string, std::string>> match_friend_sighting(const std::vector<std::string>& tags,
                                                                           std::string_view label) override;
  // Where a friend device was last sighted on the LAN.
  std::optional<boost::asio::ip::tcp::endpoint> friend_lan_address(const std::string& device_id);
  // A pairing address or a friend LAN sighting is known for the device.
  bool device_lan_reachable(const std::string& device_id);

  // ---- SignalSide ------------------------------------------------------------------------
  boost::asio::awaitable<void> on_push(signalling::SignalPush push) override;
  void on_heartbeat_presence(const server_api::FriendPresence& entry) override;
  std::shared_ptr<FriendEventListener> events() override { return event_sink_; }
  std::vector<std::string> friend_accounts() override;
  void sweep_friends() override { sweep_all_friends(); }
  void relay_sender_unknown(const std::string& device_id) override { seek_relay_sender(device_id); }
  void client_stopped() override { removals_.store(0); }

 private:
  struct Call;
  Result<Call> begin_call();
  std::int64_t now_s() const;
  void after_pin(const std::string& account_id);
  // The presence the signalling connection follows: the friends of now.
  void follow_friends();
  void start_lookups();
  // Whether a report naming these unknown devices is worth a fetch: a
  // fetch that did not list them already answered.
  bool worth_relook(const std::string& account_id, const std::vector<std::string>& unknown);
  static boost::asio::awaitable<void> run_lookups(std::weak_ptr<FriendsService> weak);
  boost::asio::awaitable<ServiceResult<std::vector<FriendDeviceKey>>> fetch_friend_keys(Call call,
                                                                                      std::string account_id);
  boost::asio::awaitable<ServiceResult<crypto::PublicKey32>> fetch_account_key(std::shared_ptr<FriendsApi> api,
                                                                              Signer signer, std::string account_id);
  static boost::asio::awaitable<void> cold_sweep(std::weak_ptr<FriendsService> weak, std::vector<std::string> cold);
  bool running() const { return running_.load(); }

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SafeRuntime> runtime_;
  const std::shared_ptr<StorageBackend> storage_;
  const std::shared_ptr<FriendsContext> context_;
  const std::shared_ptr<FriendsServer> server_;
  const std::shared_ptr<FriendBooks> books_;
  const std::shared_ptr<FriendEvents> events_;
  const std::shared_ptr<unified::UnifiedHub> unified_;
  const std::shared_ptr<sm::PeerTransferTable> peer_transfers_;
  const std::shared_ptr<peers::Addresses> addresses_;
  const std::shared_ptr<OfferSettle> offers_;
  const std::shared_ptr<FriendEventListener> event_sink_;

  std::atomic<bool> running_{false};
  std::atomic<std::uint32_t> removals_{0};
  Mutex<AcceptedOffers> accepted_{"accepted offer accounts lock"};
  // The cold key fetches of the sweeps and the lookups, stopped with the service.
  Mutex<std::vector<JoinHandle<void>>> sweeps_{"friend sweep tasks lock"};
  // The accounts and relayed senders waiting for a lookup, and when each
  // friend's listing was last fetched for one.
  struct Lookups {
    std::map<std::string, std::set<std::string>> accounts;  // with the devices a report named
    std::set<std::string> devices;
    std::map<std::string, std::int64_t> fetched_ms;
    // Per friend, named devices its listing did not disclose.
    std::map<std::string, std::set<std::string>> unlisted;
    bool running = false;
  };
  Mutex<Lookups> lookups_{"friend device lookups lock"};
};

}  // namespace pn::friends
