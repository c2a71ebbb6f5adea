/*
 * Exercises a registry that files mirror engines under a peer string without owning them. The
 * first two tests build engines over in-memory pipes, register them, then drop or fill them and
 * check which ones the registry still reports or offers a BLE wire to. The last one wraps a
 * registered engine in a sealed transport and reads the line that reaches the pipe. An engine
 * lives only while a test holds it, so the order of the resets decides the results.
 */
#include "services/control/mirror_registry.hpp"

#include <gtest/gtest.h>

#include "control_seal/transport.hpp"
#include "domain/crypto/encoding.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/control/service.hpp"
#include "support/control_pipe.hpp"

namespace pn {
namespace {

using control::MirrorEngine;

// Engines over real wires; the registry only holds them.
struct Engines {
  // Declared first and so destroyed last: the runtime outlives the pipe ends built on its
  // executor.
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Keeps the other end of each pipe alive as long as the rig, so no engine loses its peer during
  // a test.
  std::vector<ControlTransportHandle> far_ends;

  ControlTransportHandle wire() {
    auto [near, far] = test::make_control_pipe(rt->executor(), {.lan = true}, {});
    far_ends.push_back(far);
    return near;
  }
  std::shared_ptr<MirrorEngine> engine() { return MirrorEngine::create(clock, ControlWireKind::Lan, wire()); }
};

TEST(PeerMirrors, RegistrationOrderAndDeadHandles) {
  Engines make;
  PeerMirrorRegistry reg;
  EXPECT_TRUE(reg.live_engines("p").empty());
  auto e1 = make.engine(), e2 = make.engine();
  reg.register_engine("p", e1);
  reg.register_engine("p", e2);
  EXPECT_EQ(reg.live_engines("p"), (std::vector<PeerMirrorRegistry::Engine>{e1, e2}));

  // A dead handle stays until the next registration or read for the peer.
  e1.reset();
  EXPECT_EQ(reg.entries().at("p").size(), 2u);
  auto e3 = make.engine();
  reg.register_engine("p", e3);
  // Still two, not three: registering e3 dropped the dead e1 handle, leaving e2 and e3.
  EXPECT_EQ(reg.entries().at("p").size(), 2u);
  EXPECT_EQ(reg.live_engines("p"), (std::vector<PeerMirrorRegistry::Engine>{e2, e3}));
  EXPECT_EQ(MirrorEngine::live_wire_kinds(reg.entries().at("p")), (std::vector<std::string>{"Lan", "Lan"}));

  // All gone: the read removes the entry.
  std::weak_ptr<MirrorEngine> w2 = e2;
  e2.reset();
  e3.reset();
  EXPECT_TRUE(w2.expired());  // the registry kept nothing alive
  EXPECT_TRUE(reg.live_engines("p").empty());
  EXPECT_FALSE(reg.entries().contains("p"));
}

TEST(PeerMirrors, ReauthenticatedBleWireGoesToTheLastEngineOnly) {
  Engines make;
  PeerMirrorRegistry reg;
  // With no engine registered for the peer, the offer is refused.
  EXPECT_FALSE(reg.offer_ble_wire("p", make.wire()));
  auto older = make.engine(), newer = make.engine();
  reg.register_engine("p", older);
  reg.register_engine("p", newer);
  reg.register_engine("q", make.engine());  // dies at once
  EXPECT_TRUE(reg.offer_ble_wire("p", make.wire()));
  EXPECT_EQ(older->wire_count(), 1u);
  // The engine's own LAN wire plus the offered BLE wire; the older engine stays at one.
  EXPECT_EQ(newer->wire_count(), 2u);
  EXPECT_EQ(MirrorEngine::live_wire_kinds({newer}), (std::vector<std::string>{"Lan", "Ble"}));
  EXPECT_FALSE(reg.offer_ble_wire("q", make.wire()));

  // An engine holding four wires, none of them BLE, takes no more.
  while (newer->wire_count() < control::kMaxMirrorWires) newer->add_wire(make.wire());
  auto full = make.engine();
  // Counts from 1 because engine() already gives it one LAN wire: 1 + 3 = 4.
  for (int i = 1; i < 4; ++i) full->add_wire(make.wire());
  reg.register_engine("p", full);
  // The newer engine still has a BLE entry, yet the offer does not fall back to it when the last
  // engine refuses.
  EXPECT_FALSE(reg.offer_ble_wire("p", make.wire()));
  EXPECT_EQ(newer->wire_count(), 4u);  // only the last engine was asked
}

TEST(PeerMirrors, SealedTransportOverARegisteredEngine) {
  // Answers every lookup with nothing, so the service gets no stored lane keys from it.
  struct NoLanes final : control::SealLaneSource {
    std::optional<control::PairingLaneKeys> pairing_record(std::string_view) override { return std::nullopt; }
    std::optional<control::PairingLaneKeys> quick_share_record(std::string_view, Validity) override { return std::nullopt; }
    std::optional<crypto::PublicKey32> own_ordering_value() override { return std::nullopt; }
  };
  auto rt = *SafeRuntime::build();
  auto clock = std::make_shared<ManualClock>();
  auto [a, b] = test::make_control_pipe(rt->executor(), {.lan = true}, {});
  PeerMirrorRegistry reg;
  ControlService service(clock, control::BootSealSalt{}, std::make_shared<NoLanes>());
  auto engine = MirrorEngine::create(clock, ControlWireKind::Lan, a);
  reg.register_engine("0123456789abcdef", engine);
  crypto::SecretKey32 session_key(crypto::random_array<32>().value());
  crypto::PublicKey32 own{1}, peer{2};
  auto sealed = service.sealed_transport_for_peer("0123456789abcdef", engine, session_key, peer, own);
  EXPECT_TRUE(sealed->is_sealed());
  EXPECT_TRUE(sealed->is_lan());  // forwarded to the engine
  ASSERT_TRUE(rt->block_on(sealed->send(ControlMessage(control::Pause{"0f1e2d3c4b5a69788796a5b4c3d2e1f0"}))));
  const auto lines = a->sent_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The pipe carries the sealed envelope, not the Pause message itself.
  EXPECT_TRUE(lines[0].starts_with(R"({"type":"sealed","frame":")"));
  // The label is the first 8 of the peer id's 16 characters.
  EXPECT_EQ(std::dynamic_pointer_cast<control_seal::SealedControlTransport>(sealed)->label(), "01234567");
  // The two keys are passed in the opposite order to the call above; the equal result shows that
  // their order does not change the seal.
  EXPECT_EQ(service.seal_context_for_peer("0123456789abcdef", session_key, own, peer),
            std::dynamic_pointer_cast<control_seal::SealedControlTransport>(sealed)->seal());
}

}  // namespace
}  // namespace pn
