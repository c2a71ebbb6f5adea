// The Bluetooth LE service alone over fakes of its context, the peers
// service and the device list: which dialled links start a certificate
// exchange, who the page may reconnect to, what a link's peer counts as to
// the wire, and nothing dialled after the stop.
#include "session/ble/ble_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "domain/sm/peer_transfer.hpp"
#include "platform/clock/clock.hpp"
#include "services/control/mirror_registry.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/quick_share/quick_share.hpp"
#include "services/sessions/receiver/replay_cache.hpp"
#include "support/ble_fakes.hpp"
#include "support/fake_peers.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::ble_service {
namespace {

// Answers every question with nothing and drops what it is told. A coroutine given to spawn is
// destroyed without having run, so no background work started through this context can affect a
// case.
class FakeBleServiceContext final : public BleContext {
 public:
  void settings_changed() override {}
  std::optional<std::int64_t> background_for_ms() override { return std::nullopt; }
  std::optional<wires::ble::FriendDialMatch> match_friend_tag(const std::string&) override { return std::nullopt; }
  void prove_device_account(const std::string&, const std::string&) override {}
  void sighting(const std::string&, const std::array<std::uint8_t, 8>&, std::int16_t, bool) override {}
  void wire_up(const std::string&, bool) override {}
  void spawn(boost::asio::awaitable<void>) override {}
};

// The number of spawn calls is the evidence here: one call means the service decided to start a
// certificate exchange. The answers are fixed, and the friend's list always names this device, so
// a count of zero never stems from that answer.
class FakeCertLinks final : public CertLinkContext {
 public:
  Result<outbound::KexIdentity> kex_identity() override { return fail(ErrorKind::NoAccount, "no certificate"); }
  std::optional<nearby::same_account_kex::LocalHelloIdentity> hello_identity() override { return std::nullopt; }
  std::optional<std::string> own_account_id() override { return "own-account"; }
  std::vector<std::pair<std::string, crypto::PublicKey32>> friend_account_keys() override { return {}; }
  bool friend_acl_names_this_device(const std::string&) override { return true; }
  Result<std::string> friend_dial_tag(const crypto::PublicKey32&) override { return std::string(16, 'a'); }
  std::optional<wires::ble::FriendDialMatch> match_friend_tag(const std::string&) override { return std::nullopt; }
  void prove_device_account(const std::string&, const std::string&) override {}
  // The exchanges are counted, not run.
  void spawn(boost::asio::awaitable<void>) override {
    // The lock lets the count be read from the test's thread even when the call comes from the
    // runtime's worker.
    std::lock_guard l(m);
    ++spawned;
  }
  std::size_t spawns() {
    std::lock_guard l(m);
    return spawned;
  }
  std::mutex m;
  std::size_t spawned = 0;
};

class FakeRows final : public DeviceRows {
 public:
  std::optional<std::string> ble_token(const std::string&) override { return std::nullopt; }
  void sighting(const std::string&, const std::array<std::uint8_t, 8>&, std::int16_t, bool) override {}
  void wire_up(const std::string& id, bool) override { note("up " + id); }
  void wire_down(const std::string& id) override { note("down " + id); }
  // No failure is noted as "connecting": row_state("x", nullopt) records "x connecting", while a
  // failure of "gone" records "x gone".
  void row_state(const std::string& id, std::optional<std::string_view> failure) override {
    note(id + " " + std::string(failure.value_or("connecting")));
  }
  std::optional<std::string> announced_device(const std::string&) override { return std::nullopt; }
  void note(std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  }
  std::mutex m;
  std::vector<std::string> events;
};

// A whole service over fakes, with every part the tests set up or inspect kept as a member. The
// service comes last, so it is destroyed before the parts it was built from.
struct Ble {
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::Device me = test::Device::open(dir / "data", dir / "config", clock);
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  std::shared_ptr<FakeBleServiceContext> context = std::make_shared<FakeBleServiceContext>();
  std::shared_ptr<FakeCertLinks> cert = std::make_shared<FakeCertLinks>();
  std::shared_ptr<FakeRows> rows = std::make_shared<FakeRows>();
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  // The pairing service's book, as the wire's fake keeps it.
  std::shared_ptr<test::FakeBleHost> book = std::make_shared<test::FakeBleHost>();
  std::shared_ptr<PairingService> pairing = std::make_shared<PairingService>(clock, nullptr);
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  std::shared_ptr<BleService> service;

  // Everything is handed over before start(), and the radio is attached before the plane starts.
  // The two long waits come to more than eleven days each, so no timer fires during a case.
  Ble() {
    BleParts parts;
    parts.context = context;
    parts.cert_links = cert;
    parts.rows = rows;
    parts.identity = me.identity;
    // The tests fill peers after the service has been built, so these views have to read the live
    // fake and not a snapshot of it.
    parts.peers = peers::views_of(peers);
    parts.book = book;
    parts.mirrors = std::make_shared<PeerMirrorRegistry>();
    parts.transfers = std::make_shared<sm::PeerTransferTable>(clock);
    parts.quick = quick_share::QuickShare::install(pairing);
    parts.hello_replay = std::make_shared<sessions::ReplayCache>(clock);
    parts.runtime = rt;
    parts.clock = clock;
    // The sweeper and the dial watchdogs never wake in these cases.
    parts.timings = wires::ble::BleTimings{.dial_result_wait_ms = 1'000'000'000, .sweep_period_ms = 1'000'000'000};
    service = std::make_shared<BleService>(std::move(parts));
    service->start();
    service->set_radio(radio);
    // EXPECT is used because gtest's fatal assertions return from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(service->control()->start_plane("everyone"));
  }
  // Runs after a case that has already stopped the service itself, so async_stop has to accept a
  // second call.
  ~Ble() { service->async_stop(); }

  // This device's dial to the peer comes up on `conn`.
  void dialled_link_up(const std::string& peer, const std::string& conn) {
    // The dial is recorded before the link comes up, because the link event carries only the
    // handle. In the other order the service would have no peer to match it with.
    service->control()->record_dialed(peer, conn);
    // The true marks the link as one this device dialled. The sibling authentication tests pass
    // false for a link the peer opened.
    service->control()->handle_link_event(conn, conn, true, 185);
  }
};

// Relation and trust are varied separately. The revoked device has the relation without the trust,
// the stranger has the trust without a relation, and neither alone starts an exchange.
TEST(BleService, ADialledLinkStartsTheCertificateExchangeOnlyForATrustedDeviceOfThisAccountOrAFriend) {
  struct Case {
    const char* name;
    // Empty for a peer with no relation; the loop then leaves it out of the fake's classes
    // altogether.
    std::optional<peers::PeerClass> relation;
    bool trusted;
    bool spawns;
  };
  const Case cases[] = {
      {"a device of this account", peers::PeerClass::SameAccount, true, true},
      {"a friend's device", peers::PeerClass::Friend, true, true},
      {"a revoked device of this account", peers::PeerClass::SameAccount, false, false},
      {"a stranger", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the spawn count and the book start empty and 0 or 1 belongs to
    // this case alone.
    Ble b;
    const std::string peer(64, 'b');
    if (c.relation) b.peers->classes[peer] = *c.relation;
    if (c.trusted) b.peers->ble_trusted.insert(peer);
    b.dialled_link_up(peer, "AA");
    // Read straight after the link event with no wait, so the decision has to be made inside that
    // call.
    EXPECT_EQ(b.cert->spawns(), c.spawns ? 1U : 0U);
    // The link was dialled for this peer: the book says whose it is.
    EXPECT_EQ(b.book->ble_handle_for_peer(peer), "AA");
  }
}

TEST(BleService, APairedPeersDialledLinkIsChallengedForItsPairingKeyInstead) {
  Ble b;
  const std::string peer(64, 'c');
  b.peers->classes[peer] = peers::PeerClass::Paired;
  b.peers->ble_trusted.insert(peer);
  // The challenge needs a pairing key, so the peer gets a record as well as its class and trust.
  PairingRecord r;
  r.pairing_key.fill(0x55);
  b.peers->pairings[peer] = r;
  b.dialled_link_up(peer, "AA");
  // Zero shows that the pairing path replaces the certificate exchange and does not run beside it.
  EXPECT_EQ(b.cert->spawns(), 0U);
  // The challenge went out on the link, under this device's id and the peer's key.
  EXPECT_TRUE(b.service->control()->has_pending_challenge("AA"));
}

// Three outcomes are kept apart: an error for a device that may not be dialled, success with a
// running burst, and success with no burst. A true result alone therefore does not prove a dial.
TEST(BleService, ReconnectNowDialsOnlyATrustedDeviceAndNothingAfterTheStop) {
  Ble b;
  const std::string trusted(64, 't');
  const std::string stranger(64, 's');
  b.peers->ble_trusted.insert(trusted);
  b.service->control()->remember_dial_address(trusted, "TT");
  // The stranger has an address too, so its refusal can only come from the missing trust.
  b.service->control()->remember_dial_address(stranger, "SS");

  auto refused = b.service->retry_connect(stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "retry_connect: '" + stranger + "' is not a device we may dial");
  EXPECT_TRUE(b.service->retry_connect(trusted));
  auto row = b.service->control()->reconnect_row(trusted);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->burst_running);

  // A friend's device whose list no longer names this one is not re-dialled.
  const std::string shut(64, 'f');
  // Trusted, so it passes the check that refused the stranger and gets as far as the friend's
  // device list.
  b.peers->ble_trusted.insert(shut);
  b.peers->friends.push_back({"shut-friend", {shut}});
  ContactRecord names_another;
  // A non-empty list without this device's id. An empty one would not do here, because the friend
  // gate treats it as open.
  names_another.device_acl = {std::string(64, 'o')};
  b.peers->account_relations["shut-friend"] = AccountRelation{AccountRelation::Kind::Contact, names_another};
  b.service->control()->remember_dial_address(shut, "FF");
  EXPECT_TRUE(b.service->retry_connect(shut));
  auto shut_row = b.service->control()->reconnect_row(shut);
  // Either no row or a row with no burst running is accepted, as both mean that nothing is being
  // dialled.
  EXPECT_TRUE(!shut_row || !shut_row->burst_running);

  b.service->async_stop();
  const std::string later(64, 'l');
  b.peers->ble_trusted.insert(later);
  b.service->control()->remember_dial_address(later, "LL");
  // After the stop the call still reports success for a trusted device; the row read next shows
  // that no burst began.
  EXPECT_TRUE(b.service->retry_connect(later));
  auto late_row = b.service->control()->reconnect_row(later);
  EXPECT_TRUE(!late_row || !late_row->burst_running);
}

TEST(BleService, ItsCertificateLinesAreOnTheRouterAndASendRidesNoLinkWithoutAHandleOrARecord) {
  Ble b;
  EXPECT_TRUE(b.service->lines().handler<wires::ble::CertLinkHandler>());
  // A send's link: nothing to ride without a remembered handle or a record.
  const std::string peer(64, 'd');
  EXPECT_TRUE(std::holds_alternative<outbound::Skipped>(b.service->open_rung(peer, true)));
  EXPECT_FALSE(b.service->vouches(peer));
  // Gives the book a handle for the peer but no link and no pairing record, so the next open_rung
  // gets past the missing handle and must still be skipped.
  b.book->remember_conn_peer("AA", peer);
  EXPECT_TRUE(std::holds_alternative<outbound::Skipped>(b.service->open_rung(peer, false)));
  // No link is up on the handle, so it vouches for nobody.
  EXPECT_FALSE(b.service->vouches(peer));
}

}  // namespace
}  // namespace pn::ble_service
