#include "services/pairing/pairing_service.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/services/pairing/pairing_fixtures.hpp"
#include "platform/posix/file_storage.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

PairingRecord record_of(std::uint8_t peer_seed, std::uint8_t eph) {
  PairingRecord r;
  r.peer_device_pub = pairing::test::device(peer_seed).device_pub;
  r.own_eph_pub.fill(eph);
  r.pairing_key.fill(static_cast<std::uint8_t>(eph + 1));
  r.peer_name = "peer";
  return r;
}

struct Service {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<PairingService> svc = std::make_shared<PairingService>(clock, nullptr);
  test::TempDir dir;
  std::shared_ptr<platform::posix::FileStorage> storage = std::make_shared<platform::posix::FileStorage>(dir.path());
  crypto::SecretKey32 key = pairing_store::store_key(pairing::test::device(9).device_seed.span());
  Service() { svc->set_store(PairingStore{dir / "pairings.bin", key, storage}); }
  std::vector<PersistedRecord> reload() { return pairing_store::load(*storage, dir / "pairings.bin", key.span()).records; }
};

struct MergedPeers final : PairedDeviceHook {
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  void merge_paired_device(const std::string& peer_id) override { seen->push_back(peer_id); }
};

TEST(PairingCommit, StoresOnceWritesTheFileAndRemembersTheAddress) {
  Service s;
  // Installed the way the session installs it: no copy kept by the caller.
  std::shared_ptr<std::vector<std::string>> merged;
  {
    auto hook = std::make_shared<MergedPeers>();
    merged = hook->seen;
    s.svc->set_paired_device_hook(std::move(hook));
  }
  const auto rec = record_of(3, 7);
  const auto peer = pairing::device_id_of(rec.peer_device_pub);
  const tcp::endpoint from(make_address("192.168.1.20"), 40000);
  EXPECT_EQ(s.svc->commit_verified_record("id", from, rec), peer);
  EXPECT_EQ(s.svc->commit_verified_record("id", from, rec), peer);  // the hook and the finish check
  EXPECT_EQ(s.svc->record_epochs.lock()->at(peer), 1u);
  // The device rows are merged once, for the new record only.
  EXPECT_EQ(*merged, std::vector<std::string>{peer});
  EXPECT_EQ(s.svc->peer_addr(peer), tcp::endpoint(make_address("192.168.1.20"), 53318));
  auto back = s.reload();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].peer_id, peer);
  EXPECT_EQ(back[0].record, rec);

  // A new ceremony with the same peer replaces the record and advances the epoch.
  (void)s.svc->commit_verified_record("id2", std::nullopt, record_of(3, 8));
  EXPECT_EQ(s.svc->record_epochs.lock()->at(peer), 2u);
  EXPECT_EQ(s.reload()[0].record.own_eph_pub[0], 8);
}

TEST(PairingCommit, AnUnpairedPeerGetsNothing) {
  Service s;
  const auto rec = record_of(4, 1);
  const auto peer = pairing::device_id_of(rec.peer_device_pub);
  s.svc->unpaired_guard.lock()->insert(peer);
  (void)s.svc->commit_verified_record("id", tcp::endpoint(make_address("10.0.0.2"), 1), rec);
  EXPECT_FALSE(s.svc->record_for_peer(peer));
  EXPECT_FALSE(s.svc->peer_addr(peer));
  // Starting a pairing again lifts the guard.
  s.svc->set_local_id(std::string(64, 'a'));
  EXPECT_FALSE(s.svc->is_unpair_guarded(peer));
}

TEST(PairingCommit, TwoWritesUseTwoNonces) {
  Service s;
  (void)s.svc->commit_verified_record("id", std::nullopt, record_of(5, 1));
  auto read = [&] {
    std::ifstream in(s.dir / "pairings.bin", std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto first = read();
  s.svc->persist_records();
  const auto second = read();
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(std::vector<char>(first.begin() + 6, first.begin() + 18), std::vector<char>(second.begin() + 6, second.begin() + 18));
}

TEST(PairingCommit, AFileOfAnotherDeviceIsKeptAside) {
  Service s;
  (void)s.svc->commit_verified_record("id", std::nullopt, record_of(5, 1));
  const auto other = pairing_store::store_key(pairing::test::device(10).device_seed.span());
  auto loaded = pairing_store::load(*s.storage, s.dir / "pairings.bin", other.span());
  EXPECT_EQ(loaded.outcome, pairing_store::LoadOutcome::Unreadable);
  EXPECT_EQ(loaded.set_aside_as, s.dir / "pairings.bin.corrupt");
  // Back under the right key, nothing was lost.
  EXPECT_EQ(pairing_store::load(*s.storage, s.dir / "pairings.bin.corrupt", s.key.span()).records.size(), 1u);
}

TEST(PairingPeers, AddressRules) {
  Service s;
  const std::string peer(64, 'b');
  for (const char* skipped : {"169.254.1.2", "fe80::1", "fd00::1", "100.64.0.9"}) {
    s.svc->record_peer_addr(peer, tcp::endpoint(make_address(skipped), 53318), std::nullopt);
    EXPECT_FALSE(s.svc->peer_addr(peer)) << skipped;
  }
  const tcp::endpoint verified(make_address("192.168.1.20"), 53318), seen(make_address("192.168.1.30"), 53318);
  s.svc->remember_unverified(peer, seen);
  s.svc->record_peer_addr(peer, verified, s.clock->monotonic_ms());
  EXPECT_FALSE(s.svc->unverified_addr(peer));  // a verified record clears the sighting
  s.clock->advance(10s);
  s.svc->record_peer_addr(peer, seen, std::nullopt);
  EXPECT_EQ(s.svc->peer_addr(peer), verified);  // fresh proof holds for a minute
  EXPECT_EQ(s.svc->peer_addrs.lock()->map.at(peer).last_seen, s.clock->monotonic_ms());
  s.clock->advance(51s);
  s.svc->record_peer_addr(peer, seen, std::nullopt);
  EXPECT_EQ(s.svc->peer_addr(peer), seen);
  EXPECT_FALSE(s.svc->peer_addrs.lock()->map.at(peer).verified_at);

  for (int i = 0; i <= 100; ++i)
    s.svc->record_peer_addr(fmt::format("{:064x}", i), tcp::endpoint(make_address("127.0.0.1"), 1), std::nullopt);
  EXPECT_FALSE(s.svc->peer_addr(peer));  // the 101st new peer pushed out the first
  EXPECT_EQ(s.svc->peer_addrs.lock()->map.size(), 100u);
}

TEST(PairingRegistry, DuplicateFirstThenCapacity) {
  Service s;
  pairing::LocalIdentity me = pairing::test::device(1);
  auto ceremony = [&] {
    return pairing::PairingCeremony{{}, {}, pairing::share_engine(pairing::PairingEngine::sender(pairing::PairingMode::Sas, me, {})), nullptr};
  };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(s.svc->register_ceremony(fmt::format("{:032x}", i), ceremony()));
  auto dup = s.svc->register_ceremony(fmt::format("{:032x}", 3), ceremony());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "nearby pairing: duplicate pairingId");
  auto full = s.svc->check_can_register(fmt::format("{:032x}", 99));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "nearby pairing: too many concurrent pairings");
  EXPECT_TRUE(s.svc->take_ceremony(fmt::format("{:032x}", 3)));
  EXPECT_FALSE(s.svc->take_ceremony(fmt::format("{:032x}", 3)));
  EXPECT_TRUE(s.svc->check_can_register(fmt::format("{:032x}", 99)));
}

// Inbound ceremonies of devices this one is not related to share four
// places, however many addresses and keys they come with (two per host: a
// /24, a /64, all Bluetooth LE links); a related device, the code holder of
// the quick share shown now and the user's own pairings are not shut out by
// them; one ceremony per device key at a time.
TEST(PairingRegistry, StrangersShareFourPlacesTwoPerHost) {
  Service s;
  pairing::LocalIdentity me = pairing::test::device(1);
  int next = 0;
  struct Opening {
    const char* ip;  // nullptr: over Bluetooth LE
    bool inbound;
    std::string device;
    bool related = false;
    bool proved_window = false;
  };
  auto open = [&](Opening o) {
    pairing::PairingCeremony c;
    if (o.ip) c.peer_addr = tcp::endpoint(make_address(o.ip), kPairingLanPort);
    c.engine = pairing::share_engine(pairing::PairingEngine::sender(pairing::PairingMode::Sas, me, {}));
    c.inbound = o.inbound;
    c.peer_device = std::move(o.device);
    c.related = o.related;
    c.proved_window = o.proved_window;
    return s.svc->register_ceremony(fmt::format("{:032x}", next++), std::move(c));
  };
  const auto refused = [](const pairing::PairingResult<void>& r) {
    return !r && r.error().display() == "nearby pairing: too many concurrent pairings";
  };
  struct Case {
    Opening opening;
    bool admitted;
  };
  const std::vector<Case> cases = {
      // A /24 holds two, whichever of its addresses they come from.
      {{"10.9.9.3", true, "s1"}, true},
      {{"10.9.9.4", true, "s2"}, true},
      {{"10.9.9.200", true, "s3"}, false},
      // A /64 holds two as well; a fifth stranger anywhere is one too many.
      {{"fd00:1:2:3::10", true, "s4"}, true},
      {{"fd00:1:2:3:ffff::1", true, "s5"}, true},
      {{"192.168.79.1", true, "s6"}, false},
      {{nullptr, true, "s7"}, false},
      // A related device, the quick share's code holder and the user's own
      // pairings still get in; one ceremony per key.
      {{"10.9.9.5", true, "friend", true}, true},
      {{"10.9.9.5", true, "friend", true}, false},
      {{"10.9.9.6", true, "holder", false, true}, true},
      {{"10.9.9.7", false, ""}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = open(cases[i].opening);
    EXPECT_EQ(static_cast<bool>(r), cases[i].admitted) << i;
    if (!cases[i].admitted) EXPECT_TRUE(refused(r)) << i;
  }
  // Related devices fill up to the places kept for the user's own pairings.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(open({"192.168.79.9", true, fmt::format("seen{}", i), true})) << i;
  EXPECT_EQ(s.svc->ceremonies().size(), 15u);  // 14 inbound, one of the user's
  EXPECT_TRUE(refused(open({"192.168.79.9", true, "seen-last", true})));
  EXPECT_TRUE(open({"192.168.79.1", false, ""}));
  EXPECT_TRUE(refused(open({"192.168.79.1", false, ""})));  // 16 in all
  // A stranger's place that frees is any stranger's again.
  EXPECT_TRUE(s.svc->take_ceremony(fmt::format("{:032x}", 0)));
  EXPECT_TRUE(open({nullptr, true, "s8"}));
  EXPECT_TRUE(refused(open({"10.9.9.9", true, "s9"})));
}

// A peer's mismatched comparisons are kept with the records: a restart does
// not lift its lockout, and the count still lapses on time.
TEST(PairingMismatchCount, OutlivesARestartAndStillLapses) {
  Service s;
  const std::string peer(64, 'c');
  s.svc->sas_counter().record(peer, s.clock->monotonic_ms());
  s.clock->advance(1s);
  s.svc->sas_counter().record(peer, s.clock->monotonic_ms());
  auto reopen = [&] {
    auto loaded = pairing_store::load(*s.storage, s.dir / "pairings.bin", s.key.span());
    auto svc = std::make_shared<PairingService>(s.clock, nullptr);
    svc->load_lockouts(loaded.lockouts);
    return svc;
  };
  EXPECT_EQ(reopen()->sas_counter().count(peer, s.clock->monotonic_ms()), 2u);
  s.clock->advance(std::chrono::milliseconds(pairing::kSasLockoutMs));
  EXPECT_EQ(reopen()->sas_counter().count(peer, s.clock->monotonic_ms()), 0u);
  // A cleared count is gone from the file as well.
  s.svc->sas_counter().record(peer, s.clock->monotonic_ms());
  EXPECT_EQ(reopen()->sas_counter().count(peer, s.clock->monotonic_ms()), 1u);
  s.svc->sas_counter().clear(peer);
  EXPECT_EQ(reopen()->sas_counter().count(peer, s.clock->monotonic_ms()), 0u);
}

TEST(PairingListenerSlot, StateChangesBeforeRegistrationAreSkipped) {
  Service s;
  s.svc->emit_state_changed("peer", PairingState::Unpaired);  // nobody to tell: nothing happens
  auto missing = s.svc->listener();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_pn_error(), PnError::protocol("nearby pairing: set_pairing_listener not called"));
  auto l = std::make_shared<pairing::test::RecordingPairingListener>();
  s.svc->set_listener(l);
  s.svc->emit_state_changed("peer", PairingState::Unpaired);
  EXPECT_EQ(l->calls(), std::vector<std::string>{"state peer 1"});
}

// Peers a stranger can make up must not grow these tables without end: the
// oldest entry makes room.
TEST(PairingLookups, TheGuardAndTheBleTablesKeepTheNewest256) {
  Service s;
  for (int i = 0; i <= 256; ++i) {
    const std::string peer = fmt::format("{:064x}", i);
    s.svc->unpaired_guard.lock()->insert(peer);
    s.svc->remember_ble_handle(peer, fmt::format("conn-{}", i));
    s.svc->remember_conn_peer(fmt::format("conn-{}", i), peer);
  }
  const std::string first = fmt::format("{:064x}", 0), last = fmt::format("{:064x}", 256);
  EXPECT_EQ(s.svc->unpaired_guard.lock()->size(), 256u);
  EXPECT_FALSE(s.svc->is_unpair_guarded(first));
  EXPECT_TRUE(s.svc->is_unpair_guarded(last));
  EXPECT_EQ(s.svc->ble_handles.lock()->size(), 256u);
  EXPECT_FALSE(s.svc->ble_handle_for_peer(first));
  EXPECT_EQ(s.svc->ble_handle_for_peer(last), "conn-256");
  EXPECT_EQ(s.svc->ble_conn_peers.lock()->size(), 256u);
  EXPECT_FALSE(s.svc->peer_for_conn("conn-0"));
  EXPECT_EQ(s.svc->peer_for_conn("conn-256"), last);
}

TEST(PairingLookups, BleTextsRecordsAndEvictionErrors) {
  Service s;
  s.svc->remember_conn_peer("same", "same");
  EXPECT_TRUE(s.svc->ble_conn_peers.lock()->empty());
  s.svc->remember_ble_handle("peer-a", "AA:BB:CC:DD:EE:FF");
  s.svc->remember_conn_peer("11:22:33:44:55:66", "peer-b");
  EXPECT_EQ(s.svc->peer_for_ble_text("AA:BB:CC:DD:EE:FF"), "peer-a");
  EXPECT_EQ(s.svc->peer_for_ble_text("11:22:33:44:55:66"), "peer-b");
  EXPECT_FALSE(s.svc->peer_for_ble_text("nope"));

  // Two peer ids with one device key appear once.
  const auto rec = record_of(6, 1);
  s.svc->insert_record("id-one", rec);
  s.svc->insert_record("id-two", rec);
  s.svc->insert_record("id-three", record_of(7, 1));
  EXPECT_EQ(s.svc->completed_records().size(), 2u);

  const std::vector<std::pair<PnError, bool>> table{
      {PnError::protocol("x: no session-ack after hello retransmits (3)"), true},
      {PnError::transport("peer did not return candidates within 10s"), true},
      {PnError::transport("control wire failed during the candidate exchange: eof"), true},
      {PnError::transport("sending: peer did not return candidates within 10s"), false},
      {PnError::protocol("peer did not return candidates within 10s"), false},
  };
  for (const auto& [e, want] : table) EXPECT_EQ(is_candidate_exchange_failure(e), want) << e.message();
}

TEST(PairingVisibilityGate, DropsUnlessTheDeviceIsDiscoverable) {
  struct Fixed final : PairingVisibility {
    bool on = false;
    bool discoverable() override { return on; }
  };
  Service s;
  EXPECT_TRUE(s.svc->drop_for_visibility("tcp"));
  auto v = std::make_shared<Fixed>();
  s.svc->set_visibility(v);
  EXPECT_TRUE(s.svc->drop_for_visibility("tcp"));
  v->on = true;
  EXPECT_FALSE(s.svc->drop_for_visibility("tcp"));
}

}  // namespace
}  // namespace pn
