// A send riding a kept BLE link: the lease that takes the conn's lines from
// its listener and gives them back, the deferral while an inbound session
// holds the conn, and the demotion of a link whose exchange went silent.
#include "wires/ble/wire_lease.hpp"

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

// Polls f up to 400 times with a real 5 ms sleep between tries, so a state reached on another
// thread gets about two seconds to appear. The last call after the loop decides the answer. The
// fixture's ManualClock plays no part in this wait.
template <class F>
bool soon(F f) {
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Member order matters: the initialisers of rt and ble read clock, host and rt, so those must be
// declared first. Destruction runs the other way, which lets ble go before the runtime it was
// built on.
struct WireLease : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build(RuntimeOptions{.clock = clock});
  std::shared_ptr<test::FakeBleHost> host = std::make_shared<test::FakeBleHost>();
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  std::shared_ptr<BleControlService> ble = test::make_ble(host, rt, clock);
  const std::string peer = std::string(64, 'f');
  test::LogCapture logs;
  std::uint16_t next_id = 1;

  // The host must know which peer stands behind AA before the link event arrives, so both lookup
  // tables are filled first. Clearing the radio at the end leaves only calls made by the test
  // body, which is why tests can check calls()[0].
  void SetUp() override {
    ble->set_radio(radio);
    ASSERT_TRUE(ble->start_plane("everyone"));
    host->conn_peers["AA"] = peer;
    host->handles[peer] = "AA";
    // The peer dialled: its listener reads the conn from the start.
    ble->handle_link_event("AA", "AA", false, 185);
    ASSERT_TRUE(soon([&] { return ble->listener_armed("AA"); }));
    radio->clear();
  }
  void TearDown() override { ble->async_stop(); }

  // Each line gets a fresh id from next_id, so frames of separate lines don't mix. A failed ASSERT
  // here leaves only feed, and the calling test runs on.
  void feed(const std::string& line) {
    for (const auto& f : build_frames(next_id++, line, 182)) ASSERT_TRUE(ble->on_frame("AA", f));
  }
  bool said(std::string_view message) { return !logs.with_message(message).empty(); }
};

constexpr std::string_view kStaleLine = "skipping a stale post-session control line on a reused conn";

TEST_F(WireLease, TwoSendsShareTheLinesAndTheListenerReadsThemAgainAfterBoth) {
  auto first = ble->open_transfer_wire(peer);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(soon([&] { return said("post-pairing listener yielding the conn to the send path"); }));
  EXPECT_FALSE(ble->listener_armed("AA"));
  auto second = ble->open_transfer_wire(peer);
  ASSERT_TRUE(second) << second.error().display();

  // The send reads the conn's lines now, not the listener.
  feed(R"({"type":"resume","sessionId":"one"})");
  // The line was fed before this receive began, so the wire has to hold it until someone asks.
  auto got = rt->block_on((*first)->recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind(), ControlKind::Resume);
  EXPECT_TRUE(logs.with_message(kStaleLine).empty());

  // The second wire still holds the conn, so dropping the first must not bring the listener back;
  // only the last release does.
  first->reset();
  EXPECT_FALSE(ble->listener_armed("AA"));
  second->reset();
  EXPECT_TRUE(soon([&] { return ble->listener_armed("AA"); }));
  EXPECT_TRUE(said("send released the reused BLE wire \u2014 re-arming its post-pairing reader"));
  // The same kind of line that the send received above now reaches the listener, which logs it as
  // stale. That proves the listener is reading again, not just marked as armed.
  feed(R"({"type":"resume","sessionId":"two"})");
  EXPECT_TRUE(soon([&] { return said(kStaleLine); }));
}

TEST_F(WireLease, AnInboundSessionOnTheLinkDefersTheSendAndKeepsRunning) {
  host->candidates_gate = std::make_shared<async_runtime::Notify>();
  host->gate_ticket = host->candidates_gate->arm();
  feed(R"({"type":"candidates","sessionId":"inbound","candidates":[]})");
  // Waiting until the host has seen the call makes sure the inbound session is under way;
  // otherwise the send below could get in first and succeed.
  ASSERT_TRUE(soon([&] { return host->saw("candidates AA " + peer); }));

  auto refused = ble->open_transfer_wire(peer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "ble reused wire AA: post-pairing listener still active (an inbound transfer is in progress) \u2014 send "
            "deferred");
  EXPECT_TRUE(ble->listener_armed("AA"));

  // The session ends: the next send takes the conn.
  host->candidates_gate->notify_all();
  // The session winds down on its own time, so the open is retried. A successful result is a
  // temporary, so its lease ends within the same expression.
  EXPECT_TRUE(soon([&] { return static_cast<bool>(ble->open_transfer_wire(peer)); }));
}

TEST_F(WireLease, AStrandedExchangeDemotesTheProvenLinkAndTheNextSendDialsAfresh) {
  ble->mark_authenticated("AA", std::nullopt, true);
  ASSERT_EQ(ble->link_rows().at(peer).state, BleLinkState::UpAuth);
  // A link in any other state, or none, stays as it is.
  ble->mark_exchange_stranded(std::string(64, 'e'));
  // The link is still UpAuth here, so a drop without an earlier stranded mark must send nothing to
  // the radio.
  ble->drop_stranded_wire(peer);
  EXPECT_TRUE(radio->calls().empty());

  ble->mark_exchange_stranded(peer);
  EXPECT_EQ(ble->link_rows().at(peer).state, BleLinkState::Unproven);
  EXPECT_TRUE(said("this BLE link went silent under an exchange \u2014 the next send re-dials it"));
  // Marking an already demoted link again changes nothing and logs nothing, hence the count of
  // one.
  ble->mark_exchange_stranded(peer);
  EXPECT_EQ(logs.with_message("this BLE link went silent under an exchange \u2014 the next send re-dials it").size(), 1u);

  // Marking only changes the state. This second step disconnects and removes both the conn and its
  // link row, so the next send finds nothing to reuse.
  ble->drop_stranded_wire(peer);
  ASSERT_FALSE(radio->calls().empty());
  EXPECT_EQ(radio->calls()[0], "disconnect AA");
  EXPECT_EQ(ble->raw_conn("AA"), nullptr);
  EXPECT_FALSE(ble->link_rows().contains(peer));
}

TEST_F(WireLease, ARevokedDeviceIsForgottenAndItsLinkClosedOnceNoTransferRunsOnIt) {
  ble->remember_peer(peer, "AA");
  ASSERT_TRUE(ble->reconnect_row(peer));
  {
    // The host's mutex guards busy_peers because the service may read it from another thread.
    std::lock_guard l(host->m);
    host->busy_peers.insert(peer);
  }
  // With a transfer running, the teardown still forgets the reconnect row and stops the listener
  // at once; only the conn itself is spared.
  ble->tear_down_revoked_peer(peer);
  EXPECT_FALSE(ble->reconnect_row(peer));
  EXPECT_FALSE(ble->listener_armed("AA"));
  EXPECT_TRUE(said("BLE control wire teardown SPARED: an accepted transfer is running on it (d-0c9olg)"));
  EXPECT_NE(ble->raw_conn("AA"), nullptr);

  {
    std::lock_guard l(host->m);
    host->busy_peers.clear();
  }
  // The reconnect row is already gone by now, yet the repeated call must still find the link and
  // close it.
  ble->tear_down_revoked_peer(peer);
  ASSERT_FALSE(radio->calls().empty());
  EXPECT_EQ(radio->calls()[0], "disconnect AA");
  EXPECT_EQ(ble->raw_conn("AA"), nullptr);
  EXPECT_FALSE(ble->link_rows().contains(peer));
}

}  // namespace
}  // namespace pn::wires::ble
