// The core session as the host of the local wipe, of the rotation that
// follows a device's removal.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/wire/control/control_message.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/rotation.hpp"
#include "identity/rotation_store.hpp"
#include "session/account_move/device_removal.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "core/services/discovery/support/discovery_fixtures.hpp"
#include "services/discovery/nearby/receive_loop.hpp"
#include "services/discovery/service.hpp"
#include "core/wires/signal/signal_fixture.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/nearby_lan/sightings.hpp"
#include "session/revocation/revocation_service.hpp"
#include "session/signal/signal_service.hpp"
#include "support/log_capture.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using test::SessionFixture;

// For tests that judge discovery by the session's state: the callbacks are empty, so neither a
// lost peer nor a stop with an error shows up through this listener.
struct SilentDiscoveryListener final : DiscoveryListener {
  void on_peer_appeared(AcceptedAdvert) override {}
  void on_peer_lost(std::string) override {}
  void on_discovery_stopped(PnError) override {}
};

// Reads what the rotation store holds when a delivery is asked for.
struct DeliveringServices final : AccountServices {
  Status exchange_profile_with_peer(const std::string&) override { return {}; }
  // Opens the store afresh from the session's data directory, so the number kept beside the id is
  // what the store holds at the moment of the call. A store that does not open is noted as 0, the
  // same as an empty one. The opening is done before the mutex is taken, so reading files never
  // holds up a waiter.
  Status deliver_rotation_to_sibling(const std::string& id) override {
    auto s = session.lock();
    if (!s) return fail(PnError::cancelled());
    auto store = RotationStore::open(s->data_dir(), s->identity_manager());
    std::lock_guard l(mutex);
    delivered.emplace_back(id, store ? store->records().size() : 0);
    changed.notify_all();
    return {};
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(mutex);
    return changed.wait_for(l, std::chrono::seconds(30), [&] { return delivered.size() >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::size_t>> delivered;
  // Set by SetUp only after the session is open, because the session is opened with this object in
  // its options. A delivery asked for before that, or after the session is gone, locks nothing and
  // is answered with cancelled.
  std::weak_ptr<CoreSession> session;
};

// Another device of an account, in a directory of its own.
test::Device other_device(SessionFixture& f, const std::string& name, const crypto::SecretKey32& seed) {
  // Both directories are built from the name, so two devices of one test need different names. The
  // clock is the fixture's, shared with the session under test.
  auto d = test::Device::open(f.dir / name, f.dir / (name + "-config"), f.clock);
  // The seed decides the account: devices joined with the same seed are siblings, whatever their
  // names.
  d.join(seed.span(), name);
  return d;
}

// A cert hello from a device of the account to the receiver's control port,
// signed with `cert`: the receiver's answer.
std::optional<control::SessionAck> hello_answer(const boost::asio::ip::tcp::endpoint& to, const test::Device& from,
                                                const SignedCertBody& cert) {
  using namespace std::chrono_literals;
  // A context of this helper's own, apart from the session's runtime: the read below makes
  // progress only inside run_for, on the calling thread.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(to, ec);
  if (ec) return std::nullopt;
  std::array<std::uint8_t, 16> sid{};
  sid.fill(0x77);
  const std::string fp(64, 'c');
  // The signature is made with the device seed of `from`, so `cert` has to be a certificate of
  // that same device. The session id and fp signed here must also be the ones the hello carries;
  // the id travels as hex, 16 bytes of 0x77 becoming 32 characters '7'.
  auto signed_hello = session_kex::sign_hello({fp, from.keystore->account_identity()->device_seed}, sid);
  if (!signed_hello) return std::nullopt;
  const control::SessionHello hello{encoding::to_hex(sid), cert_envelope::encode(cert),
                                    encoding::base64url_encode(signed_hello->eph.public_key), fp,
                                    encoding::base64url_encode(signed_hello->eph_sig), std::nullopt, false,
                                    std::nullopt};
  auto line = ControlMessage(hello).to_json();
  if (!line) return std::nullopt;
  // Messages on the control port are single lines, so the newline ends the hello; the answer is
  // read up to its newline in the same way.
  boost::asio::write(sock, boost::asio::buffer(*line + "\n"), ec);
  if (ec) return std::nullopt;
  std::string got;
  bool done = false;
  // An asynchronous read, because a blocking one could not be given a time limit. The handler sets
  // `done` on an error as well: it says that the read has ended, not that a whole line came.
  boost::asio::async_read_until(sock, boost::asio::dynamic_buffer(got), '\n',
                                [&](boost::system::error_code, std::size_t) { done = true; });
  // Returns as soon as the read has ended, or after ten seconds with `done` still false.
  io.run_for(10s);
  if (!done) return std::nullopt;
  // read_until may take in bytes past the delimiter, so only the part before the first newline is
  // decoded. If none came, find gives npos and the whole text goes to the decoder.
  auto msg = ControlMessage::decode_line(got.substr(0, got.find('\n')));
  if (!msg || !msg->get_if<control::SessionAck>()) return std::nullopt;
  return *msg->get_if<control::SessionAck>();
}

class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account has to exist before the session is opened, so that the session starts with an
    // identity. Tests that need siblings of this device join them with the same 0x42 seed.
    f.make_account("desktop", 0x42);
    auto o = f.options();
    o.neighbours.account_services = services;
    s = f.open(o);
    ASSERT_TRUE(s);
    services->session = s;
  }
  // Both discovery sockets are fakes; `opened` counts what discovery opened.
  void fake_discovery_sockets() {
    auto clock = f.clock;
    auto opened = opened_;
    // The lambda holds copies of the shared pointers and not the fixture itself, so it stays valid
    // for as long as the session keeps it and calls it again on a restart.
    s->discovery->replace_socket_opener([clock, opened](std::uint16_t, std::shared_ptr<lan_discovery::LocalAddrSource>,
                                                        std::shared_ptr<Clock>)
                                            -> Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> {
      ++*opened;
      return std::shared_ptr<lan_discovery::DiscoveryTransport>(std::make_shared<test::FakeTransport>(clock));
    });
    // This opener does not count, so `opened_` stays the number of times the discovery service
    // alone opened its socket.
    s->nearby_lan().set_socket_opener([clock]() -> Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> {
      return std::shared_ptr<lan_discovery::DiscoveryTransport>(std::make_shared<test::FakeTransport>(clock));
    });
    s->nearby_lan().set_advertised_addr(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.168.1.2"), 53318));
  }
  // Every part a start brings up: the advert loops, the nearby advertiser
  // and the friend-lane scan.
  bool every_part_runs() {
    auto scan = s->nearby_lan().built_scan();
    return s->is_discovering() && scan && scan->is_started() && s->nearby_lan().friend_scan_owns() &&
           s->nearby_lan().advertising();
  }
  // Stricter than the negation of every_part_runs, which would already hold with one part down:
  // here each part asked about must be down. A scan that was never built counts as stopped.
  bool no_part_runs() {
    auto scan = s->nearby_lan().built_scan();
    return !s->is_discovering() && !(scan && scan->is_started()) && !s->nearby_lan().advertising();
  }
  std::shared_ptr<int> opened_ = std::make_shared<int>(0);

  // The roster takes the certificate the device already carries, body and signature unchanged. A
  // failed ASSERT in here ends only this helper; the calling test runs on.
  void add_to_roster(const test::Device& d) {
    auto cert = d.identity->self_cert().value();
    ASSERT_TRUE((*s->roster_service().store())->add_cert(cert.body, cert.sig, 1, f.clock->unix_now_ms()));
  }

  // Members are destroyed in reverse order, so the fixture's references to the session and the
  // services are dropped before `f`, with its directory and clock, goes.
  SessionFixture f;
  std::shared_ptr<DeliveringServices> services = std::make_shared<DeliveringServices>();
  std::shared_ptr<CoreSession> s;
};

// Each kind of account state is filled first and the wipe comes once, in the middle. The
// assertions before it matter as much as those after: an empty result proves something only where
// there was something to lose.
TEST_F(Hosts, TheWipeEmptiesTheSessionsAccountStateAndItsFiles) {
  s->contact_store.lock()->fields["contact.a"] = VersionedField{};
  s->friend_device_ids.lock()->emplace("a", std::vector<FriendDevice>{});
  s->proven_device_accounts.lock()->insert("dev", "acct");
  s->transfer_history->records.lock()->push_back(TransferHistoryRecord{});
  // Revocations of the old account acted on at an earlier refresh.
  s->revocations().load({"revoked-sibling"});
  ASSERT_FALSE(s->revocations().revoked().empty());
  *s->pairing->live_quick_share.lock() = "peer";
  {
    pairing::LocalIdentity me;
    me.name = "this";
    // A real engine is needed because the ceremony is registered under the id the engine itself
    // gives out.
    auto engine = pairing::share_engine(pairing::PairingEngine::sender(pairing::PairingMode::Sas, me, {}));
    const auto id = engine->lock()->pairing_id_text();
    ASSERT_TRUE(s->pairing->register_ceremony(id, pairing::PairingCeremony{{}, {}, engine, nullptr}));
  }
  s->signal_service()->replace_same_account_online(std::set<std::string>{"sib"});
  // The friend's row as its LAN advert leaves it.
  s->lan_sightings().friend_lan_advert("a", "192.168.1.9:53318");
  // Asks for the list anew on each call, so the same check serves before the wipe and after it.
  auto has_friend_row = [&] {
    for (const auto& row : s->list_unified_devices())
      if (row.friend_account_id == "a") return true;
    return false;
  };
  ASSERT_TRUE(has_friend_row());
  // The signalling client registered and the heartbeat running.
  const auto device = signalling::test::device_of(*s->identity_ids());
  // The scripted server has to expect this session's own device, so its script is built from the
  // session's identity. The order that follows is fixed too: address, then client, then heartbeat.
  test::WsScriptServer server(signalling::test::registering(device));
  ASSERT_TRUE(s->signal_service()->set_server_url(server.url()));
  ASSERT_TRUE(s->signal_service()->ensure_signal_client());
  ASSERT_TRUE(s->signal_service()->start_heartbeat());
  // Taken before the wipe and read again after it, so the heartbeat checked at the end is the same
  // object that was seen running.
  auto& heartbeat = s->signal_service()->heartbeat();
  ASSERT_TRUE(heartbeat.running());
  // Only the presence of these files counts here; their contents are never compared.
  f.write_file("contacts.json", "{}");
  f.write_file("rotations.bin", "PNRT");
  f.write_file("friend_devices.x.json", "{}");
  ASSERT_TRUE(std::filesystem::exists(f.data_dir() / "roster.bin"));

  ASSERT_TRUE(s->wipe_local_stores());

  EXPECT_FALSE(s->identity_manager().has_identity());
  EXPECT_FALSE(s->keystore().material().has_value());
  EXPECT_EQ(*s->roster_cache().lock(), nullptr);
  EXPECT_TRUE(s->contact_store.lock()->fields.empty());
  EXPECT_TRUE(s->friend_device_ids.lock()->empty());
  EXPECT_TRUE(s->proven_device_accounts.lock()->map.empty());
  EXPECT_TRUE(s->transfer_history->records.lock()->empty());
  EXPECT_TRUE(s->revocations().revoked().empty()) << "the next account's revocations are acted on afresh";
  EXPECT_FALSE(s->pairing->live_quick_share.lock()->has_value());
  // The live quick share is ended, not just forgotten: "peer" leaves the live cell and is found
  // among the ended peers.
  EXPECT_TRUE(s->pairing->ended_quick_peers.lock()->contains("peer"));
  EXPECT_TRUE(s->pairing->inflight_ceremonies.lock()->empty());
  // No value is not the same as an empty set: after the wipe nothing is known about siblings
  // online, rather than none being online.
  EXPECT_FALSE(s->signal_service()->same_account_online().has_value());
  EXPECT_EQ(s->signal_service()->signal_client(), nullptr);
  EXPECT_FALSE(heartbeat.running());
  EXPECT_FALSE(has_friend_row());
  for (const char* gone : {"keystore.bin", "contacts.json", "rotations.bin", "roster.bin", "friend_devices.x.json"})
    EXPECT_FALSE(std::filesystem::exists(f.data_dir() / gone)) << gone;
  // Still open, now without an account.
  EXPECT_EQ(s->roster_service().store().error().kind(), ErrorKind::NoAccount);
}

TEST_F(Hosts, AfterAWipeTheNewAccountsFirstRotationIsAccepted) {
  // The old account had rotated a few times: its epoch is well ahead.
  {
    // The store lives in a block of its own, so the test no longer holds it open when the wipe
    // runs.
    auto store = RotationStore::open(s->data_dir(), s->identity_manager()).value();
    control::AccountRotateWire old;
    old.new_roster_version = {5, 5, f.clock->unix_now_ms(), "old"};
    ASSERT_TRUE(store.record_installed(old, crypto::PublicKey32{}));
  }
  ASSERT_TRUE(s->wipe_local_stores());

  // Enrol into a new account with a sibling that then removes a third device.
  const auto seed = test::seed_of(0x55);
  // Seed 0x55 is a different account from the fixture's 0x42, and the two devices joined below
  // share it.
  ASSERT_TRUE(identity::create_device_identity(s->identity_manager(), seed.span(), "me", "desktop"));
  auto sibling = other_device(f, "sibling", seed);
  auto gone = other_device(f, "gone", seed);
  const auto mine = s->identity().value();
  const auto body = CertBody::from_cbor(s->identity_manager().self_cert()->body).value();
  const auto sib_body = CertBody::from_cbor(sibling.identity->self_cert()->body).value();
  // The devices that stay, this one included; the removed device is passed separately to
  // build_record.
  const std::vector<rotation::KeptDevice> kept{{sibling.device_id(), sib_body, sibling.x25519_pub()},
                                               {mine.device_id, body, mine.x25519.public_key}};
  // The record is made with the sibling's identity, so this session is on the receiving side and
  // has to install a rotation it did not make.
  const auto sib_id = sibling.keystore->account_identity().value();
  const auto next = crypto::generate_ed25519_keypair();
  auto record = rotation::build_record(sib_id, next, kept, gone.device_id(),
                                       {1, 1, f.clock->unix_now_ms(), sibling.device_id()});
  ASSERT_TRUE(record) << record.error().display();

  rotation::InstallContext ctx{s->identity_manager(), s->roster_cache(), {}, {}};
  const std::vector<control::AccountRotateWire> records{*record};
  // The old account was recorded at epoch 5 and this record carries 1. Had the old epoch outlived
  // the wipe, 1 would be behind 5 and the rotation would look out of date.
  auto installed = rotation::install_rotation(ctx, records, sibling.device_id());
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(s->identity()->account.public_key, next.public_key);
}

TEST_F(Hosts, AWipeStopsEveryPartOfDiscoveryAndTheNextAccountBringsItBack) {
  // The fakes must be in place before the start, which opens the sockets.
  fake_discovery_sockets();
  ASSERT_TRUE(s->start_discovery(std::make_shared<SilentDiscoveryListener>()));
  ASSERT_TRUE(every_part_runs());
  ASSERT_EQ(*opened_, 1);

  ASSERT_TRUE(s->wipe_local_stores());
  EXPECT_TRUE(no_part_runs());

  // The next account change, with an identity again.
  ASSERT_TRUE(identity::create_device_identity(s->identity_manager(), test::seed_of(0x56).span(), "me", "desktop"));
  // Takes no listener: the session brings discovery back with what it was given at the start,
  // before the wipe.
  s->restart_discovery();
  EXPECT_TRUE(every_part_runs());
  // One opening for the start and one for the restart; the wipe itself opened nothing.
  EXPECT_EQ(*opened_, 2);
  s->stop_discovery();
  EXPECT_TRUE(no_part_runs());
}

TEST_F(Hosts, RemovingADeviceRotatesThroughTheSession) {
  const auto seed = test::seed_of(0x42);
  auto kept = other_device(f, "kept", seed);
  auto gone = other_device(f, "gone", seed);
  add_to_roster(kept);
  add_to_roster(gone);
  s->signal_service()->replace_same_account_online(std::set<std::string>{kept.device_id()});
  // A copy taken now, since the identity holds the new key once the rotation is done.
  const auto old_pub = s->identity()->account.public_key;

  device_removal::RemovalRequest request;
  request.removed_device_id = gone.device_id();
  // Taken after both devices were added, so the request lists them both.
  request.roster_devices = s->roster_service().snapshot().value();
  // The removed device's key is handed over as well; leaving that device out is the rotation's
  // work, not the caller's.
  request.rotation_keys = {{kept.device_id(), kept.x25519_pub()}, {gone.device_id(), gone.x25519_pub()}};
  receive_drivers::NearbyReceiverOptions options;
  options.ports.bind_ip = boost::asio::ip::address_v4::loopback();
  // Port 0 lets the system choose a free port; the one it chose is read from control_addr further
  // down.
  options.ports.data = 0;
  options.ports.control = 0;
  // Started before the rotation, because the test is about a receiver that is already running when
  // the account key changes.
  auto running = s->receive_drivers().start_receiver(options);
  ASSERT_TRUE(running) << running.error().display();
  fake_discovery_sockets();
  ASSERT_TRUE(s->start_discovery(std::make_shared<SilentDiscoveryListener>()));
  test::LogCapture logs;
  auto account = s->rotate_account_identity(request);
  ASSERT_TRUE(account) << account.error().display();
  // The running receiver presents this device's certificate under the new
  // key and admits siblings under it.
  {
    const auto ctx = s->receive_drivers().accept_context();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->account_key, s->identity()->account.public_key);
    auto cert = cert_envelope::decode(ctx->cert_envelope);
    ASSERT_TRUE(cert) << cert.error().display();
    EXPECT_TRUE(identity::cert::verify_device_cert(cert->body, cert->sig, s->identity()->account.public_key));
    // Over the LAN too: the kept sibling's certificate under the new key is
    // admitted, and the answer carries this device's new one.
    const auto roster_now = (*s->roster_service().store())->snapshot();
    // The certificate comes from the roster as the rotation left it. The `kept` object was never
    // told of the rotation and still carries its old one, but its device key is unchanged, so its
    // signature on the hello fits the new certificate.
    const auto& entry = roster_now.entries.at(kept.device_id());
    auto ack = hello_answer(running->control_addr, kept, {entry.cert_cbor, entry.cert_sig});
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->accept);
    EXPECT_EQ(ack->device_cert, ctx->cert_envelope);
  }
  // Discovery came back under the new account, every part of it.
  EXPECT_EQ(*opened_, 2);
  EXPECT_TRUE(every_part_runs());
  s->stop_discovery();

  EXPECT_EQ(*account, s->identity_manager().account_id());
  EXPECT_NE(s->identity()->account.public_key, old_pub);
  // The running receiver admits the kept devices under the old key for a minute.
  {
    const auto window = *running->receiver->transition.lock();
    ASSERT_TRUE(window) << "the running receiver was not told of the rotation";
    EXPECT_EQ(window->old_account_key, old_pub);
    EXPECT_EQ(window->removed_device_key, gone.device_pub());
    // The order is part of the comparison: this device first, then the kept sibling.
    EXPECT_EQ(window->kept_device_keys, (std::vector<crypto::PublicKey32>{s->identity()->device_pub, kept.device_pub()}));
    // Exact equality works because the test does not advance its manual clock between the rotation
    // and this line: a rotation at 5,000 ms would give 65,000.
    EXPECT_EQ(window->expiry_ms, f.clock->monotonic_ms() + 60'000);
  }
  // What the rotation leaves is in the account move's book, written before
  // the install: the kept sibling is handed the record until it holds it.
  const auto book = nlohmann::json::parse(f.read_file("account_moves.json"));
  ASSERT_EQ(book.at("moves").size(), 1u) << book.dump();
  EXPECT_EQ(book["moves"][0].at("to"), *account);
  // Only the sibling is owed a delivery: this device already has the rotation, and the removed one
  // must not be on the list.
  EXPECT_EQ(book["moves"][0].at("deliver"), nlohmann::json::array({kept.device_id()}));
  const auto roster = (*s->roster_service().store())->snapshot();
  EXPECT_TRUE(roster.entries.contains(kept.device_id()));
  EXPECT_FALSE(roster.entries.contains(gone.device_id()));
  EXPECT_TRUE(logs.with_message("escrow re-wrap after rotation failed (retried on next reveal): ").empty());
  // The accept loop naps on the manual clock between connections: it is
  // ticked while the receiver stops, or the stop waits out its 5 s.
  std::atomic<bool> stopped{false};
  // Each round moves the manual clock 200 ms for about 5 ms of real time. The thread uses
  // `stopped` and `f` by reference, so it has to be joined before the test returns.
  std::thread ticks([&] {
    while (!stopped) {
      f.clock->advance(std::chrono::milliseconds(200));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  s->receive_drivers().stop_receiver();
  // Set only after the stop has returned, since the ticks are needed for as long as it waits.
  stopped = true;
  ticks.join();
}

TEST_F(Hosts, ARotationStoreThatDidNotReadBuildsNoRotation) {
  const auto seed = test::seed_of(0x42);
  auto gone = other_device(f, "gone", seed);
  add_to_roster(gone);
  f.write_file("rotations.bin", "PNRT\x01");
  // Read before the attempts and compared after them, to show that a refused rotation leaves the
  // stored keys untouched.
  const auto keystore_before = f.read_file("keystore.bin");
  device_removal::RemovalRequest request;
  request.removed_device_id = gone.device_id();
  request.roster_devices = s->roster_service().snapshot().value();
  request.rotation_keys = {{gone.device_id(), gone.x25519_pub()}};
  for (int attempt = 0; attempt < 2; ++attempt) {  // the set-aside copy keeps it refused
    auto r = s->rotate_account_identity(request);
    ASSERT_FALSE(r) << attempt;
    // The text is checked so that a refusal for some other reason does not pass for this one.
    EXPECT_NE(r.error().message().find("rotations.bin did not read"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(f.read_file("keystore.bin"), keystore_before);
  EXPECT_TRUE(std::filesystem::exists(f.data_dir() / "rotations.bin.corrupt"));
}

}  // namespace
}  // namespace pn
