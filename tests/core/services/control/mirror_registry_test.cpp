#include "services/control/mirror_registry.hpp"

#include <gtest/gtest.h>

#include "control_seal/transport.hpp"
#include "domain/crypto/encoding.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/control/service.hpp"
#include "support/control_pipe.hpp"

namespace pn {
namespace {

// A mirror that records the wires offered to it and sends through one inner wire.
struct FakeMirror final : ControlMirror {
  explicit FakeMirror(ControlTransportHandle w = nullptr) : wire(std::move(w)) {}
  ControlTransportHandle wire;
  std::vector<ControlWireKind> offered;
  bool take = true;
  asio::awaitable<Status> send(const ControlMessage& m) override { co_return co_await wire->send(m); }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return co_await wire->recv(); }
  bool replace_or_add_wire(ControlWireKind kind, ControlTransportHandle) override {
    offered.push_back(kind);
    return take;
  }
};

TEST(PeerMirrors, RegistrationOrderAndDeadHandles) {
  PeerMirrorRegistry reg;
  EXPECT_TRUE(reg.live_engines("p").empty());
  auto e1 = std::make_shared<FakeMirror>(), e2 = std::make_shared<FakeMirror>();
  reg.register_engine("p", e1);
  reg.register_engine("p", e2);
  EXPECT_EQ(reg.live_engines("p"), (std::vector<PeerMirrorRegistry::Engine>{e1, e2}));

  // A dead handle stays until the next registration or read for the peer.
  e1.reset();
  EXPECT_EQ(reg.entries().at("p").size(), 2u);
  auto e3 = std::make_shared<FakeMirror>();
  reg.register_engine("p", e3);
  EXPECT_EQ(reg.entries().at("p").size(), 2u);
  EXPECT_EQ(reg.live_engines("p"), (std::vector<PeerMirrorRegistry::Engine>{e2, e3}));

  // All gone: the read removes the entry.
  std::weak_ptr<FakeMirror> w2 = e2;
  e2.reset();
  e3.reset();
  EXPECT_TRUE(w2.expired());  // the registry kept nothing alive
  EXPECT_TRUE(reg.live_engines("p").empty());
  EXPECT_FALSE(reg.entries().contains("p"));
}

TEST(PeerMirrors, ReauthenticatedBleWireGoesToTheLastEngineOnly) {
  PeerMirrorRegistry reg;
  EXPECT_FALSE(reg.offer_ble_wire("p", nullptr));
  auto older = std::make_shared<FakeMirror>(), newer = std::make_shared<FakeMirror>();
  reg.register_engine("p", older);
  reg.register_engine("p", newer);
  reg.register_engine("q", std::make_shared<FakeMirror>());  // dies at once
  EXPECT_TRUE(reg.offer_ble_wire("p", nullptr));
  EXPECT_TRUE(older->offered.empty());
  EXPECT_EQ(newer->offered, std::vector{ControlWireKind::Ble});
  newer->take = false;
  EXPECT_FALSE(reg.offer_ble_wire("p", nullptr));
  EXPECT_FALSE(reg.offer_ble_wire("q", nullptr));
}

TEST(PeerMirrors, SealedTransportOverARegisteredEngine) {
  struct NoLanes final : control::SealLaneSource {
    std::optional<control::PairingLaneKeys> pairing_record(std::string_view) override { return std::nullopt; }
    std::optional<control::PairingLaneKeys> quick_share_record(std::string_view, Validity) override { return std::nullopt; }
    std::optional<crypto::PublicKey32> own_ordering_value() override { return std::nullopt; }
  };
  auto rt = *SafeRuntime::build();
  auto [a, b] = test::make_control_pipe(rt->executor(), {.lan = true}, {});
  PeerMirrorRegistry reg;
  ControlService service(std::make_shared<ManualClock>(), control::BootSealSalt{}, std::make_shared<NoLanes>());
  auto engine = std::make_shared<FakeMirror>(a);
  reg.register_engine("0123456789abcdef", engine);
  crypto::SecretKey32 session_key(crypto::random_array<32>().value());
  crypto::PublicKey32 own{1}, peer{2};
  auto sealed = service.sealed_transport_for_peer("0123456789abcdef", engine, session_key, peer, own);
  EXPECT_TRUE(sealed->is_sealed());
  EXPECT_FALSE(sealed->is_lan());  // the fake mirror answers no
  ASSERT_TRUE(rt->block_on(sealed->send(ControlMessage(control::Pause{"0f1e2d3c4b5a69788796a5b4c3d2e1f0"}))));
  const auto lines = a->sent_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"type":"sealed","frame":")"));
  EXPECT_EQ(std::dynamic_pointer_cast<control_seal::SealedControlTransport>(sealed)->label(), "01234567");
  EXPECT_EQ(service.seal_context_for_peer("0123456789abcdef", session_key, own, peer),
            std::dynamic_pointer_cast<control_seal::SealedControlTransport>(sealed)->seal());
}

}  // namespace
}  // namespace pn
