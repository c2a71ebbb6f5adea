// The pair-state engine alone, with fakes of its context and of the peers
// service: no session, no pairing service, no radio.
#include "session/pair_state/pair_state_engine.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "support/failing_storage.hpp"
#include "support/fake_peers.hpp"
#include "support/temp_dir.hpp"

namespace pn::pair_state {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kPairStateEnginePeer(64, 'a');
const std::string kSibling(64, 'b');
const std::string kOwn(64, 'c');
const asio::ip::tcp::endpoint kPeerControl(asio::ip::make_address("127.0.0.1"), 53318);

struct Wire final : ControlTransport {
  std::vector<ControlMessage> sent;
  std::vector<ControlMessage> replies;  // handed out in order by recv
  bool closed = false;
  bool silent = false;  // a recv with no reply left waits until it is given up
  asio::awaitable<Status> send(const ControlMessage& m) override {
    sent.push_back(m);
    co_return Status{};
  }
  asio::awaitable<Result<ControlMessage>> recv() override {
    if (replies.empty() && silent) {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return fail(ErrorKind::Transport, "given up");
    }
    if (replies.empty()) co_return fail(ErrorKind::Transport, "none");
    auto m = replies.front();
    replies.erase(replies.begin());
    co_return m;
  }
  void close() override { closed = true; }
};

ControlMessage sealed_arrival(ControlMessage m) {
  m.mark_arrived_sealed();
  return m;
}

PairingRecord record_with(const std::array<std::uint8_t, 32>& key) {
  PairingRecord r;
  r.pairing_key = key;
  return r;
}

struct FakePairStateEngineContext final : PairStateContext {
  // The pairing records (which an unpair removes), the siblings and the
  // peer's control address, as the peers service reads them.
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::uint64_t epoch = 7;
  std::vector<std::uint64_t> removed_at_epoch;
  bool superseded = false;  // a newer pairing verified while the unpair ran
  std::vector<std::pair<std::string, PairingState>> reported;
  std::set<std::string> proven_conns;
  std::set<std::string> busy;
  std::vector<std::string> forgotten;
  std::shared_ptr<Wire> ble;
  std::shared_ptr<Wire> lan;  // what a dial to the peer's control port gets; none: refused
  std::map<asio::ip::tcp::endpoint, std::shared_ptr<Wire>> at;  // what a dial elsewhere gets
  std::vector<asio::ip::tcp::endpoint> dialled;
  std::vector<asio::awaitable<void>> spawned;

  std::string own_device_id() override { return kOwn; }
  std::uint64_t record_epoch() override { return epoch; }
  std::optional<bool> remove_pairing(const std::string& peer, std::uint64_t start_epoch) override {
    removed_at_epoch.push_back(start_epoch);
    if (superseded) return std::nullopt;
    return peers->pairings.erase(peer) > 0;
  }
  void report_state(const std::string& peer, PairingState state) override { reported.emplace_back(peer, state); }
  bool transfer_busy(const std::string& peer, const sm::PeerTransferEvent&) override { return busy.contains(peer); }
  bool pairing_proven(const std::string& conn) override { return proven_conns.contains(conn); }
  // The one live link, "ble-1", is the peer's when the peers say so.
  ControlTransportHandle ble_line(const std::string& conn) override { return conn == "ble-1" ? ble : nullptr; }
  void forget_unpaired(const std::string& peer) override { forgotten.push_back(peer); }
  // The kept notice keys, and what a dialled address proves: the wire a
  // proven answer seals (none: the device there proved nothing).
  std::set<std::string> notice_keys;
  std::shared_ptr<Wire> sealed;
  void keep_notice_key(const std::string& peer, std::int64_t) override { notice_keys.insert(peer); }
  void drop_notice_key(const std::string& peer) override { notice_keys.erase(peer); }
  std::optional<ControlMessage> notice_salt_advert(const std::string& peer) override {
    if (!notice_keys.contains(peer)) return std::nullopt;
    return ControlMessage(control::SealSaltAdv{std::string(32, '1'), std::string(64, '2'), 1});
  }
  ControlTransportHandle seal_notice_wire(const std::string&, ControlTransportHandle,
                                          const ControlMessage& answer) override {
    if (!answer.get_if<control::SealSaltAdv>()) return nullptr;
    return sealed;
  }
  asio::awaitable<Result<ControlTransportHandle>> dial_control(asio::ip::tcp::endpoint addr) override {
    dialled.push_back(addr);
    if (auto it = at.find(addr); it != at.end()) co_return ControlTransportHandle(it->second);
    if (!lan) co_return fail(ErrorKind::Transport, "refused");
    co_return ControlTransportHandle(lan);
  }
  void spawn(asio::awaitable<void> task) override { spawned.push_back(std::move(task)); }
};

struct PairStateEngineRig {
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'750'000'000'000);
  std::shared_ptr<FakePairStateEngineContext> ctx = std::make_shared<FakePairStateEngineContext>();
  std::shared_ptr<PairStateEngine> engine =
      std::make_shared<PairStateEngine>(ctx, peers::views_of(ctx->peers), clock,
                                        std::make_shared<test::FailingStorage>(dir.path()));
  std::array<std::uint8_t, 32> key{};

  PairStateEngineRig() {
    key.fill(9);
    ctx->peers->pairings[kPairStateEnginePeer] = record_with(key);
    ctx->peers->pairings[kSibling] = record_with(key);
    ctx->peers->siblings.push_back(kSibling);
    ctx->peers->pairing_control_addrs[kPairStateEnginePeer] = kPeerControl;
    engine->start();
  }
  // Sends never run hold the context.
  ~PairStateEngineRig() { ctx->spawned.clear(); }
  template <class T>
  void run(asio::awaitable<T> step) {
    asio::io_context io;
    asio::co_spawn(io, std::move(step), asio::detached);
    io.run();
  }
  // Runs what was spawned, and what that spawns, for one step of the
  // manual clock (a delivery waits between its rounds); false once all
  // of it has ended.
  asio::io_context io;
  bool step() {
    for (auto& task : std::exchange(ctx->spawned, {})) asio::co_spawn(io, std::move(task), asio::detached);
    io.restart();
    io.poll();
    if (io.stopped() && ctx->spawned.empty()) return false;
    clock->advance(500ms);
    return true;
  }
  // ... to its end.
  void run_spawned() {
    bool going = true;
    for (int i = 0; i < 1000 && going; ++i) going = step();
    ASSERT_FALSE(going);
  }
  std::vector<ControlMessage> line(const std::string& peer, const std::string& payload) {
    auto reply = std::make_shared<Wire>();
    run(engine->handle_line(PairStateLine{"conn-1", peer, control::PairStateFrame{payload}, reply}));
    return reply->sent;
  }
  std::size_t beat(const std::string& peer) {
    auto wire = std::make_shared<Wire>();
    run(engine->run_heartbeat(peer, wire));
    return wire->sent.size();
  }
};

std::string payload(const PairStateMessage& m) { return encode_pair_state(m).get_if<control::PairStateFrame>()->payload; }

PairStateMessage decoded(const ControlMessage& m) {
  auto d = decode_pair_state(m.get_if<control::PairStateFrame>()->payload);
  EXPECT_TRUE(d);
  return d ? *d : PairStateMessage{};
}

PairStateMessage proven(const std::array<std::uint8_t, 32>& key, Kind kind, const std::string& prover,
                        const std::vector<std::uint8_t>& nonce) {
  const auto proof = pair_state_proof(key, kind, prover, nonce);
  return {kind, {proof.begin(), proof.end()}, nonce};
}

TEST(PairStateEngineAlone, ReceivedLinesAreCheckedAndAnsweredFromTheContextsRecords) {
  PairStateEngineRig t;
  const std::vector<std::uint8_t> nonce(16, 0x42);

  // A pair-check from the paired peer: a pair-ack proven with this device's id.
  auto ack = t.line(kPairStateEnginePeer, payload({Kind::PairCheck, {}, nonce}));
  ASSERT_EQ(ack.size(), 1u);
  const auto a = decoded(ack[0]);
  EXPECT_EQ(a.kind, Kind::PairAck);
  EXPECT_TRUE(verify_pair_state_proof(t.key, Kind::PairAck, kOwn, nonce, a.proof));
  // From a peer with no record: the unknown-peer NACK with an empty session id.
  auto nack = t.line(std::string(64, 'e'), payload({Kind::PairCheck, {}, nonce}));
  ASSERT_EQ(nack.size(), 1u);
  ASSERT_TRUE(nack[0].get_if<control::UnknownPeer>());
  EXPECT_EQ(nack[0].get_if<control::UnknownPeer>()->session_id, "");

  // Malformed or unproven lines change nothing and get no answer.
  const struct {
    const char* name;
    std::string payload;
    const char* says;
  } quiet[] = {
      {"not hexadecimal", "a1617g01", "dropping malformed pair-state carrier on conn conn-1"},
      {"version 2", "a1617602", "dropping malformed pair-state carrier on conn conn-1"},
      {"our own ack reflected as an unpair", payload({Kind::Unpair, a.proof, nonce}), "IGNORING unpair from"},
      {"an ack with no check outstanding", payload(proven(t.key, Kind::PairAck, kPairStateEnginePeer, nonce)), "ignoring pair-ack"},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(t.line(kPairStateEnginePeer, c.payload).empty());
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  EXPECT_TRUE(t.ctx->removed_at_epoch.empty());
  EXPECT_TRUE(t.ctx->reported.empty());

  // The peer's own unpair, proven with its id, removes the pairing.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(t.line(kPairStateEnginePeer, payload(proven(t.key, Kind::Unpair, kPairStateEnginePeer, nonce))).empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("verified unpair from"), std::string::npos);
  EXPECT_FALSE(t.ctx->peers->pairings.contains(kPairStateEnginePeer));
  EXPECT_EQ(t.ctx->reported, (std::vector<std::pair<std::string, PairingState>>{{kPairStateEnginePeer, PairingState::Unpaired}}));
  EXPECT_EQ(t.ctx->forgotten, std::vector<std::string>{kPairStateEnginePeer});
  // Its notice back is dropped with everything else kept for it.
  EXPECT_EQ(t.engine->tables().depth(), 0u);
}

TEST(PairStateEngineAlone, HeartbeatsArePacedAndOnlyTheProvenAckSettlesTheCheck) {
  PairStateEngineRig t;
  ASSERT_EQ(t.beat(kPairStateEnginePeer), 1u);
  const auto nonce = t.engine->tables().awaited_nonce(kPairStateEnginePeer);
  ASSERT_TRUE(nonce);
  t.clock->advance(29'999ms);
  EXPECT_EQ(t.beat(kPairStateEnginePeer), 0u);
  EXPECT_EQ(t.beat(std::string(64, 'e')), 0u);  // no record, no check
  (void)t.engine->tables().strike(kPairStateEnginePeer, "c1");

  const std::vector<std::uint8_t> n(nonce->begin(), nonce->end());
  testing::internal::CaptureStderr();
  (void)t.line(kPairStateEnginePeer, payload(proven(t.key, Kind::PairAck, kOwn, n)));  // our own proof reflected
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ignoring pair-ack from"), std::string::npos);
  EXPECT_TRUE(t.engine->tables().awaited_nonce(kPairStateEnginePeer));
  (void)t.line(kPairStateEnginePeer, payload(proven(t.key, Kind::PairAck, kPairStateEnginePeer, n)));
  EXPECT_FALSE(t.engine->tables().awaited_nonce(kPairStateEnginePeer));
  EXPECT_TRUE(t.engine->tables().strikes().empty());

  t.clock->advance(1ms);
  EXPECT_EQ(t.beat(kPairStateEnginePeer), 1u);
  EXPECT_NE(t.engine->tables().awaited_nonce(kPairStateEnginePeer), nonce);
}

// Who hears of an unpair: a plain peer gets a proven notice over its BLE
// link and a LAN dial; a peer mid-transfer or of this account gets none; a
// newer pairing that verified meanwhile keeps everything as it was.
TEST(PairStateEngineAlone, AnUnpairTellsOnlyWhoMayBeToldAndYieldsToANewerPairing) {
  const struct {
    const char* name;
    std::string peer;
    bool busy;
    bool superseded;
    bool removed;
    bool told;
  } cases[] = {
      {"plain peer", kPairStateEnginePeer, false, false, true, true},
      {"transfer running", kPairStateEnginePeer, true, false, true, false},
      {"same account", kSibling, false, false, true, false},
      {"superseded", kPairStateEnginePeer, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairStateEngineRig t;
    if (c.busy) t.ctx->busy.insert(c.peer);
    t.ctx->superseded = c.superseded;
    t.ctx->lan = std::make_shared<Wire>();
    // The device at the peer's address proves the key, and answers the
    // sealed notice under it.
    t.ctx->lan->replies.push_back(ControlMessage(control::SealSaltAdv{std::string(32, '3'), std::string(64, '4'), 1}));
    t.ctx->sealed = std::make_shared<Wire>();
    t.ctx->sealed->replies.push_back(sealed_arrival(ControlMessage(control::UnknownPeer{""})));
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.engine->unpair_device(c.peer), c.removed);
    EXPECT_EQ(t.ctx->removed_at_epoch, std::vector<std::uint64_t>{7});
    EXPECT_EQ(t.ctx->reported.size(), c.removed ? 1u : 0u);
    EXPECT_EQ(t.ctx->forgotten.size(), c.superseded ? 0u : 1u);
    EXPECT_EQ(t.engine->tables().depth(), c.told ? 1u : 0u);
    EXPECT_EQ(t.ctx->notice_keys.size(), c.told ? 1u : 0u);
    EXPECT_EQ(t.ctx->spawned.size(), c.told ? 1u : 0u);

    // The notice goes sealed, after the proof, and leaves the outbox on the
    // peer's sealed answer.
    t.run_spawned();
    (void)testing::internal::GetCapturedStderr();
    ASSERT_EQ(t.ctx->sealed->sent.size(), c.told ? 1u : 0u);
    if (c.told) {
      ASSERT_EQ(t.ctx->lan->sent.size(), 1u);
      EXPECT_TRUE(t.ctx->lan->sent[0].get_if<control::SealSaltAdv>());
      const auto notice = decoded(t.ctx->sealed->sent[0]);
      EXPECT_EQ(notice.kind, Kind::Unpair);
      EXPECT_TRUE(verify_pair_state_proof(t.key, Kind::Unpair, kOwn, notice.nonce, notice.proof));
    }
    EXPECT_EQ(t.engine->tables().depth(), 0u);
    EXPECT_TRUE(t.ctx->notice_keys.empty());
    EXPECT_EQ(t.ctx->dialled, c.told ? std::vector<asio::ip::tcp::endpoint>{kPeerControl}
                                     : std::vector<asio::ip::tcp::endpoint>{});
    EXPECT_EQ(t.ctx->lan->closed, c.told);
  }
}

// Where the device at the address proves nothing, or its answer does not
// come sealed, only the seal-salt advert went there and the notice stays.
TEST(PairStateEngineAlone, AnUnpairNoticeGoesOnlyWhereThePeerProvesTheKeyAndAnswers) {
  const struct {
    const char* name;
    bool proves;
    std::size_t adverts;
  } cases[] = {
      // Passed over for a minute once it proved nothing (the rounds begin
      // 0, 10, 30 and 70 s in); a proof without the sealed answer is tried
      // again each round.
      {"no proof", false, 2},
      {"plain answer", true, static_cast<std::size_t>(kNoticeRounds)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairStateEngineRig t;
    t.ctx->lan = std::make_shared<Wire>();
    if (c.proves)
      for (int round = 0; round < kNoticeRounds; ++round)
        t.ctx->lan->replies.push_back(ControlMessage(control::SealSaltAdv{std::string(32, '3'), std::string(64, '4'), 1}));
    t.ctx->sealed = std::make_shared<Wire>();
    t.ctx->sealed->replies.push_back(ControlMessage(control::UnknownPeer{""}));
    EXPECT_TRUE(t.engine->unpair_device(kPairStateEnginePeer));
    t.run_spawned();
    // Only an advert each time it was tried.
    ASSERT_EQ(t.ctx->lan->sent.size(), c.adverts);
    for (const auto& m : t.ctx->lan->sent) EXPECT_TRUE(m.get_if<control::SealSaltAdv>());
    EXPECT_EQ(t.ctx->sealed->sent.size(), c.proves ? c.adverts : 0u);
    EXPECT_EQ(t.engine->tables().depth(), 1u);
    EXPECT_EQ(t.ctx->notice_keys.size(), 1u);
  }
}

// A forger announcing the peer's id from many addresses, each of which takes
// the connection and never proves the key: every address of a round is
// tried at once, one that proved nothing is passed over (its sightings no
// longer count), and the peer heard back at an address of its own takes the
// notice within seconds, not after the forger's addresses one by one.
TEST(PairStateEngineAlone, AForgersSightingsNeverKeepThePeersOwnAddressFromItsTurn) {
  PairStateEngineRig t;
  t.ctx->peers->pairing_control_addrs.erase(kPairStateEnginePeer);  // it left the address it paired at
  std::vector<asio::ip::tcp::endpoint> forger;
  for (int i = 0; i < 8; ++i) {
    forger.emplace_back(asio::ip::make_address(fmt::format("10.9.9.{}", 10 + i)), 53318);
    t.ctx->at[forger.back()] = std::make_shared<Wire>();
    t.ctx->at[forger.back()]->silent = true;
  }
  const asio::ip::tcp::endpoint own(asio::ip::make_address("192.168.79.12"), 53318);
  t.ctx->at[own] = std::make_shared<Wire>();
  t.ctx->at[own]->replies.push_back(ControlMessage(control::SealSaltAdv{std::string(32, '3'), std::string(64, '4'), 1}));
  t.ctx->sealed = std::make_shared<Wire>();
  t.ctx->sealed->replies.push_back(sealed_arrival(ControlMessage(control::UnknownPeer{""})));
  EXPECT_TRUE(t.engine->unpair_device(kPairStateEnginePeer));
  EXPECT_EQ(t.engine->tables().depth(), 1u);
  const auto heard = [&](const asio::ip::tcp::endpoint& a) { t.engine->deliver_notices(kPairStateEnginePeer, a); };
  for (const auto& f : forger) heard(f);
  // The first round: the forger's host counts for two of the heard
  // addresses, the two heard last, dialled at once, both silent past the
  // proof limit.
  for (int i = 0; i * 500 <= kNoticeProofLimitMs; ++i) ASSERT_TRUE(t.step());
  EXPECT_EQ(std::set<asio::ip::tcp::endpoint>(t.ctx->dialled.begin(), t.ctx->dialled.end()),
            (std::set<asio::ip::tcp::endpoint>{forger[6], forger[7]}));
  // The peer is heard at its own address, and the forger goes on from all of
  // its addresses: those not tried yet take its host's two places, the
  // peer's stays.
  const std::int64_t back = t.clock->monotonic_ms();
  heard(own);
  for (const auto& f : forger) heard(f);
  t.run_spawned();
  EXPECT_EQ(t.engine->tables().depth(), 0u);
  EXPECT_EQ(t.ctx->sealed->sent.size(), 1u);
  EXPECT_LT(t.clock->monotonic_ms() - back, 10'000);
  // No address was dialled twice; nothing but the advert went to any forger.
  EXPECT_EQ(std::set<asio::ip::tcp::endpoint>(t.ctx->dialled.begin(), t.ctx->dialled.end()).size(),
            t.ctx->dialled.size());
  for (const auto& f : forger)
    for (const auto& m : t.ctx->at[f]->sent) EXPECT_TRUE(m.get_if<control::SealSaltAdv>());
}

TEST(PairStateEngineAlone, NoBackgroundSendOutlivesTheEngineOrStartsAfterTheStop) {
  {
    // A refused dial keeps the notice.
    PairStateEngineRig t;
    EXPECT_TRUE(t.engine->unpair_device(kPairStateEnginePeer));
    ASSERT_EQ(t.ctx->spawned.size(), 1u);
    t.run_spawned();
    EXPECT_GE(t.ctx->dialled.size(), 1u);
    EXPECT_EQ(t.engine->tables().depth(), 1u);
  }
  {
    // The sends start after their spawn returns: an engine gone by then is not touched.
    PairStateEngineRig t;
    t.ctx->ble = std::make_shared<Wire>();
    t.ctx->peers->ble_handles[kPairStateEnginePeer] = "ble-1";
    t.ctx->lan = std::make_shared<Wire>();
    EXPECT_TRUE(t.engine->unpair_device(kPairStateEnginePeer));
    ASSERT_EQ(t.ctx->spawned.size(), 2u);
    std::weak_ptr<PairStateEngine> weak = t.engine;
    t.engine.reset();
    ASSERT_TRUE(weak.expired());
    t.run_spawned();
    EXPECT_TRUE(t.ctx->dialled.empty());
    EXPECT_TRUE(t.ctx->ble->sent.empty());
  }
  {
    // After the stop the notice waits in the outbox for the next run.
    PairStateEngineRig t;
    t.ctx->ble = std::make_shared<Wire>();
    t.ctx->peers->ble_handles[kPairStateEnginePeer] = "ble-1";
    t.engine->async_stop();
    EXPECT_TRUE(t.engine->unpair_device(kPairStateEnginePeer));
    EXPECT_TRUE(t.ctx->spawned.empty());
    EXPECT_EQ(t.engine->tables().depth(), 1u);
  }
}

TEST(PairStateEngineAlone, UnknownPeerNacksDowngradeOnlyWhenProvenOrStruckThrice) {
  {
    PairStateEngineRig t;
    t.ctx->proven_conns.insert("ble-1");
    t.ctx->peers->ble_conns["ble-1"] = kPairStateEnginePeer;
    auto r = t.engine->receive_unknown_peer_nack(kPairStateEnginePeer, std::string("ble-1"), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PnError::protocol("pairing with this device is no longer valid — pair again"));
    EXPECT_FALSE(t.ctx->peers->pairings.contains(kPairStateEnginePeer));
    EXPECT_EQ(t.ctx->reported, (std::vector<std::pair<std::string, PairingState>>{{kPairStateEnginePeer, PairingState::Unpaired}}));
  }
  {
    // Proven on a connection that belongs to another peer: only a strike.
    PairStateEngineRig t;
    auto fired = obs::metrics::counter(metric::kPairStateStrikesFired);
    const auto before = fired->value();
    t.ctx->proven_conns.insert("ble-2");
    t.ctx->peers->ble_conns["ble-2"] = kSibling;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(t.engine->receive_unknown_peer_nack(kPairStateEnginePeer, std::nullopt, false));
    for (const char* conn : {"ble-2", "c1", "c1"}) EXPECT_TRUE(t.engine->receive_unknown_peer_nack(kPairStateEnginePeer, conn, false));
    EXPECT_TRUE(t.ctx->peers->pairings.contains(kPairStateEnginePeer));
    EXPECT_TRUE(t.engine->receive_unknown_peer_nack(kPairStateEnginePeer, std::string("c2"), false));
    (void)testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.ctx->peers->pairings.contains(kPairStateEnginePeer));
    EXPECT_EQ(t.ctx->reported, (std::vector<std::pair<std::string, PairingState>>{{kPairStateEnginePeer, PairingState::PairLost}}));
    EXPECT_EQ(fired->value(), before + 1);
    EXPECT_TRUE(t.engine->tables().strikes().empty());
  }
  {
    // A peer mid-transfer or of this account keeps its pairing and is told why.
    PairStateEngineRig t;
    t.ctx->busy.insert(kPairStateEnginePeer);
    auto busy = t.engine->on_unknown_peer_nack(kPairStateEnginePeer, false);
    ASSERT_FALSE(busy);
    EXPECT_NE(busy.error().message().find("while a transfer with it is running"), std::string::npos);
    auto sibling = t.engine->on_unknown_peer_nack(kSibling, false);
    ASSERT_FALSE(sibling);
    EXPECT_NE(sibling.error().message().find("it is a same-account device"), std::string::npos);
    EXPECT_TRUE(t.ctx->peers->pairings.contains(kPairStateEnginePeer));
    EXPECT_TRUE(t.ctx->peers->pairings.contains(kSibling));
    EXPECT_TRUE(t.ctx->removed_at_epoch.empty());
  }
}

}  // namespace
}  // namespace pn::pair_state
