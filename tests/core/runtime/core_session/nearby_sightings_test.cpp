#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/nearby_lan/scan_forwarder.hpp"
#include "session/nearby_lan/sightings.hpp"
#include "services/control/own_salt_advert.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/nearby/advertiser.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/discovery/service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/discovery/account_bridge.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/pairing/nearby_pairing_service.hpp"
#include "session/peers/peers_service.hpp"
#include "session/wiring/pairing_sources.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

struct RecordingRows final : UnifiedDeviceListener {
  std::vector<std::pair<char, std::string>> seen;  // 'A', 'U', 'L' and the key
  void on_device_appeared(UnifiedDevice d) override { seen.emplace_back('A', d.key); }
  void on_device_updated(UnifiedDevice d) override { seen.emplace_back('U', d.key); }
  void on_device_lost(std::string key) override { seen.emplace_back('L', key); }
};

struct RecordingPage final : NearbyDiscoveryListener {
  std::vector<NearbyDevice> appeared;
  std::vector<std::string> lost;
  void on_device_appeared(NearbyDevice d) override { appeared.push_back(std::move(d)); }
  void on_device_lost(std::string id) override { lost.push_back(std::move(id)); }
  void on_discovery_stopped(PnError) override {}
};

// Answers for the addresses it is told a pin answers at; notes every check.
struct FakeProver final : PinProver {
  std::mutex m;
  std::set<boost::asio::ip::address> answering;
  std::vector<std::pair<tcp::endpoint, std::string>> asked;
  boost::asio::awaitable<bool> proves(tcp::endpoint at, std::string fp) override {
    std::lock_guard l(m);
    asked.emplace_back(at, fp);
    co_return answering.contains(at.address());
  }
  std::size_t count() {
    std::lock_guard l(m);
    return asked.size();
  }
};

// Waits (bounded) for what a task on the session's runtime does.
bool settles(const std::function<bool()>& done) {
  for (int i = 0; i < 2500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

struct SilentDiscoveryPage final : DiscoveryListener {
  void on_peer_appeared(AcceptedAdvert) override {}
  void on_peer_lost(std::string) override {}
  void on_discovery_stopped(PnError) override {}
};

struct NearbyRig {
  test::SessionFixture f;
  std::shared_ptr<CoreSession> s;
  std::shared_ptr<RecordingRows> rows = std::make_shared<RecordingRows>();
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
  std::shared_ptr<FakeProver> prover = std::make_shared<FakeProver>();
  std::shared_ptr<NearbyDiscoveryListener> forwarder;

  explicit NearbyRig(std::uint8_t seed_fill = 0x42) {
    f.make_account("desktop", seed_fill);
    s = f.open();
    s->set_unified_listener(rows);
    s->nearby_lan().set_page_listener(page);
    s->nearby_lan().set_pin_prover(prover);
    s->nearby_lan().set_advertised_addr(tcp::endpoint(make_address("192.168.1.2"), 53318));
    forwarder = nearby_routing::make_forwarder(s);
  }
  std::optional<UnifiedDevice> row(const std::string& key) {
    for (auto& r : s->list_unified_devices())
      if (r.key == key) return r;
    return std::nullopt;
  }
};

NearbyDevice announce(std::string id, std::string addr, std::optional<std::string> token = std::nullopt) {
  return NearbyDevice{std::move(id), "Evil", "desktop", std::string(64, 'e'), std::move(addr), std::move(token),
                      std::nullopt};
}

TEST(NearbySightings, AForgedAnnounceOfAPairedDeviceSteersNothing) {
  NearbyRig r;
  const auto peer = crypto::generate_ed25519_keypair();
  const std::string peer_id = encoding::to_hex(crypto::sha256(peer.public_key));
  const std::string tag = discovery::ble_visible_alias(peer.public_key);
  PairingRecord record;
  record.peer_device_pub = peer.public_key;
  record.peer_name = "Peer";
  r.s->pairing->insert_record(peer_id, record);
  nearby_pairing::merge_paired_rows(*r.s->unified_hub, *r.s->pairing, r.s->peers(), peer_id);
  // The peer's own connection came in: that address is a verified one.
  r.s->lan_sightings().on_lan_sighting(NearbyDevice{peer_id, "Peer", "desktop", "", "192.168.1.10:53318"},
                                       std::nullopt, sightings::Origin::InboundContact);
  const auto before = r.row(peer_id);
  ASSERT_TRUE(before && before->paired && before->on_lan);
  ASSERT_EQ(before->lan_control_addr, "192.168.1.10:53318");
  const auto book_before = r.f.read_file("lan_addr_book.json");
  const auto page_before = r.page->appeared.size();

  // The attacker names the paired device's id and its BLE token, then a
  // fresh id carrying the same token to fold the paired row into its own.
  r.forwarder->on_device_appeared(announce(peer_id, "192.168.1.66:53318", tag));
  // The forged address is only a candidate for a dial that checks the pin.
  EXPECT_EQ(r.s->pairing->unverified_addr(peer_id), tcp::endpoint(make_address("192.168.1.66"), 53318));
  const std::string other(64, '9');
  r.forwarder->on_device_appeared(announce(other, "192.168.1.66:53318", tag));
  EXPECT_EQ(r.s->lan_sightings().lan_candidates(peer_id).at(0).address(), make_address("192.168.1.66"));
  // The real device's announces come from its own address: both are kept.
  r.forwarder->on_device_heard_elsewhere(announce(peer_id, "192.168.1.10:53318"));
  r.forwarder->on_device_heard_elsewhere(announce(other, "192.168.1.11:53318"));  // a stranger's gives nothing
  EXPECT_EQ(r.s->lan_sightings().lan_candidates(peer_id),
            (std::vector<tcp::endpoint>{tcp::endpoint(make_address("192.168.1.66"), 53318),
                                        tcp::endpoint(make_address("192.168.1.10"), 53318)}));
  EXPECT_EQ(r.s->lan_sightings().lan_candidates(other),
            std::vector<tcp::endpoint>{tcp::endpoint(make_address("192.168.1.66"), 53318)});
  // A candidate whose device failed its check goes; the others stay.
  r.s->nearby_lan().drop_lan_candidate(peer_id, tcp::endpoint(make_address("192.168.1.66"), 53318));
  EXPECT_EQ(r.s->lan_sightings().lan_candidates(peer_id),
            std::vector<tcp::endpoint>{tcp::endpoint(make_address("192.168.1.10"), 53318)});
  EXPECT_EQ(r.row(peer_id), before);  // the verified address stays the row's
  r.f.advance(std::chrono::seconds(1));
  r.forwarder->on_device_lost(peer_id);  // its silence takes the candidate and the lane, no address
  EXPECT_TRUE(r.s->lan_sightings().lan_candidates(peer_id).empty());
  auto after = r.row(peer_id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->on_lan);
  EXPECT_TRUE(after->paired);
  EXPECT_EQ(after->display_name, before->display_name);
  EXPECT_EQ(after->lan_control_addr, before->lan_control_addr);

  EXPECT_EQ(r.f.read_file("lan_addr_book.json"), book_before);
  EXPECT_EQ(r.s->control_addr_for(peer_id), tcp::endpoint(make_address("192.168.1.10"), 53318));
  EXPECT_EQ(r.s->pairing->peer_addr(peer_id), tcp::endpoint(make_address("192.168.1.10"), 53318));
  // The fresh id is a stranger with no flag of the paired row.
  auto stranger = r.row(other);
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(stranger->paired);
  EXPECT_FALSE(stranger->same_account);
  EXPECT_EQ(stranger->tier, UnifiedTier::Stranger);
  EXPECT_EQ(r.page->appeared.size(), page_before + 1);  // only the stranger reached the page
}

// After a restart only announces speak for a paired device: it is shown
// online at an address only once its pinned certificate answers there, and
// a forger's address never shows.
TEST(NearbySightings, AfterARestartAPairedDeviceIsOnlineOnlyWhereItsPinAnswers) {
  NearbyRig r;
  const auto peer = crypto::generate_ed25519_keypair();
  const std::string peer_id = encoding::to_hex(crypto::sha256(peer.public_key));
  PairingRecord record;
  record.peer_device_pub = peer.public_key;
  record.peer_name = "Kitchen laptop";
  record.peer_tls_cert_fp.fill(0x7e);
  r.s->pairing->insert_record(peer_id, record);  // loaded at open: no row yet
  ASSERT_FALSE(r.row(peer_id));
  r.prover->answering.insert(make_address("192.168.1.10"));

  // The forger is heard first: the row comes from the record, offline.
  r.forwarder->on_device_appeared(announce(peer_id, "192.168.1.66:53318"));
  ASSERT_TRUE(settles([&] { return r.prover->count() == 1; }));
  auto row = r.row(peer_id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->paired);
  EXPECT_FALSE(row->on_lan);
  EXPECT_FALSE(row->lan_control_addr);
  EXPECT_FALSE(row->lan_proven_ms);
  EXPECT_EQ(row->display_name, "Kitchen laptop");  // the record's name, not the announce's
  EXPECT_EQ(r.prover->asked[0].first, tcp::endpoint(make_address("192.168.1.66"), 53317));
  EXPECT_EQ(r.prover->asked[0].second, encoding::to_hex(record.peer_tls_cert_fp));
  EXPECT_TRUE(r.page->appeared.empty());

  // The device itself, at its own address: its pin answers there.
  r.forwarder->on_device_heard_elsewhere(announce(peer_id, "192.168.1.10:53318"));
  ASSERT_TRUE(settles([&] { return r.row(peer_id) && r.row(peer_id)->on_lan; }));
  row = r.row(peer_id);
  EXPECT_EQ(row->lan_control_addr, "192.168.1.10:53318");
  EXPECT_EQ(row->lan_proven_ms, r.f.clock->unix_now_ms());
  EXPECT_EQ(row->link_state, UnifiedLinkState::Reachable);
  EXPECT_EQ(r.s->pairing->peer_addr(peer_id), tcp::endpoint(make_address("192.168.1.10"), 53318));

  // Silence takes the lane down; the paired row stays, offline, with the
  // address it last proved itself at and when.
  r.f.advance(std::chrono::minutes(5));
  r.forwarder->on_device_lost(peer_id);
  row = r.row(peer_id);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->on_lan);
  EXPECT_TRUE(row->paired);
  EXPECT_EQ(row->link_state, UnifiedLinkState::Offline);
  EXPECT_EQ(row->lan_control_addr, "192.168.1.10:53318");
  EXPECT_EQ(row->lan_proven_ms, r.f.clock->unix_now_ms() - 5 * 60'000);
  EXPECT_EQ(r.s->pairing->peer_addr(peer_id), tcp::endpoint(make_address("192.168.1.10"), 53318));

  // A forged announce of the offline device changes nothing but a check.
  r.forwarder->on_device_appeared(announce(peer_id, "192.168.1.66:53318"));
  ASSERT_TRUE(settles([&] { return r.prover->count() == 3; }));
  EXPECT_EQ(r.row(peer_id), row);
}

TEST(NearbySightings, AnAnnounceOfAPairedDeviceRetriesItsParkedSend) {
  NearbyRig r;
  const auto peer = crypto::generate_ed25519_keypair();
  const std::string peer_id = encoding::to_hex(crypto::sha256(peer.public_key));
  PairingRecord record;
  record.peer_device_pub = peer.public_key;
  record.peer_name = "Peer";
  r.s->pairing->insert_record(peer_id, record);
  auto& parked = *r.s->nearby_send().parts().parked;
  Id16 sid{};
  sid[0] = 7;
  parked.park(peer_id, {}, nullptr, sid, 1);
  const std::string stranger(64, '9');
  parked.park(stranger, {}, nullptr, sid, 1);  // not paired: its announce retries nothing

  r.forwarder->on_device_appeared(announce(stranger, "192.168.1.67:53318"));
  EXPECT_TRUE(parked.holds(stranger));
  // The paired device's announce takes its send out for a retry at once. No
  // address of the peer is known here, so the retry dials nothing and parks
  // the send again, stamped with the retry's time.
  r.forwarder->on_device_appeared(announce(peer_id, "192.168.1.66:53318"));
  std::optional<sessions::ParkedSend> back;
  for (int i = 0; i < 5000 && !back; ++i) {
    back = parked.take(peer_id);
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(back) << "the retry never parked the send again";
  EXPECT_EQ(back->session_id, sid);
  EXPECT_EQ(back->parked_at, r.s->clock().unix_now_ms());
}

TEST(NearbySightings, AStrangerAppearsWithItsAddressAndLeavesWithItsLoss) {
  NearbyRig r;
  const std::string id(64, '5');
  r.forwarder->on_device_appeared(announce(id, "192.168.1.30:53318"));
  auto row = r.row(id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->on_lan);
  EXPECT_EQ(row->lan_control_addr, "192.168.1.30:53318");
  EXPECT_EQ(row->display_name, "Evil");
  EXPECT_EQ(row->link_state, UnifiedLinkState::Reachable);
  ASSERT_EQ(r.page->appeared.size(), 1u);
  EXPECT_EQ(r.page->appeared[0].control_addr, "192.168.1.30:53318");
  EXPECT_FALSE(r.s->pairing->peer_addr(id));
  // An unroutable class updates the row but is neither taken nor learned.
  const auto candidate = r.s->pairing->unverified_addr(id);
  r.forwarder->on_device_appeared(announce(id, "169.254.3.4:53318"));
  EXPECT_EQ(r.row(id)->lan_control_addr, "192.168.1.30:53318");
  EXPECT_EQ(r.s->pairing->unverified_addr(id), candidate);

  r.forwarder->on_device_lost(id);
  EXPECT_FALSE(r.row(id));
  EXPECT_EQ(r.rows->seen.back(), std::make_pair('L', id));
  EXPECT_EQ(r.page->lost, std::vector<std::string>{id});
}

TEST(NearbySightings, TheFriendLaneScanHidesStrangersAndTheRowCapHolds) {
  NearbyRig r;
  r.s->nearby_lan().set_friend_scan_owns(true);
  r.forwarder->on_device_appeared(announce(std::string(64, '6'), "192.168.1.31:53318"));
  EXPECT_TRUE(r.s->list_unified_devices().empty());
  EXPECT_TRUE(r.page->appeared.empty());
  r.s->nearby_lan().set_friend_scan_owns(false);
  for (int i = 0; i < 101; ++i)
    r.forwarder->on_device_appeared(announce(fmt::format("{:064x}", i + 1), "192.168.1.40:53318"));
  EXPECT_EQ(r.s->list_unified_devices().size(), 100u);
  EXPECT_FALSE(r.row(fmt::format("{:064x}", 101)));
}

TEST(NearbySightings, ADarkSiblingIsRecognisedByItsBeaconAndItsAliasLossEndsIt) {
  NearbyRig a(0x51);
  NearbyRig b(0x51);  // the same account seed: siblings
  const auto salt = std::array<std::uint8_t, 32>{7};
  auto dark = friend_lan::dark_announce(*a.s, salt);
  ASSERT_TRUE(dark);
  ASSERT_EQ(dark->tokens.size(), 1u);
  EXPECT_EQ(dark->tokens[0].size(), 120u);
  EXPECT_EQ(dark->fields.fingerprint, nearby::kDarkMarker);
  EXPECT_EQ(dark->fields.alias, "");
  EXPECT_EQ(dark->fields.control_addr, "192.168.1.2:53318");
  // One epoch, one alias; every announce a fresh beacon.
  auto again = friend_lan::dark_announce(*a.s, salt);
  EXPECT_EQ(again->fields.device_id, dark->fields.device_id);
  EXPECT_NE(again->tokens, dark->tokens);

  const std::string a_id = *a.s->keystore().device_id_hex();
  NearbyDevice seen{dark->fields.device_id, "", "", std::string(nearby::kDarkMarker), "192.168.1.2:53318",
                    std::nullopt, dark->tokens};
  auto on_b = friend_lan::resolve_sighting(*b.s, seen);
  ASSERT_TRUE(std::holds_alternative<friend_lan::Recognised>(on_b));
  EXPECT_EQ(std::get<friend_lan::Recognised>(on_b).device.device_id, a_id);
  EXPECT_EQ(std::get<friend_lan::Recognised>(on_b).account_id, a.s->identity_ids()->account_id);
  // Its own echo, and a token one character short, open nothing.
  EXPECT_TRUE(std::holds_alternative<friend_lan::Discarded>(friend_lan::resolve_sighting(*a.s, seen)));
  auto cut = seen;
  cut.friend_tokens = std::vector<std::string>{dark->tokens[0].substr(1)};
  EXPECT_TRUE(std::holds_alternative<friend_lan::Discarded>(friend_lan::resolve_sighting(*b.s, cut)));
  cut.friend_tokens.reset();
  EXPECT_TRUE(std::holds_alternative<friend_lan::Discarded>(friend_lan::resolve_sighting(*b.s, cut)));

  // Through the forwarder: the row is the sibling's real id; the loss comes
  // under the alias the receive loop knew.
  b.forwarder->on_device_appeared(seen);
  ASSERT_TRUE(b.row(a_id));
  b.forwarder->on_device_lost(dark->fields.device_id);
  EXPECT_FALSE(b.row(a_id));
}

TEST(NearbySightings, ControlAddressesAreWrittenInTheFormTheSightingsRead) {
  // What a dark announce writes for the advertised address, read back.
  NearbyRig r;
  const auto salt = std::array<std::uint8_t, 32>{3};
  const struct {
    const char* ip;
    const char* written;
  } writes[] = {
      {"192.168.1.2", "192.168.1.2:53318"},
      {"fd00::2", "[fd00::2]:53318"},
      {"::ffff:192.168.1.2", "[::ffff:192.168.1.2]:53318"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.ip);
    const tcp::endpoint at(make_address(w.ip), 53318);
    r.s->nearby_lan().set_advertised_addr(at);
    const auto dark = friend_lan::dark_announce(*r.s, salt);
    ASSERT_TRUE(dark);
    EXPECT_EQ(dark->fields.control_addr, w.written);
    EXPECT_EQ(sightings::parse_control_addr(dark->fields.control_addr), at);
  }

  // What a sighting's control address may be; a bare IPv6 address is
  // refused (its last group could be the port).
  const struct {
    const char* text;
    const char* ip;  // nullptr: refused
    unsigned port;
  } reads[] = {
      {"192.168.1.30:53318", "192.168.1.30", 53318},
      {"[fd00::30]:53318", "fd00::30", 53318},
      {"[fe80::1%lo]:53318", "fe80::1%lo", 53318},
      {"fd00::30:53318", nullptr, 0},
      {"[192.168.1.30]:53318", nullptr, 0},
      {"192.168.1.30:0053318", nullptr, 0},
      {"192.168.1.30:", nullptr, 0},
      {"192.168.1.30", nullptr, 0},
      {"peer.local:53318", nullptr, 0},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.text);
    const auto got = sightings::parse_control_addr(c.text);
    ASSERT_EQ(got.has_value(), c.ip != nullptr);
    if (!got) continue;
    EXPECT_EQ(got->address().to_string(), c.ip);
    EXPECT_EQ(got->port(), c.port);
  }
}

TEST(NearbySightings, AStaleDarkAliasLeavesASiblingWhatItsSignedAdvertHolds) {
  NearbyRig a(0x52);
  NearbyRig b(0x52);
  auto cert = a.s->identity_manager().self_cert().value();
  ASSERT_TRUE((*b.s->roster_service().store())->add_cert(cert.body, cert.sig, 1, b.f.clock->unix_now_ms()));
  const std::string a_id = *a.s->keystore().device_id_hex();
  // A was dark: B heard its alias first.
  const auto salt = std::array<std::uint8_t, 32>{9};
  auto dark = friend_lan::dark_announce(*a.s, salt);
  ASSERT_TRUE(dark);
  b.forwarder->on_device_appeared(NearbyDevice{dark->fields.device_id, "", "", std::string(nearby::kDarkMarker),
                                               "192.168.1.2:53318", std::nullopt, dark->tokens});
  // Then A turned visible: its signed account advert arrives and keeps arriving.
  auto host = b.s->account_bridge().host();  // the hub holds it weakly
  discovery::DiscoveryHub hub(host, std::make_shared<SilentDiscoveryPage>(), b.s->discovery->bridge);
  AcceptedAdvert advert;
  advert.device_id = a_id;
  advert.control_addr = tcp::endpoint(make_address("192.168.1.2"), 53318);
  hub.on_peer_appeared(advert);
  auto row = b.row(a_id);
  ASSERT_TRUE(row && row->on_lan && row->same_account);
  const auto page_lost = b.page->lost.size();

  // The receive loop's table lets the silent alias go stale.
  b.f.advance(std::chrono::seconds(20));
  b.forwarder->on_device_lost(dark->fields.device_id);
  EXPECT_EQ(b.s->pairing->peer_addr(a_id), tcp::endpoint(make_address("192.168.1.2"), 53318));
  row = b.row(a_id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->on_lan);
  EXPECT_EQ(row->lan_control_addr, "192.168.1.2:53318");
  EXPECT_EQ(b.page->lost.size(), page_lost);
  EXPECT_EQ(b.s->pairing->peer_addr(a_id), tcp::endpoint(make_address("192.168.1.2"), 53318));
  // The alias is gone: a later loss under it is a stranger's and touches nothing of A.
  EXPECT_FALSE(b.s->nearby_lan().dark_alias(dark->fields.device_id).has_value());
}

TEST(NearbySightings, AnAccountAdvertsAddressIsNoBookEntryUntilTheDeviceAnswersThere) {
  NearbyRig a(0x53);
  NearbyRig b(0x53);
  auto cert = a.s->identity_manager().self_cert().value();
  ASSERT_TRUE((*b.s->roster_service().store())->add_cert(cert.body, cert.sig, 1, b.f.clock->unix_now_ms()));
  const std::string a_id = *a.s->keystore().device_id_hex();
  auto host = b.s->account_bridge().host();  // the hub holds it weakly
  discovery::DiscoveryHub hub(host, std::make_shared<SilentDiscoveryPage>(), b.s->discovery->bridge);
  AcceptedAdvert advert;
  advert.device_id = a_id;
  advert.control_addr = tcp::endpoint(make_address("192.168.1.99"), 53318);  // a replay from elsewhere verifies too
  hub.on_peer_appeared(advert);
  ASSERT_TRUE(b.row(a_id) && b.row(a_id)->on_lan);
  EXPECT_EQ(b.f.read_file("lan_addr_book.json").find(a_id), std::string::npos);
  EXPECT_FALSE(b.s->control_addr_for(a_id));
  // The address a device answered on is the book's.
  b.s->remember_lan_address(a_id, make_address("192.168.1.2"), b.f.clock->unix_now_ms());
  EXPECT_EQ(b.s->control_addr_for(a_id), tcp::endpoint(make_address("192.168.1.2"), 53318));
}

// A signed advert is bound to no address: one from elsewhere (a replay, or
// the device moved) moves a device that proved itself at its address only
// once it answers at the new one; until then it is one more dial candidate.
TEST(NearbySightings, ASignedAdvertFromAnotherAddressLeavesADeviceWhereItLastProvedItself) {
  NearbyRig a(0x54);
  NearbyRig b(0x54);
  auto cert = a.s->identity_manager().self_cert().value();
  ASSERT_TRUE((*b.s->roster_service().store())->add_cert(cert.body, cert.sig, 1, b.f.clock->unix_now_ms()));
  const std::string a_id = *a.s->keystore().device_id_hex();
  auto host = b.s->account_bridge().host();  // the hub holds it weakly
  discovery::DiscoveryHub hub(host, std::make_shared<SilentDiscoveryPage>(), b.s->discovery->bridge);
  const tcp::endpoint home(make_address("192.168.1.2"), 53318);
  ASSERT_TRUE(b.s->lan_sightings().on_bridge_sighting(a_id, home, sightings::Origin::InboundContact));
  ASSERT_EQ(b.row(a_id)->lan_control_addr, "192.168.1.2:53318");
  const auto proven = b.row(a_id)->lan_proven_ms;
  ASSERT_TRUE(proven);

  for (int i = 0; i < 2; ++i) {  // now, and after a restart of the list's clock
    AcceptedAdvert advert;
    advert.device_id = a_id;
    advert.control_addr = tcp::endpoint(make_address("192.168.1.99"), 53318);
    hub.on_peer_appeared(advert);
    auto row = b.row(a_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->lan_control_addr, "192.168.1.2:53318") << i;
    EXPECT_EQ(row->lan_proven_ms, proven) << i;
    EXPECT_EQ(b.s->pairing->peer_addr(a_id), home) << i;
    EXPECT_EQ(b.s->pairing->unverified_addr(a_id), advert.control_addr) << i;
    b.f.advance(std::chrono::minutes(10));
  }
  // Once it answers there, the new address is the device's.
  const tcp::endpoint moved(make_address("192.168.1.99"), 53318);
  ASSERT_TRUE(b.s->lan_sightings().on_bridge_sighting(a_id, moved, sightings::Origin::InboundContact));
  EXPECT_EQ(b.row(a_id)->lan_control_addr, "192.168.1.99:53318");
  EXPECT_GT(*b.row(a_id)->lan_proven_ms, *proven);
}

// The page hears a device lost only when it heard it appear: a dark alias
// nothing resolved, and a stranger hidden while the friend lane scans, leave
// without a word.
TEST(NearbySightings, ThePageHearsALossOnlyOfADeviceItWasToldOf) {
  NearbyRig r;
  const std::string dark(64, 'd');
  r.forwarder->on_device_lost(dark);
  EXPECT_TRUE(r.page->lost.empty());
  const std::string stranger(64, '5');
  r.forwarder->on_device_appeared(announce(stranger, "192.168.1.30:53318"));
  ASSERT_EQ(r.page->appeared.size(), 1u);
  r.forwarder->on_device_lost(stranger);
  EXPECT_EQ(r.page->lost, std::vector<std::string>{stranger});
  r.forwarder->on_device_lost(stranger);  // told once
  EXPECT_EQ(r.page->lost.size(), 1u);
}

TEST(NearbySightings, FriendTagsFollowTheAclAndAreRecognisedByTheFriend) {
  NearbyRig a(0x61);
  NearbyRig b(0x62);
  const auto a_id = a.s->identity_ids()->account_id, b_id = b.s->identity_ids()->account_id;
  const auto contact = [](const crypto::PublicKey32& pub, std::string level, std::vector<std::string> acl) {
    return VersionedField{nlohmann::ordered_json{{"level", level},
                                                 {"pubkey", encoding::base64_encode(pub)},
                                                 {"handle", "pal"},
                                                 {"device_acl", acl}}};
  };
  const auto a_pub = a.s->identity()->account.public_key, b_pub = b.s->identity()->account.public_key;
  a.s->contact_store.lock()->fields["contact." + b_id] = contact(b_pub, "friend", {});
  b.s->contact_store.lock()->fields["contact." + a_id] = contact(a_pub, "friend", {});

  const auto visible = friend_lan::beacon_tokens(*a.s, false);
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0].size(), 16u);
  // An empty ACL lets the friend see a visible device, never a dark one.
  EXPECT_EQ(friend_lan::beacon_tokens(*a.s, true).size(), 1u);  // the sibling beacon alone
  NearbyDevice seen{*a.s->keystore().device_id_hex(), "A", "desktop", std::string(64, 'a'), "192.168.1.2:53318",
                    std::nullopt, visible};
  auto r = friend_lan::resolve_sighting(*b.s, seen);
  ASSERT_TRUE(std::holds_alternative<friend_lan::Recognised>(r));
  EXPECT_EQ(std::get<friend_lan::Recognised>(r).account_id, a_id);

  // Through the intake: no device row can be proven, so the friend's
  // account row carries the presence; losing the device lowers it.
  b.forwarder->on_device_appeared(seen);
  auto friend_row = b.row("friend:" + a_id);
  ASSERT_TRUE(friend_row);
  EXPECT_TRUE(friend_row->on_lan);
  EXPECT_EQ(friend_row->tier, UnifiedTier::Friend);
  b.forwarder->on_device_lost(seen.device_id);
  auto after = b.row("friend:" + a_id);
  EXPECT_TRUE(!after || !after->on_lan);

  // A blocked contact gets no tag.
  a.s->contact_store.lock()->fields["contact." + b_id] = contact(b_pub, "blocked", {});
  EXPECT_TRUE(friend_lan::beacon_tokens(*a.s, false).empty());
}

TEST(NearbySightings, AtMostThirtyTwoSortedTokensOfTheFirstFriends) {
  NearbyRig r(0x71);
  const std::string own = *r.s->keystore().device_id_hex();
  {
    auto c = r.s->contact_store.lock();
    for (int i = 0; i < 40; ++i) {
      const auto pub = crypto::generate_ed25519_keypair().public_key;
      c->fields[fmt::format("contact.{:064x}", i)] = VersionedField{nlohmann::ordered_json{
          {"level", "friend"}, {"pubkey", encoding::base64_encode(pub)}, {"device_acl", {own}}}};
    }
  }
  const auto visible = friend_lan::beacon_tokens(*r.s, false);
  ASSERT_EQ(visible.size(), 32u);
  EXPECT_TRUE(std::is_sorted(visible.begin(), visible.end()));
  const auto dark = friend_lan::beacon_tokens(*r.s, true);
  ASSERT_EQ(dark.size(), 32u);  // the sibling beacon and 31 dark tags
  EXPECT_EQ(std::count_if(dark.begin(), dark.end(), [](const std::string& t) { return t.size() == 120; }), 1);
  EXPECT_TRUE(std::is_sorted(dark.begin(), dark.end()));
}

TEST(NearbySightings, PairingLocalIdAndTheSaltAdvert) {
  NearbyRig r;
  struct NoPairingEvents final : PairingListener {
    void on_sas_ready(std::string, std::string, std::vector<std::string>) override {}
    void on_verified(std::string, std::string) override {}
    void on_failed(std::string, PnError) override {}
    void on_waiting(std::string, std::string) override {}
    void on_state_changed(std::string, PairingState) override {}
  };
  r.s->nearby_pairing().set_listener(std::make_shared<NoPairingEvents>());
  // Starting a pairing fixes the id pairing knows this device by and lifts
  // the unpair guard, whichever start the user takes.
  const std::string own = *r.s->keystore().device_id_hex();
  for (int start = 0; start < 2; ++start) {
    r.s->pairing->unpaired_guard.lock()->insert(std::string(64, '1'));
    if (start == 0) {
      ASSERT_TRUE(r.s->nearby_pairing().show_link());
    } else {
      EXPECT_FALSE(r.s->nearby_pairing().begin(std::string(64, '7')));  // nobody at that id, but the start ran
    }
    EXPECT_EQ(r.s->pairing->local_id(), own);
    EXPECT_TRUE(r.s->pairing->unpaired_guard.lock()->empty());
  }

  // No lane with this peer: the salt goes alone.
  auto advert = r.s->salt_adverts()->for_peer(std::string(64, '3'));
  EXPECT_EQ(advert.salt, encoding::to_hex(r.s->boot_seal_salt()));
  EXPECT_FALSE(advert.mac);
  EXPECT_FALSE(advert.fresh);
}

}  // namespace
}  // namespace pn
