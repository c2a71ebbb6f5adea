#include "control_seal/transport.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "support/control_pipe.hpp"
#include "support/log_capture.hpp"

namespace pn::control_seal {
namespace {

using test::ControlPipeEnd;
using test::make_control_pipe;

constexpr const char* kSealedTransportSid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

crypto::SecretKey32 frame_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return crypto::SecretKey32(k);
}

std::string carrier_line(crypto::ByteView frame) {
  return *ControlMessage(control::SealedEnvelope{encoding::base64url_encode(frame)}).to_json();
}

// A line the peer (direction 1) seals with the given counter.
std::string peer_line(std::uint64_t counter, std::string_view text) {
  return carrier_line(seal_frame_with(frame_key(), 1, counter, crypto::as_bytes(text)));
}

std::string pause_text() { return *ControlMessage(control::Pause{kSealedTransportSid}).to_json(); }

struct Fixture : ::testing::Test {
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build();
  std::shared_ptr<ControlPipeEnd> wire_a, wire_b;
  std::shared_ptr<SealedControlTransport> a, b;  // a writes direction 0, b direction 1

  void SetUp() override {
    auto [x, y] = make_control_pipe(rt->executor(), {.lan = true}, {});
    wire_a = x;
    wire_b = y;
    a = std::make_shared<SealedControlTransport>("aaaaaaaa", wire_a,
                                                 std::make_shared<SealState>(frame_key(), 0, new_send_counter()));
    b = std::make_shared<SealedControlTransport>("bbbbbbbb", wire_b,
                                                 std::make_shared<SealState>(frame_key(), 1, new_send_counter()));
  }

  // Receives on `a` until the inner wire fails on an end marker (a line that
  // is not JSON); the messages that came through.
  std::vector<ControlMessage> drain_a(PnError* last = nullptr) {
    wire_a->inject_line("end of test input");
    std::vector<ControlMessage> out;
    for (;;) {
      auto r = rt->block_on(a->recv());
      if (!r) {
        if (last) *last = r.error();
        return out;
      }
      out.push_back(std::move(*r));
    }
  }
};

std::uint64_t counter_value(std::string_view name) { return obs::metrics::value(name); }

TEST_F(Fixture, SealsBothWaysAndLetsTheNineKindsThroughPlain) {
  EXPECT_TRUE(a->is_sealed());
  EXPECT_TRUE(a->is_lan());
  EXPECT_FALSE(a->is_ble());
  EXPECT_FALSE(a->peer_addr());

  const ControlMessage pause(control::Pause{kSealedTransportSid});
  const ControlMessage hello(control::SessionHello{.session_id = kSealedTransportSid});
  const ControlMessage salt(control::SealSaltAdv{"00112233445566778899aabbccddeeff", std::nullopt, std::nullopt});
  const ControlMessage candidates(control::Candidates{kSealedTransportSid, {}});
  for (const auto* m : {&pause, &hello, &salt, &candidates}) ASSERT_TRUE(rt->block_on(a->send(*m)));
  ASSERT_TRUE(rt->block_on(b->send(pause)));

  const auto lines = wire_a->sent_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with(R"({"type":"sealed","frame":")"));
  EXPECT_TRUE(lines[1].starts_with(R"({"type":"sealed","frame":")"));  // a session-hello is sealed too
  EXPECT_EQ(lines[2], *salt.to_json());
  EXPECT_EQ(lines[3], *candidates.to_json());
  for (const auto& l : {lines[0], lines[1]}) EXPECT_EQ(l.find_first_of("=+/"), std::string::npos) << l;

  for (const auto* m : {&pause, &hello, &salt, &candidates}) {
    auto got = rt->block_on(b->recv());
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, *m);
  }
  auto back = rt->block_on(a->recv());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pause);
  // Two frames from one side carry consecutive counters.
  const auto f0 = *encoding::base64url_decode(std::string_view(lines[0]).substr(26, lines[0].size() - 28));
  const auto f1 = *encoding::base64url_decode(std::string_view(lines[1]).substr(26, lines[1].size() - 28));
  EXPECT_EQ(header_counter(f1), header_counter(f0) + 1);
}

TEST_F(Fixture, WindowOverTheWireAndTheReplayCounter) {
  const auto before = counter_value(metric::kControlSealReplaysRejected);
  for (std::uint64_t c : {5, 3, 4, 4, 70, 6}) wire_a->inject_line(peer_line(c, pause_text()));
  PnError last(ErrorKind::Internal);
  EXPECT_EQ(drain_a(&last).size(), 4u);
  // The inner transport's failure comes back unchanged.
  EXPECT_EQ(last.kind(), ErrorKind::Protocol);
  EXPECT_TRUE(last.message().starts_with("control decode: ")) << last.message();
  EXPECT_EQ(counter_value(metric::kControlSealReplaysRejected) - before, 2u);
}

TEST_F(Fixture, DroppedFrameLogLines) {
  test::LogCapture logs;
  wire_a->inject_line(peer_line(9, pause_text()));
  wire_a->inject_line(carrier_line(seal_frame_with(frame_key(), 0, 12, {})));  // our own direction
  wire_a->inject_line(peer_line(9, pause_text()));                           // replay
  EXPECT_EQ(drain_a().size(), 1u);
  const auto dropped = logs.with_message(
      "dropped inbound sealed control frame: verification failed: control-seal frame direction is not the expected "
      "receive stream");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].target, "pn::svc::control_seal");
  EXPECT_EQ(dropped[0].field("peer"), "aaaaaaaa");
  EXPECT_EQ(dropped[0].field("frame_counter"), "12");
  EXPECT_EQ(dropped[0].field("recv_high_water"), "9");
  EXPECT_EQ(dropped[0].field("run"), "1");
  EXPECT_EQ(logs.with_message("dropped inbound sealed control frame: verification failed: control-seal counter "
                              "replay/reuse (already accepted)")[0]
                .field("run"),
            "2");
}

TEST_F(Fixture, FreshContextLogsNoHighWater) {
  test::LogCapture logs;
  wire_a->inject_line(carrier_line(seal_frame_with(frame_key(), 0, 3, {})));
  drain_a();
  const auto events = logs.with_message(
      "dropped inbound sealed control frame: verification failed: control-seal frame direction is not the expected "
      "receive stream");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("recv_high_water"), "none");
}

TEST_F(Fixture, HundredConsecutiveDropsDesynchronise) {
  const std::vector<std::string> garbage{
      R"({"type":"sealed","frame":"not base64!"})",
      R"({"type":"sealed","frame":"UFM"})",  // "PS" but too short
      carrier_line(seal_frame_with(crypto::SecretKey32(), 1, 1, {})),  // another key
      R"({"type":"pause","sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})",
  };
  // 99 drops, one frame that opens, 99 more: nothing gives up.
  for (int i = 0; i < 99; ++i) wire_a->inject_line(garbage[i % garbage.size()]);
  wire_a->inject_line(peer_line(1, pause_text()));
  for (int i = 0; i < 99; ++i) wire_a->inject_line(garbage[i % garbage.size()]);
  wire_a->inject_line(peer_line(2, pause_text()));
  // Then 100 in a row, and one more.
  for (int i = 0; i < 101; ++i) wire_a->inject_line(garbage[(i + 1) % garbage.size()]);
  wire_a->inject_line(peer_line(3, pause_text()));

  EXPECT_EQ(rt->block_on(a->recv())->kind(), ControlKind::Pause);
  EXPECT_EQ(rt->block_on(a->recv())->kind(), ControlKind::Pause);
  auto r = rt->block_on(a->recv());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(r.error().message(), "control-seal conn desynchronised: 100 consecutive inbound frames dropped");
  // Nothing resets after the error: the next drop fails again.
  r = rt->block_on(a->recv());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "control-seal conn desynchronised: 101 consecutive inbound frames dropped");
  EXPECT_EQ(rt->block_on(a->recv())->kind(), ControlKind::Pause);
  EXPECT_EQ(a->dropped_run(), 0u);
}

TEST_F(Fixture, PlaintextHelloOnlyUntilArmed) {
  const auto dropped_before = counter_value(metric::kControlSealDroppedPlaintext);
  const std::string hello = *ControlMessage(control::SessionHello{.session_id = kSealedTransportSid}).to_json();
  const std::string ack = R"({"type":"probe-ack","sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","ok":true})";
  test::LogCapture logs;
  wire_a->inject_line(hello);               // not armed yet: returned
  wire_a->inject_line(peer_line(0, pause_text()));  // arms the context
  wire_a->inject_line(hello);               // dropped now
  wire_a->inject_line(ack);                 // still admitted
  wire_a->inject_line(pause_text());        // never admitted plain
  const auto got = drain_a();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind(), ControlKind::SessionHello);
  EXPECT_EQ(got[1].kind(), ControlKind::Pause);
  EXPECT_EQ(got[2].kind(), ControlKind::ProbeAck);
  EXPECT_EQ(counter_value(metric::kControlSealDroppedPlaintext) - dropped_before, 2u);
  const auto drops = logs.with_message("dropped inbound control line");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].field("reason"), "plaintext 'session-hello' on armed sealed-required conn (post-KEX downgrade)");
  EXPECT_EQ(drops[1].field("reason"), "plaintext 'pause' on sealed-required conn");
  EXPECT_EQ(a->dropped_run(), 2u);
}

// A receiver must be able to tell a plaintext line from one that came
// sealed; an unknown-peer NACK once the connection is armed must be sealed.
TEST_F(Fixture, ArrivalIsMarkedAndAPlaintextNackOnAnArmedConnIsDropped) {
  const std::string nack = *ControlMessage(control::UnknownPeer{kSealedTransportSid}).to_json();
  const std::string candidates = *ControlMessage(control::Candidates{kSealedTransportSid, {}}).to_json();
  const std::string salt = *ControlMessage(control::SealSaltAdv{std::string(32, 'a'), std::nullopt, std::nullopt}).to_json();
  test::LogCapture logs;
  const auto dropped_before = counter_value(metric::kControlSealDroppedPlaintext);
  wire_a->inject_line(nack);                      // not armed: the stale-pair NACK of a peer without our key
  wire_a->inject_line(peer_line(0, pause_text()));  // arms the context
  wire_a->inject_line(nack);                      // an injected NACK: dropped
  wire_a->inject_line(candidates);                // passes, marked plaintext
  wire_a->inject_line(salt);                      // passes, marked plaintext
  wire_a->inject_line(peer_line(1, nack));        // a NACK the peer sealed
  const auto got = drain_a();
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::pair<ControlKind, bool>> expected{{ControlKind::UnknownPeer, false},
                                                           {ControlKind::Pause, true},
                                                           {ControlKind::Candidates, false},
                                                           {ControlKind::SealSalt, false},
                                                           {ControlKind::UnknownPeer, true}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind(), expected[i].first) << i;
    EXPECT_EQ(got[i].arrived_sealed(), expected[i].second) << i;
  }
  EXPECT_EQ(counter_value(metric::kControlSealDroppedPlaintext) - dropped_before, 1u);
  const auto drops = logs.with_message("dropped inbound control line");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].field("reason"), "plaintext 'unknown-peer' on armed sealed-required conn (post-KEX downgrade)");
}

TEST_F(Fixture, UnknownPeerGoesSealedOnceArmed) {
  const ControlMessage nack(control::UnknownPeer{kSealedTransportSid});
  ASSERT_TRUE(rt->block_on(a->send(nack)));
  wire_a->inject_line(peer_line(0, pause_text()));
  ASSERT_TRUE(rt->block_on(a->recv()));
  ASSERT_TRUE(rt->block_on(a->send(nack)));
  const auto lines = wire_a->sent_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], *nack.to_json());
  EXPECT_TRUE(lines[1].starts_with(R"({"type":"sealed","frame":")")) << lines[1];
  // b is not armed, but opens it like any frame.
  (void)rt->block_on(b->recv());
  auto got = rt->block_on(b->recv());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, nack);
  EXPECT_TRUE(got->arrived_sealed());
}

TEST_F(Fixture, UnknownKindInsideAFrameIsSkippedAndResetsTheRun) {
  wire_a->inject_line(pause_text());  // plaintext: one drop
  wire_a->inject_line(peer_line(1, R"({"type":"from-the-future","x":1})"));
  wire_a->inject_line(peer_line(2, pause_text()));
  auto got = rt->block_on(a->recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind(), ControlKind::Pause);
  EXPECT_EQ(a->dropped_run(), 0u);
}

TEST_F(Fixture, OpenedLinesThatAreNotControlLinesEndTheReceive) {
  const std::string bad_utf8("{\"type\":\"pause\",\"sessionId\":\"\xff\"}");
  wire_a->inject_line(peer_line(1, bad_utf8));
  auto r = rt->block_on(a->recv());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  EXPECT_TRUE(r.error().message().starts_with("sealed control line not utf-8: ")) << r.error().message();
  EXPECT_EQ(a->dropped_run(), 0u);

  wire_a->inject_line(peer_line(2, R"({"type":"pause","sessionId":5})"));
  r = rt->block_on(a->recv());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  EXPECT_TRUE(r.error().message().starts_with("control decode: ")) << r.error().message();
}

TEST(HexPrefix, EightCharactersOrUnknown) {
  EXPECT_EQ(hex_prefix_or_unknown(""), "unknown");
  EXPECT_EQ(hex_prefix_or_unknown("abc"), "abc");
  EXPECT_EQ(hex_prefix_or_unknown("0123456789abcdef"), "01234567");
  EXPECT_EQ(hex_prefix_or_unknown("ééééééééé"), "éééééééé");  // characters, not bytes
}

}  // namespace
}  // namespace pn::control_seal
