// The replay window belongs to the frame key, not to one seal state; the send
// counter never drops below a value already sealed, whatever the clock says;
// the guard against unauthenticated salt changes sees every armed connection.
#include "services/control/seal_floors.hpp"

#include <gtest/gtest.h>

#include "control_seal/transport.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/wire/key.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/control/service.hpp"
#include "support/control_pipe.hpp"
#include "support/fill_keys.hpp"
#include "support/log_capture.hpp"

namespace pn::control {
namespace {

using Validity = SealLaneSource::Validity;

constexpr std::string_view kSealFloorsPeer = "peer-device";
constexpr const char* kSealFloorsSid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

using test::key_of;
using test::pub_of;
using test::salt_of;

struct FakeLanes final : SealLaneSource {
  std::optional<PairingLaneKeys> pairing;
  std::optional<PairingLaneKeys> pairing_record(std::string_view) override { return pairing; }
  std::optional<PairingLaneKeys> quick_share_record(std::string_view, Validity) override { return std::nullopt; }
  std::optional<crypto::PublicKey32> own_ordering_value() override { return pub_of(0x01); }
};

// What a data directory would keep, in memory.
struct MemoryFloors final : SealFloorStore {
  SealFloors kept;
  int saves = 0;
  SealFloors load() override { return kept; }
  Status save(const SealFloors& floors) override {
    kept = floors;
    ++saves;
    return {};
  }
};

const crypto::SecretKey32 kLinkKey = key_of(0xC1);
const crypto::PublicKey32 kPeerPub = pub_of(0xC2);  // greater than ours: we write direction 0

CertLinkKeys link_keys() { return {{"handle", "fp", "acct"}, kLinkKey, kPeerPub}; }

std::string pause_line() { return *ControlMessage(Pause{kSealFloorsSid}).to_json(); }

// One run of the core: a service over the shared store.
struct CoreRun {
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FakeLanes> lanes = std::make_shared<FakeLanes>();
  std::shared_ptr<ControlService> service;
  CoreRun(std::shared_ptr<ManualClock> c, std::shared_ptr<SealFloorStore> store, std::uint8_t boot = 0x10)
      : clock(std::move(c)), service(std::make_shared<ControlService>(clock, salt_of(boot), lanes, std::move(store))) {
    service->cert_link_keys_for(kSealFloorsPeer, link_keys());
  }
  std::shared_ptr<control_seal::SealState> link_state() {
    return service->seal_context(kSealFloorsPeer, kLinkKey, pub_of(0x01), kPeerPub);
  }
};

struct Floors : ::testing::Test {
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MemoryFloors> store = std::make_shared<MemoryFloors>();

  // A frame the peer sealed under the link key (no salt).
  std::string peer_frame(std::uint64_t counter) {
    const auto key = control_seal::derive_key(kLinkKey, {});
    const auto frame = control_seal::seal_frame_with(key, 1, counter, crypto::as_bytes(pause_line()));
    return *ControlMessage(SealedEnvelope{encoding::base64url_encode(frame)}).to_json();
  }
  // Feeds the lines to a sealed transport on the state, then an end marker;
  // the counters of the frames it delivered.
  std::vector<bool> feed(const std::shared_ptr<control_seal::SealState>& state, const std::vector<std::string>& lines) {
    auto [wire, far] = test::make_control_pipe(rt->executor());
    (void)far;
    auto transport = std::make_shared<control_seal::SealedControlTransport>("peer", wire, state);
    std::vector<bool> delivered;
    for (const auto& l : lines) {
      const auto before = obs::metrics::value(metric::kControlSealReplaysRejected);
      wire->inject_line(l);
      wire->inject_line("end of line");
      auto got = rt->block_on(transport->recv());
      delivered.push_back(got.has_value());
      if (got) (void)rt->block_on(transport->recv());  // the marker
      EXPECT_EQ(obs::metrics::value(metric::kControlSealReplaysRejected) - before, got ? 0u : 1u);
    }
    return delivered;
  }
};

TEST_F(Floors, ARebuiltStateRefusesWhatAnEarlierOneAcceptedUnderTheSameKey) {
  struct Case {
    const char* rebuild;
    std::function<std::shared_ptr<control_seal::SealState>(CoreRun&, std::unique_ptr<CoreRun>&)> again;
  };
  const Case cases[] = {
      {"another key took the cache slot",
       [](CoreRun& r, std::unique_ptr<CoreRun>&) {
         r.service->seal_context(kSealFloorsPeer, key_of(0x77), pub_of(0x01), kPeerPub);
         return r.link_state();
       }},
      {"the peer was forgotten",
       [](CoreRun& r, std::unique_ptr<CoreRun>&) {
         r.service->forget_peer(kSealFloorsPeer);
         return r.link_state();
       }},
      {"a restart", [this](CoreRun&, std::unique_ptr<CoreRun>& next) {
         next = std::make_unique<CoreRun>(clock, store, 0x20);
         return next->link_state();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rebuild);
    store = std::make_shared<MemoryFloors>();
    CoreRun run(clock, store);
    auto first = run.link_state();
    EXPECT_EQ(feed(first, {peer_frame(5), peer_frame(9)}), (std::vector<bool>{true, true}));
    std::unique_ptr<CoreRun> next;
    auto rebuilt = c.again(run, next);
    ASSERT_NE(rebuilt, first);
    // The captured frames are refused, counted as replays; the new state is
    // not armed (a plaintext hello still passes) and takes newer frames.
    EXPECT_FALSE(rebuilt->armed());
    EXPECT_EQ(feed(rebuilt, {peer_frame(9), peer_frame(5), peer_frame(10)}), (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(rebuilt->armed());
  }
}

TEST_F(Floors, OnlyKeysTheNextRunDerivesAgainGoToDisk) {
  CoreRun run(clock, store);
  // A pairing key salted with this run's boot salt: its frame key never comes back.
  run.lanes->pairing = PairingLaneKeys{key_of(0xA1), pub_of(0xA2)};
  run.service->accept_salt_advert(kSealFloorsPeer, crypto::Bytes(16, 0x30), std::nullopt, std::nullopt);
  auto salted = run.service->seal_context(kSealFloorsPeer, key_of(0xA1), pub_of(0x01), pub_of(0xA2));
  const int saves_at_start = store->saves;  // the send floor was written for the new counter
  const auto ctx = run.service->session_contexts_snapshot().at(std::string(kSealFloorsPeer));
  ASSERT_EQ(ctx.size(), 32u);
  const auto frame = control_seal::seal_frame_with(salted->key(), 1, 3, crypto::as_bytes(pause_line()));
  EXPECT_EQ(feed(salted, {*ControlMessage(SealedEnvelope{encoding::base64url_encode(frame)}).to_json()}),
            std::vector<bool>{true});
  EXPECT_EQ(store->saves, saves_at_start);
  EXPECT_TRUE(store->kept.recv_floors.empty());
  // The same frame still cannot come back within the run.
  run.service->forget_peer(kSealFloorsPeer);
  run.service->accept_salt_advert(kSealFloorsPeer, crypto::Bytes(16, 0x30), std::nullopt, std::nullopt);
  auto again = run.service->seal_context(kSealFloorsPeer, key_of(0xA1), pub_of(0x01), pub_of(0xA2));
  EXPECT_EQ(feed(again, {*ControlMessage(SealedEnvelope{encoding::base64url_encode(frame)}).to_json()}),
            std::vector<bool>{false});

  // An unsalted lane key: each accepted counter is written before delivery.
  run.lanes->pairing.reset();
  run.service->forget_peer(kSealFloorsPeer);
  auto link = run.link_state();
  EXPECT_EQ(feed(link, {peer_frame(41)}), std::vector<bool>{true});
  ASSERT_EQ(store->kept.recv_floors.size(), 1u);
  EXPECT_EQ(store->kept.recv_floors.begin()->second, 41u);
  const auto mark = recv_mark_id(control_seal::derive_key(kLinkKey, {}), 0);
  EXPECT_EQ(store->kept.recv_floors.begin()->first, encoding::to_hex(mark));
}

TEST_F(Floors, SendCounterStaysAboveTheFloorWhenTheClockStepsBack) {
  clock->set_unix_ms(1'800'000'000'000);
  std::uint64_t last = 0;
  {
    CoreRun run(clock, store);
    auto s = run.link_state();
    EXPECT_EQ(s->send_counter()->load(), std::uint64_t{1'800'000'000'000} << 16);
    for (int i = 0; i < 3; ++i) last = control_seal::header_counter(control_seal::seal_frame(*s, {}));
  }
  EXPECT_GT(store->kept.send_floor, last);
  // The next run's clock was reset an hour back: its counter goes on from the floor.
  const auto floor = store->kept.send_floor;
  clock->set_unix_ms(1'800'000'000'000 - 3'600'000);
  CoreRun again(clock, store);
  auto s = again.link_state();
  const auto first = control_seal::header_counter(control_seal::seal_frame(*s, {}));
  EXPECT_EQ(first, floor);
  EXPECT_EQ(store->kept.send_floor, floor + kSendReserve);
}

TEST(SendCounterCell, AValueAtTheLimitWaitsForTheExtender) {
  control_seal::SendCounterCell cell(10);
  std::vector<std::uint64_t> asked;
  cell.reserve(12, [&](std::uint64_t needed) {
    asked.push_back(needed);
    return needed + 2;
  });
  std::vector<std::uint64_t> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(cell.take());
  EXPECT_EQ(taken, (std::vector<std::uint64_t>{10, 11, 12, 13, 14}));
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{12, 14}));
}

// The guard looks at every connection of the peer, not the cached state.
TEST_F(Floors, UnauthenticatedSaltChangeRefusedWhileAnyArmedConnectionIsInUse) {
  CoreRun run(clock, nullptr);
  ASSERT_TRUE(run.service->accept_salt_advert(kSealFloorsPeer, SealSaltAdv{std::string(32, 'a'), std::nullopt, std::nullopt}));
  const auto salt1 = run.service->salts_snapshot().at(std::string(kSealFloorsPeer));
  auto state = run.link_state();
  auto [wire, far] = test::make_control_pipe(rt->executor());
  (void)far;
  auto transport = std::make_shared<control_seal::SealedControlTransport>("peer", wire, state);
  wire->inject_line(peer_frame(3));
  ASSERT_TRUE(rt->block_on(transport->recv()));
  ASSERT_TRUE(state->armed());
  // Another key now holds the cache slot; the armed link connection is still in use.
  run.service->seal_context(kSealFloorsPeer, key_of(0x77), pub_of(0x01), kPeerPub);

  const auto before = obs::metrics::value(metric::kControlSealUnauthenticatedSaltRefused);
  ASSERT_TRUE(run.service->accept_salt_advert(kSealFloorsPeer, SealSaltAdv{std::string(32, 'b'), std::nullopt, std::nullopt}));
  EXPECT_EQ(run.service->salts_snapshot().at(std::string(kSealFloorsPeer)), salt1);
  EXPECT_EQ(obs::metrics::value(metric::kControlSealUnauthenticatedSaltRefused) - before, 1u);

  // The same advert arriving sealed on the peer's connection is the peer's own.
  ControlMessage sealed(SealSaltAdv{std::string(32, 'b'), std::nullopt, std::nullopt});
  sealed.mark_arrived_sealed();
  ASSERT_TRUE(run.service->accept_salt_advert(kSealFloorsPeer, sealed));
  EXPECT_NE(run.service->salts_snapshot().at(std::string(kSealFloorsPeer)), salt1);
  EXPECT_FALSE(run.service->accept_salt_advert(kSealFloorsPeer, ControlMessage(Pause{kSealFloorsSid})));
}

}  // namespace
}  // namespace pn::control
