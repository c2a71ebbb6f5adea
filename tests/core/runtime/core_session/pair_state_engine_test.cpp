#include "session/pair_state/pair_state_engine.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/services/pairing/pairing_fixtures.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/discovery/unified/hub.hpp"
#include "wires/ble/service.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using pair_state::Kind;
using pair_state::PairStateMessage;

// Records what is sent; fails every send from `fail_from` on.
struct SentLines final : ControlTransport {
  std::vector<ControlMessage> sent;
  std::size_t fail_from = SIZE_MAX;
  asio::awaitable<Status> send(const ControlMessage& m) override {
    if (sent.size() >= fail_from) co_return fail(ErrorKind::Transport, "wire down");
    sent.push_back(m);
    co_return Status{};
  }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return fail(ErrorKind::Transport, "none"); }
};

struct Paired {
  test::SessionFixture f;
  std::shared_ptr<CoreSession> s = f.open();
  pairing::LocalIdentity peer_dev = pairing::test::device(5, "peer");
  std::string peer = pairing::device_id_of(peer_dev.device_pub);
  std::array<std::uint8_t, 32> key{};
  std::shared_ptr<pairing::test::RecordingPairingListener> listener =
      std::make_shared<pairing::test::RecordingPairingListener>();

  Paired() {
    key.fill(9);
    PairingRecord r;
    r.peer_name = "peer";
    r.peer_device_pub = peer_dev.device_pub;
    r.pairing_key = key;
    s->pairing->insert_record(peer, r);
    s->pairing->set_listener(listener);
  }
  std::string own() { return pairing::device_id_of(s->keystore().nearby_identity()->device_pub); }
  std::optional<ControlMessage> feed(const PairStateMessage& m) {
    const auto carrier = pair_state::encode_pair_state(m);
    return s->pair_state_engine().handle_carrier("conn-1", peer, carrier.get_if<control::PairStateFrame>()->payload);
  }
  void flush(const std::shared_ptr<SentLines>& wire) { s->runtime().block_on(s->pair_state_service().flush_to(peer, wire)); }
};

PairStateMessage decoded(const ControlMessage& m) {
  auto d = pair_state::decode_pair_state(m.get_if<control::PairStateFrame>()->payload);
  EXPECT_TRUE(d);
  return *d;
}

TEST(PairStateEngine, AnUnpairNoticeWaitsInTheOutboxAcrossARestart) {
  Paired t;
  const std::string own = t.own();
  EXPECT_TRUE(t.s->unpair_device(t.peer));
  EXPECT_FALSE(t.s->pairing->record_for_peer(t.peer));
  EXPECT_TRUE(t.s->pairing->is_unpair_guarded(t.peer));
  EXPECT_TRUE(t.listener->saw("state " + t.peer.substr(0, 4) + " 1"));
  EXPECT_EQ(t.s->pair_state_service().depth(), 1u);
  EXPECT_TRUE(std::filesystem::exists(t.f.data_dir() / pair_state::kOutboxFile));

  t.s.reset();
  t.f.session.reset();
  t.s = t.f.open();
  ASSERT_TRUE(t.s->pair_state_service().has_live(t.peer));
  auto wire = std::make_shared<SentLines>();
  t.flush(wire);
  ASSERT_EQ(wire->sent.size(), 1u);
  const auto notice = decoded(wire->sent[0]);
  EXPECT_EQ(notice.kind, Kind::Unpair);
  EXPECT_TRUE(pair_state::verify_pair_state_proof(t.key, Kind::Unpair, own, notice.nonce, notice.proof));
  EXPECT_FALSE(t.s->pair_state_service().has_live(t.peer));

  // A second unpair notice replaces the first; a day later it is gone unsent.
  t.s->pair_state_service().enqueue(t.peer, notice);
  t.s->pair_state_service().enqueue(t.peer, notice);
  EXPECT_EQ(t.s->pair_state_service().depth(), 1u);
  t.f.advance(std::chrono::hours(24));
  EXPECT_EQ(t.s->pair_state_service().depth(), 0u);
  auto later = std::make_shared<SentLines>();
  t.flush(later);
  EXPECT_TRUE(later->sent.empty());
}

// The unified row after an unpair: a row only the pairing vouched for goes;
// a row still seen on the LAN stays with its pairing cleared and its
// control-wire lane down.
TEST(PairStateEngine, AnUnpairClearsTheRowOrDropsIt) {
  for (const bool on_lan : {false, true}) {
    Paired t;
    t.s->unified_hub->merge_device_rows(t.peer, unified::PairedPeer{"peer", "desktop", t.peer_dev.device_pub}, false);
    if (on_lan) {
      auto g = t.s->unified_hub->registry.lock();
      const std::string key = g->device_aliases.at(t.peer);
      g->set_lane(key, PresenceLane::Lan, true, t.s->clock().monotonic_ms(), "lan advert");
      g->set_lane(key, PresenceLane::Wire, true, t.s->clock().monotonic_ms(), "control wire up");
      g->expect(key).on_lan = true;
    }
    ASSERT_TRUE(t.s->unpair_device(t.peer));
    std::vector<UnifiedDevice> rows;
    for (const auto& r : t.s->list_unified_devices())
      if (r.device_id == t.peer) rows.push_back(r);
    if (!on_lan) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].paired);
    auto g = t.s->unified_hub->registry.lock();
    const auto marks = g->lane_marks(g->device_aliases.at(t.peer));
    EXPECT_FALSE(marks[static_cast<std::size_t>(PresenceLane::Wire)].up);
    EXPECT_TRUE(marks[static_cast<std::size_t>(PresenceLane::Lan)].up);
  }
}

// A notice that opens a LAN connection names its sender only through the
// pairing key its proof was made with.
TEST(PairStateEngine, AnUnpairOnALanConnectionIsAttributedByItsProof) {
  Paired t;
  const std::array<std::uint8_t, 16> nonce{7};
  auto carrier = [&](const std::array<std::uint8_t, 32>& key, Kind kind) {
    const auto proof = pair_state::pair_state_proof(key, Kind::Unpair, t.peer, nonce);
    PairStateMessage m{kind, {proof.begin(), proof.end()}, {nonce.begin(), nonce.end()}};
    return pair_state::encode_pair_state(m).get_if<control::PairStateFrame>()->payload;
  };
  EXPECT_EQ(t.s->pair_state_engine().lan_unpair_sender(carrier(t.key, Kind::Unpair)), t.peer);
  std::array<std::uint8_t, 32> other{};
  other.fill(4);
  EXPECT_FALSE(t.s->pair_state_engine().lan_unpair_sender(carrier(other, Kind::Unpair)));
  EXPECT_FALSE(t.s->pair_state_engine().lan_unpair_sender(carrier(t.key, Kind::PairAck)));
  EXPECT_FALSE(t.s->pair_state_engine().lan_unpair_sender("zz"));
}

TEST(PairStateEngine, AFailedFlushKeepsWhatWasNotSent) {
  Paired t;
  t.s->pair_state_service().enqueue(t.peer, {Kind::PairCheck, {}, {1}});
  t.s->pair_state_service().enqueue(t.peer, {Kind::Unpair, {2}, {3}});
  auto wire = std::make_shared<SentLines>();
  wire->fail_from = 1;
  testing::internal::CaptureStderr();
  t.flush(wire);
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[pellun/pair-state] outbox flush to " + t.peer.substr(0, 16) + " deferred: "), std::string::npos) << err;
  EXPECT_EQ(wire->sent.size(), 1u);
  EXPECT_EQ(t.s->pair_state_service().depth(), 1u);
  auto again = std::make_shared<SentLines>();
  t.flush(again);
  ASSERT_EQ(again->sent.size(), 1u);
  EXPECT_EQ(decoded(again->sent[0]).kind, Kind::Unpair);
}

TEST(PairStateEngine, AnAnswerToAPairCheckCannotBeReplayedAsAnUnpair) {
  Paired t;
  const std::vector<std::uint8_t> nonce(16, 0x42);
  auto answer = t.feed({Kind::PairCheck, {}, nonce});
  ASSERT_TRUE(answer);
  const auto ack = decoded(*answer);
  ASSERT_EQ(ack.kind, Kind::PairAck);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(t.feed({Kind::Unpair, ack.proof, nonce}));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("IGNORING unpair from " + t.peer.substr(0, 16)), std::string::npos) << err;
  EXPECT_TRUE(t.s->pairing->record_for_peer(t.peer));

  // The peer's own unpair, proven with its id, is applied.
  const auto proof = pair_state::pair_state_proof(t.key, Kind::Unpair, t.peer, nonce);
  testing::internal::CaptureStderr();
  t.feed({Kind::Unpair, {proof.begin(), proof.end()}, nonce});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("verified unpair from"), std::string::npos);
  EXPECT_FALSE(t.s->pairing->record_for_peer(t.peer));
  EXPECT_TRUE(t.listener->saw("state " + t.peer.substr(0, 4) + " 1"));
  // Without the record, a pair-check gets the unknown-peer NACK.
  auto nack = t.feed({Kind::PairCheck, {}, nonce});
  ASSERT_TRUE(nack);
  ASSERT_TRUE(nack->get_if<control::UnknownPeer>());
  EXPECT_EQ(nack->get_if<control::UnknownPeer>()->session_id, "");
}

TEST(PairStateEngine, OnlyAnAckProvingTheOutstandingNonceClearsTheCheck) {
  Paired t;
  auto check = t.s->pair_state_engine().heartbeat_check(t.peer);
  ASSERT_TRUE(check);
  const auto nonce = decoded(*check).nonce;
  ASSERT_EQ(nonce.size(), 16u);
  auto outstanding = [&] { return t.s->pair_state_service().awaited_nonce(t.peer).has_value(); };
  EXPECT_TRUE(outstanding());
  const auto wrong = pair_state::pair_state_proof(t.key, Kind::PairAck, t.own(), nonce);  // our own proof reflected
  testing::internal::CaptureStderr();
  t.feed({Kind::PairAck, {wrong.begin(), wrong.end()}, {}});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ignoring pair-ack from"), std::string::npos);
  EXPECT_TRUE(outstanding());
  (void)t.s->pair_state_service().strike(t.peer, "c1");
  const auto right = pair_state::pair_state_proof(t.key, Kind::PairAck, t.peer, nonce);
  t.feed({Kind::PairAck, {right.begin(), right.end()}, {}});
  EXPECT_FALSE(outstanding());
  EXPECT_TRUE(t.s->pair_state_service().strikes().empty());
  EXPECT_FALSE(t.s->pair_state_engine().heartbeat_check(std::string(64, 'e')));  // no record, no check
}

TEST(PairStateEngine, NacksOnThreeUnprovenConnectionsDowngradeThePairing) {
  Paired t;
  auto fired = obs::metrics::counter(metric::kPairStateStrikesFired);
  const auto before = fired->value();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(t.s->pair_state_engine().receive_unknown_peer_nack(t.peer, std::nullopt, true));
  for (const char* conn : {"c1", "c1", "c2"}) EXPECT_TRUE(t.s->pair_state_engine().receive_unknown_peer_nack(t.peer, conn, true));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refusing unknown-peer NACK for " + t.peer.substr(0, 16)), std::string::npos);
  EXPECT_NE(err.find("ignoring unknown-peer NACK on conn c2"), std::string::npos);
  EXPECT_TRUE(t.s->pairing->record_for_peer(t.peer));
  EXPECT_EQ(fired->value(), before);

  EXPECT_TRUE(t.s->pair_state_engine().receive_unknown_peer_nack(t.peer, std::string("c3"), false));
  EXPECT_FALSE(t.s->pairing->record_for_peer(t.peer));
  EXPECT_TRUE(t.listener->saw("state " + t.peer.substr(0, 4) + " 2"));
  EXPECT_EQ(fired->value(), before + 1);
  EXPECT_TRUE(t.s->pair_state_service().strikes().empty());
  // Without a pairing key nothing is counted any more.
  EXPECT_TRUE(t.s->pair_state_engine().receive_unknown_peer_nack(t.peer, std::string("c4"), false));
  EXPECT_TRUE(t.s->pair_state_service().strikes().empty());
}

TEST(PairStateEngine, ANackOnAProvenConnectionIsHonoured) {
  Paired t;
  t.s->ble_control->mark_authenticated("ble-1", std::nullopt, true);
  auto r = t.s->pair_state_engine().receive_unknown_peer_nack(t.peer, std::string("ble-1"), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PnError::protocol("pairing with this device is no longer valid — pair again"));
  EXPECT_FALSE(t.s->pairing->record_for_peer(t.peer));
  EXPECT_TRUE(t.listener->saw("state " + t.peer.substr(0, 4) + " 1"));
}

// An unknown-peer line that came while a flow with the peer ran waits for
// it; once a send's ladder to the peer ends without carrying it, the line
// is honoured and the pairing goes.
TEST(PairStateEngine, ANackDeferredBehindAFlowIsHonouredWhenASendLadderEnds) {
  Paired t;
  {
    auto row = sm::arm(t.s->peer_transfers, t.peer, sm::TransferRole::Sender, std::nullopt,
                       sm::PeerTransferTable::State::Negotiating);
    auto r = t.s->pair_state_engine().on_unknown_peer_nack(t.peer, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("while a transfer with it is running"), std::string::npos) << r.error().message();
  }
  ASSERT_TRUE(t.s->pairing->record_for_peer(t.peer));
  control::NearbyFileDesc file{std::string(32, '1'), "a.txt", 1, std::string(64, '2'), std::string(64, '3'),
                               {std::string(64, '4')}, 4096};
  auto sent = t.s->runtime().block_on(t.s->open_nearby_send_session(t.peer, {file}, nullptr));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::PeerNoApplicableRung) << sent.error().display();
  EXPECT_FALSE(t.s->pairing->record_for_peer(t.peer));
  EXPECT_TRUE(t.listener->saw("state " + t.peer.substr(0, 4) + " 1"));
}

}  // namespace
}  // namespace pn
