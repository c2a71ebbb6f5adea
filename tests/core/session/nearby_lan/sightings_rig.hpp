/*
 * These classes let a test feed sightings to the intake and read back what it did. The test sets
 * the fakes' public fields before a call, the intake asks the fakes for facts and reports to them,
 * and the test then reads the recorded calls or a copy of a hub row. Rig owns each part through a
 * shared pointer and hands the same objects to the intake, so both sides see one state. Work the
 * intake spawns waits in the followers' io_context, so checks made before run() see the state
 * ahead of any pin check.
 */
#pragma once
// The LAN sighting intake built alone: fakes of its three contexts and of
// the peers, the nearby-discovery service over a fake context, a unified
// hub, an address book, and idle gossip and pair-state services (never
// started, so they dial nobody). Tasks the intake spawns run on `io` when
// the test calls `run()`.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/profile_gossip/gossip.hpp"
#include "session/lan_book/lan_book.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/nearby_lan/sightings.hpp"
#include "session/pair_state/pair_state_engine.hpp"
#include "support/failing_storage.hpp"
#include "support/fake_peers.hpp"
#include "support/temp_dir.hpp"

namespace pn::sightings::test_rig {

using boost::asio::ip::tcp;

inline tcp::endpoint ep(const std::string& ip, std::uint16_t port = 53318) {
  return tcp::endpoint(boost::asio::ip::make_address(ip), port);
}

inline NearbyDevice announced(const std::string& id, const std::string& addr) {
  // The values go in by position, and the address stays "ip:port" text that the intake has to
  // parse itself.
  return NearbyDevice{id, "Desk", "desktop", "", addr, std::nullopt, {}};
}

class Accounts final : public SightingAccounts {
 public:
  std::optional<std::string> own_account_id() override { return own; }
  // An empty roster is a success, not a failure, so the intake sees an account with no
  // certificates rather than a read error.
  Result<std::vector<SignedCertBody>> roster() override { return std::vector<SignedCertBody>{}; }
  // An unknown account and a friend with no devices both give an empty list here; only is_friend
  // tells them apart, because it asks whether the key exists.
  std::vector<std::string> friend_devices_of(const std::string& account) override {
    auto it = friend_devices.find(account);
    return it == friend_devices.end() ? std::vector<std::string>{} : it->second;
  }
  std::optional<std::string> contact_handle(const std::string&) override { return std::nullopt; }
  bool is_friend(const std::string& account) override { return friend_devices.contains(account); }

  // Account ids here have 64 characters, like the tests' device ids; a test can reset this to
  // stand for a device with no account.
  std::optional<std::string> own = std::string(64, 'o');
  std::map<std::string, std::vector<std::string>> friend_devices;
};

// The paired row the pairing record makes is built here as the program's
// merge builds it: the device's id, the paired flag, offline.
class Links final : public SightingLinks {
 public:
  explicit Links(std::shared_ptr<unified::UnifiedHub> hub) : hub_(std::move(hub)) {}
  // A test inserts an id here to keep a paired row on the LAN after its announce goes silent;
  // without it the same silence takes on_lan down.
  bool advert_live(const std::string& id) override { return live_adverts.contains(id); }
  // The registry stays locked from the alias check to the last insert. An id that already has an
  // alias returns early, so a repeated merge keeps the row's present state, such as on_lan. The
  // pairing is not checked here: whatever id is passed gets a paired row.
  void merge_device_rows(const std::string& id) override {
    auto g = hub_->registry.lock();
    if (g->device_aliases.contains(id)) return;
    auto row = new_unified_device(id);
    row.device_id = id;
    row.paired = true;
    g->rows.emplace(id, row);
    // Rig::row() looks an id up through the aliases first, so a row without this entry would not
    // be found.
    g->device_aliases[id] = id;
  }
  // Empty even when the hub holds rows; tests read those through Rig::row().
  std::vector<UnifiedDevice> unified_rows() override { return {}; }

  std::set<std::string> live_adverts;

 private:
  const std::shared_ptr<unified::UnifiedHub> hub_;
};

class Followers final : public SightingFollowers {
 public:
  void resume_parked_send(const std::string& id) override { resumed.push_back(id); }
  void clipboard_sighted(const std::string& id) override { sighted.push_back(id); }
  void clipboard_lost(const std::string& id) override { lost.push_back(id); }
  // co_spawn only queues the task on io. Being detached, it drops the task's outcome, an exception
  // included, so a task that throws shows only in what it left undone.
  void spawn(boost::asio::awaitable<void> task) override {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  }
  // The same io serves spawn(), so work the intake posts through this executor also waits for
  // run().
  boost::asio::any_io_executor executor() override { return io.get_executor(); }

  boost::asio::io_context io;
  std::vector<std::string> resumed, sighted, lost;
};

// The pin answers as the test says, and counts what it was asked.
class Prover final : public PinProver {
 public:
  // The body starts only when the awaiting task runs, so `asked` stays empty until Rig::run(), and
  // an `answer` set between the sighting and run() still counts.
  boost::asio::awaitable<bool> proves(tcp::endpoint data_addr, std::string) override {
    asked.push_back(data_addr);
    co_return answer;
  }
  bool answer = false;
  std::vector<tcp::endpoint> asked;
};

// `verified` keeps the latest address for each id, while `candidates` is a log that keeps repeats
// and is not trimmed by forget_addrs.
class Hooks final : public nearby::PairingAddrs {
 public:
  void record_verified_addr(const std::string& id, const tcp::endpoint& addr) override { verified[id] = addr; }
  void record_candidate_addr(const std::string& id, const tcp::endpoint& addr) override {
    candidates.emplace_back(id, addr);
  }
  std::optional<tcp::endpoint> verified_addr(const std::string& id) override {
    auto it = verified.find(id);
    if (it == verified.end()) return std::nullopt;
    return it->second;
  }
  void forget_addrs(const std::string& id) override { verified.erase(id); }

  std::map<std::string, tcp::endpoint> verified;
  std::vector<std::pair<std::string, tcp::endpoint>> candidates;
};

// Identity and socket fail and the sources are null, so the service has nothing to go on the
// network with; its candidate list and page reports still work in memory.
class NearbyContext final : public nearby_lan::NearbyLanContext {
 public:
  Result<nearby_lan::LocalNearbyIdentity> identity() override { return fail(ErrorKind::Internal, "unused"); }
  std::optional<boost::asio::ip::address> local_lan_ip() override { return std::nullopt; }
  Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> open_socket() override {
    return fail(ErrorKind::Internal, "unused");
  }
  std::shared_ptr<nearby::AdvertSources> advert_sources(crypto::SecretKey32) override { return nullptr; }
  std::shared_ptr<discovery::UnicastTargetSource> unicast_targets(bool) override { return nullptr; }
  std::shared_ptr<NearbyDiscoveryListener> scan_listener() override { return nullptr; }
  void refeed_friends() override {}
};

class Page final : public NearbyDiscoveryListener {
 public:
  void on_device_appeared(NearbyDevice device) override { appeared.push_back(device.device_id); }
  void on_device_lost(std::string id) override { lost.push_back(id); }
  void on_discovery_stopped(PnError) override { ++stopped; }
  std::vector<std::string> appeared, lost;
  int stopped = 0;
};

// Gossip and pair state are built but not started: the intake's calls to
// them end there.
class IdleGossipHost final : public profile_gossip::GossipHost {
 public:
  Status check_sibling(const std::string&) override { return fail(ErrorKind::Internal, "unused"); }
  Result<ControlTransportHandle> dial(const std::string&) override { return fail(ErrorKind::Internal, "unused"); }
  Result<outbound::KexIdentity> identity() override { return fail(ErrorKind::Internal, "unused"); }
  ProfileFields profile() override { return {}; }
  // Answers "no change" without calling the function it is given, so no link state is edited.
  Result<bool> change_link(const std::function<bool(LinkState&)>&) override { return false; }
  void profile_changed() override {}
  Status seed_epoch_exchange(const std::string&) override { return fail(ErrorKind::Internal, "unused"); }
  std::optional<profile_gossip::ChangeWalk> change_walk() override { return std::nullopt; }
};

class IdlePairState final : public pair_state::PairStateContext {
 public:
  std::string own_device_id() override { return {}; }
  std::uint64_t record_epoch() override { return 0; }
  std::optional<bool> remove_pairing(const std::string&, std::uint64_t) override { return false; }
  void report_state(const std::string&, PairingState) override {}
  bool transfer_busy(const std::string&, const sm::PeerTransferEvent&) override { return false; }
  bool pairing_proven(const std::string&) override { return false; }
  ControlTransportHandle ble_line(const std::string&) override { return nullptr; }
  void forget_unpaired(const std::string&) override {}
  boost::asio::awaitable<Result<ControlTransportHandle>> dial_control(tcp::endpoint) override {
    co_return fail(ErrorKind::Internal, "unused");
  }
  void keep_notice_key(const std::string&, std::int64_t) override {}
  void drop_notice_key(const std::string&) override {}
  std::optional<ControlMessage> notice_salt_advert(const std::string&) override { return std::nullopt; }
  ControlTransportHandle seal_notice_wire(const std::string&, ControlTransportHandle, const ControlMessage&) override {
    return nullptr;
  }
  // The task is destroyed without having run, unlike the one given to Followers::spawn.
  void spawn(boost::asio::awaitable<void>) override {}
};

// Members are initialized in declaration order and later ones use earlier ones: storage needs dir,
// links needs hub, and sightings needs nearly all of them. Moving a member above something it uses
// would read it before it is built.
struct Rig {
  test::TempDir dir;
  // One clock goes to the hub, the services and the intake, so they agree on the time.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<Accounts> accounts = std::make_shared<Accounts>();
  std::shared_ptr<unified::UnifiedHub> hub = std::make_shared<unified::UnifiedHub>(clock);
  std::shared_ptr<Links> links = std::make_shared<Links>(hub);
  std::shared_ptr<Followers> followers = std::make_shared<Followers>();
  std::shared_ptr<Prover> prover = std::make_shared<Prover>();
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::shared_ptr<test::FailingStorage> storage = std::make_shared<test::FailingStorage>(dir.path());
  std::shared_ptr<nearby_lan::NearbyLanService> nearby =
      std::make_shared<nearby_lan::NearbyLanService>(std::make_shared<NearbyContext>(), clock, hooks);
  std::shared_ptr<lan_book::LanBookService> book =
      std::make_shared<lan_book::LanBookService>(clock, storage);
  // Designated initializers must follow the order of the fields in SightingsParts. In
  // peers::views_of(peers) the first name is the namespace, since lookup before :: skips the data
  // member of the same name.
  std::shared_ptr<LanSightings> sightings = std::make_shared<LanSightings>(SightingsParts{
      .clock = clock,
      .accounts = accounts,
      .links = links,
      .followers = followers,
      .nearby = nearby,
      .hub = hub,
      .book = book,
      .peers = peers::views_of(peers),
      .gossip = std::make_shared<profile_gossip::ProfileGossip>(std::make_shared<IdleGossipHost>(), nullptr, clock),
      .pair_state = std::make_shared<pair_state::PairStateEngine>(std::make_shared<IdlePairState>(),
                                                                  peers::views_of(peers), clock, storage),
  });

  // The prover and the page are in place before the intake starts, so the first sighting can
  // already reach both. Only the intake is started here.
  Rig() {
    nearby->set_pin_prover(prover);
    nearby->set_page_listener(page);
    sightings->start();
  }

  // Writes the pairing record alone and no hub row; the row comes when the intake calls
  // merge_device_rows. Pairing the same id again resets its record.
  void pair(const std::string& id) { peers->pairings[id] = PairingRecord{}; }
  // Runs what the intake spawned (the pin checks) to its end.
  void run() {
    // A run() that ends for lack of work leaves the context stopped, and without restart() a
    // second call would return at once with new tasks still queued.
    followers->io.restart();
    followers->io.run();
  }
  // Returns a copy, so the caller can read it after the lock is released, but it does not follow
  // later changes: call again after each step. A missing alias and an alias whose row is gone both
  // give nullopt.
  std::optional<UnifiedDevice> row(const std::string& id) {
    auto g = hub->registry.lock();
    auto alias = g->device_aliases.find(id);
    if (alias == g->device_aliases.end()) return std::nullopt;
    const auto* r = g->get(alias->second);
    if (!r) return std::nullopt;
    return *r;
  }
};

}  // namespace pn::sightings::test_rig
