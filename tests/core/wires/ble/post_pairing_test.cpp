// The line dispatcher of a kept BLE link: each line's route by its family,
// its kind, the conn's authentication and the peer's relation, driven by
// frames on a recording radio and read back from the host and the radio.
#include "wires/ble/post_pairing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/ble_fakes.hpp"
#include "support/log_capture.hpp"
#include "wires/ble/frame.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {
namespace {

using namespace std::chrono_literals;

TEST(LineFamilies, AreReadFromTheTypeAlone) {
  const std::vector<std::pair<std::string, LineFamily>> cases = {
      {R"({"type":"nearby-pair-hello","x":1})", LineFamily::Pairing},
      {R"({"type":"quick-code-ask"})", LineFamily::QuickCode},
      {R"({"type":"enroll-hello"})", LineFamily::Enrollment},
      {R"({"type":"enroll"})", LineFamily::Other},
      {R"({"type":"session-hello"})", LineFamily::Other},
      {R"(["type","nearby-pair-hello"])", LineFamily::Other},
      {"not json", LineFamily::Other},
      {R"({"type":7})", LineFamily::Other},
  };
  for (const auto& [line, family] : cases) EXPECT_EQ(classify_reused_line(line), family) << line;
}

struct Dispatch : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build(RuntimeOptions{.clock = clock});
  std::shared_ptr<test::FakeBleHost> host = std::make_shared<test::FakeBleHost>();
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  std::shared_ptr<BleControlService> ble = test::make_ble(host, rt, clock);
  const std::string peer = std::string(64, 'f');
  test::LogCapture logs;
  std::uint16_t next_id = 1;

  void SetUp() override {
    ble->set_radio(radio);
    ASSERT_TRUE(ble->start_plane("everyone"));
    host->conn_peers["AA"] = peer;
    ble->handle_link_event("AA", "AA", false, 185);
    radio->clear();
  }
  void TearDown() override { ble->async_stop(); }

  // The line, then a marker whose log line says the one before was handled.
  void feed(const std::string& line) {
    logs.clear();
    for (const auto& f : build_frames(next_id++, line, 182)) ASSERT_TRUE(ble->on_frame("AA", f));
    for (const auto& f : build_frames(next_id++, R"({"type":"resume","sessionId":"marker"})", 182))
      ASSERT_TRUE(ble->on_frame("AA", f));
    ASSERT_TRUE(eventually_logged("skipping a stale post-session control line on a reused conn", "resume"));
  }
  void feed_only(const std::string& line) {
    for (const auto& f : build_frames(next_id++, line, 182)) (void)ble->on_frame("AA", f);
  }
  template <class F>
  bool eventually(F f) {
    for (int i = 0; i < 400; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }
  bool eventually_logged(std::string_view message, std::string_view kind) {
    for (int i = 0; i < 400; ++i) {
      for (const auto& e : logs.with_message(message))
        if (e.field("kind") == std::string(kind)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool said(std::string_view message) { return !logs.with_message(message).empty(); }
  std::vector<std::string> sent() {
    Reassembly r;
    std::vector<std::string> out;
    for (const auto& f : radio->frames())
      if (auto l = r.feed(f); l && *l) out.push_back(**l);
    return out;
  }
};

TEST_F(Dispatch, EachLineGoesWhereItsKindAndTheConnsProofAllow) {
  const std::string nack = R"({"type":"unknown-peer","sessionId":""})";
  // Not authenticated: a plaintext hello and candidates go up, a friend's
  // reconnect-hello is refused with the NACK, a plaintext quick-share-end dropped.
  host->relations[peer] = PeerRelation::Friend;
  feed(R"({"type":"reconnect-hello"})");
  const auto dropped = logs.with_message("incoming BLE control line dropped \u2014 no transfer was served");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::Warn);
  EXPECT_EQ(dropped[0].target, "pn::wire::ble");
  EXPECT_EQ(dropped[0].field("conn"), "AA");
  EXPECT_EQ(dropped[0].field("error"),
            "protocol error: reconnect-hello from a peer with no pairing record \u2014 sent unknown-peer NACK");
  EXPECT_EQ(sent(), std::vector<std::string>{nack});
  radio->clear();
  feed(R"({"type":"quick-share-end","sessionId":"s"})");
  EXPECT_TRUE(said("DROPPING a plaintext quick-share-end: this line ends a session AND drops a radio link, so it is "
                   "accepted only as a sealed carrier (QSE-1)"));
  feed(R"({"type":"unknown-peer","sessionId":""})");
  EXPECT_FALSE(host->saw("nack " + peer + " AA"));
  feed(R"({"type":"candidates","sessionId":"own","candidates":[]})");
  host->own_sends.insert("own");
  feed(R"({"type":"candidates","sessionId":"own","candidates":[]})");
  EXPECT_TRUE(said("candidates for our OWN active outbound send arrived on the post-pairing listener \u2014 dropping "
                   "(it is the peer's reply, not a new inbound)"));
  feed("not json at all");
  EXPECT_TRUE(said("skipping an undecodable line on a reused conn"));
  // Enrollment lines go up whole, whatever else they hold.
  feed(R"({"type":"enroll-hello"})");
  EXPECT_TRUE(eventually([&] { return host->saw(R"(enrollment line AA {"type":"enroll-hello"})"); }));
  EXPECT_TRUE(sent().empty());

  // A friend's certificate authenticated the conn: same-account verbs are
  // refused, a plaintext hello and a friend dial are dropped.
  ble->mark_authenticated("AA", "friend-account", false);
  feed(*ControlMessage(control::RosterSync{}).to_json());
  EXPECT_TRUE(said("refusing a same-account control verb on a FRIEND-authenticated BLE wire"));
  feed(R"({"type":"friend-dial","sessionId":"00112233445566778899aabbccddeeff","tag":"0011223344556677"})");
  EXPECT_TRUE(said("DROPPING friend-dial pre-hello on an AUTHENTICATED conn (the peer on this conn is already "
                   "established)"));
  // Proven by the pairing key as well: an unknown-peer is honoured.
  ble->mark_authenticated("AA", std::nullopt, true);
  feed(R"({"type":"unknown-peer","sessionId":""})");
  EXPECT_TRUE(host->saw("nack " + peer + " AA"));
  EXPECT_EQ(std::count(host->events.begin(), host->events.end(), "candidates AA " + peer), 1);
}

TEST_F(Dispatch, TheLineAfterAnAnsweredCodeGoesToThePairingPump) {
  const std::string req = R"({"type":"quick-code-req","code":"123456"})";
  const std::string hello = R"({"type":"nearby-pair-hello","mode":"quick-send"})";
  // No next line within the answer's limit: nothing is pumped, the conn is read on.
  feed(req);
  EXPECT_TRUE(host->saw("quick code AA " + req));
  EXPECT_FALSE(said("a pairing-family line arrived on a reused conn \u2014 handing it to the pairing pump"));
  {
    std::lock_guard l(host->m);
    host->quick_code_next = hello;
  }
  feed(req);
  EXPECT_TRUE(eventually([&] { return host->saw("pairing line AA " + hello); }));
  EXPECT_TRUE(ble->listener_armed("AA"));
}

// Lets every friend dial through, for the wiring of the checks into the dispatcher.
struct OpenGate : FriendDialGate {
  bool remember_session(const std::array<std::uint8_t, 16>&) override { return true; }
  std::optional<FriendDialMatch> match_tag(const std::string&) override {
    return FriendDialMatch{std::string(64, 'c'), std::string(64, 'd')};
  }
  bool lets_this_device_in(const std::string&) override { return true; }
  bool is_contact(const std::string&) override { return true; }
};

TEST_F(Dispatch, AFriendDialOnAnUnprovenConnIsAnsweredOnceWhileTheConnLives) {
  const std::string dial = R"({"type":"friend-dial","sessionId":"00112233445566778899aabbccddeeff","tag":"0011223344556677"})";
  const std::string answered = "friend-dial AA " + std::string(64, 'd');
  feed(dial);
  EXPECT_FALSE(host->saw(answered)) << "a host with no gate answers nothing";
  host->dial_gate = std::make_shared<OpenGate>();
  feed(dial);
  EXPECT_TRUE(host->saw(answered));
  {
    std::lock_guard l(host->m);
    host->events.clear();
  }
  feed(dial);
  EXPECT_FALSE(host->saw(answered));
  EXPECT_TRUE(said("ignoring a second friend-dial on conn AA (one per connection)"));
  // A conn forgotten takes a new dial again.
  ble->forget_conn("AA");
  feed(dial);
  EXPECT_TRUE(host->saw(answered));
  EXPECT_TRUE(sent().empty()) << "the dialer is never answered by the checks themselves";
}

TEST_F(Dispatch, TheListenerOutlastsGarbageAndOversizeLinesAndAFloodCostsOnlyItsConn) {
  // Frames that are no frames, a line past the message cap, and lines that
  // are no control lines: each refused or skipped, and the next line still read.
  const std::vector<std::vector<std::uint8_t>> junk = {
      {}, {0x01}, {0xff, 0xff, 0xff, 0xff, 0xff}, std::vector<std::uint8_t>(182, 0xa5)};
  for (const auto& f : junk) (void)ble->on_frame("AA", f);
  const std::string huge = R"({"type":"pause","sessionId":")" + std::string(kMaxMessageBytes, 'x') + R"("})";
  for (const auto& f : build_frames(next_id++, huge, 182)) (void)ble->on_frame("AA", f);
  for (const std::string line : {"\x01\x02 binary", R"({"type":42})", R"({"type":"no-such-kind"})", "[]"}) feed(line);
  EXPECT_TRUE(ble->listener_armed("AA"));
  EXPECT_TRUE(sent().empty());

  // While an inbound session holds the listener, a flood fills the conn's
  // queue: the conn goes, the listener with it, and nothing else.
  host->candidates_gate = std::make_shared<async_runtime::Notify>();
  host->gate_ticket = host->candidates_gate->arm();
  feed_only(R"({"type":"candidates","sessionId":"held","candidates":[]})");
  ASSERT_TRUE(eventually([&] { return host->saw("candidates AA " + peer); }));
  std::size_t sent_lines = 0;
  for (; sent_lines <= kInboundLineCap + 1 && ble->has_conn("AA"); ++sent_lines) feed_only(R"({"type":"resume"})");
  EXPECT_FALSE(ble->has_conn("AA"));
  EXPECT_LE(sent_lines, kInboundLineCap + 1);
  host->candidates_gate->notify_all();
  EXPECT_TRUE(eventually([&] { return !ble->listener_armed("AA"); }));
}

}  // namespace
}  // namespace pn::wires::ble
