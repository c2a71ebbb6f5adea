/*
 * Two simulated Bluetooth stacks are attached to one Medium and driven through advertising,
 * connecting, writing, notifying, power loss and teardown. Time moves on the Medium's own clock,
 * so a request is made first, medium.advance then lets its answer and events arrive, and the
 * checks come last. Answers land in the callback given with the request, while unasked events land
 * in a Recorder. In the usual path one stack creates a server, the other dials it, and traffic
 * then runs over that link under faults set on the Medium.
 */
#include "ble_medium/medium.hpp"

#include <gtest/gtest.h>

#include <random>

#include "ble_medium/local_stack.hpp"

namespace pn::desktop::ble_medium {
namespace {

using ble_radio::BleStack;

// Records every event a stack raises.
struct Recorder final : BleStackEvents {
  std::vector<bool> radio;
  std::vector<std::tuple<std::uint64_t, std::int16_t, std::vector<AdSection>>> adverts;
  std::vector<bool> watcher_stops;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> notes;
  std::vector<std::uint64_t> lost;
  // Each entry is the full list of subscribed sessions after a change, so back() is the present
  // state and an empty list means that no central is subscribed any more.
  std::vector<std::vector<std::string>> subscribers;
  std::vector<std::tuple<std::string, std::uint32_t, std::vector<std::uint8_t>>> writes;
  bool hold = false;  // keep each write's deferral instead of dropping it (which completes it)
  std::vector<ble_radio::WriteDeferral> held;

  void radio_state(bool on) override { radio.push_back(on); }
  void advertisement(std::uint64_t a, std::int16_t r, std::vector<AdSection> s) override {
    adverts.emplace_back(a, r, std::move(s));
  }
  void watcher_stopped(bool e) override { watcher_stops.push_back(e); }
  void advertisement_status(AdvertStatus) override {}
  void notification(std::uint64_t p, std::vector<std::uint8_t> v) override { notes.emplace_back(p, std::move(v)); }
  void connection_lost(std::uint64_t p) override { lost.push_back(p); }
  void subscribers_changed(std::vector<std::string> s) override { subscribers.push_back(std::move(s)); }
  void write_requested(std::string s, std::uint32_t pdu, std::vector<std::uint8_t> v,
                       ble_radio::WriteDeferral done) override {
    writes.emplace_back(std::move(s), pdu, std::move(v));
    // Without hold, done goes out of scope when this call returns, so the write is answered only
    // after it has been recorded above.
    if (hold) held.push_back(std::move(done));
  }
};

// Sixteen filler bytes take the place of the service UUID, and the beacon bytes 1, 2, 3 and so on
// follow, so a shifted or shortened section fails a comparison.
AdSection beacon_section(std::size_t beacon_len) {
  AdSection s{0x21, std::vector<std::uint8_t>(16, 0xAB)};
  for (std::size_t i = 0; i < beacon_len; ++i) s.data.push_back(static_cast<std::uint8_t>(i + 1));
  return s;
}

// Members are destroyed in reverse order, so both stacks go before the recorders they report to
// and before the medium they are attached to. Keep the medium and the recorders declared ahead of
// the stacks.
struct Pair : ::testing::Test {
  Medium medium;
  Recorder ra, rb;
  std::unique_ptr<BleStack> a = make_local_stack(medium, ra);
  std::unique_ptr<BleStack> b = make_local_stack(medium, rb);

  void serve_a() {
    // An empty StackResult means success; a filled one holds the error text.
    a->create_server([](StackResult r) { ASSERT_FALSE(r); });
    medium.advance(0);
  }
  // B dials A and the clock stands still, so this suits only connects that are answered without
  // delay. A held or unanswered connect fails the check below and yields a default ConnectAnswer.
  ConnectAnswer dial_a() {
    std::optional<ConnectAnswer> got;
    b->connect(a->address(), [&](ConnectAnswer c) { got = c; });
    medium.advance(0);
    // ASSERT_TRUE can't be used here, because a fatal check returns without a value and this
    // function has to return one.
    EXPECT_TRUE(got);
    return got.value_or(ConnectAnswer{});
  }
};

TEST_F(Pair, AdvertsFitTheLegacyPduOrGoOutWithoutTheirData) {
  serve_a();
  medium.set_rssi(a->address(), b->address(), -42);
  b->start_watcher([](StackResult r) { ASSERT_FALSE(r); });
  struct Case {
    std::size_t beacon;
    AdvertStatus status;
    bool data_on_air;
  };
  // A legacy advertisement has room for 31 bytes. Flags take 3, the section's length and type
  // bytes 2 and the UUID 16, which leaves 10 for the beacon: 9 gives 30, 10 gives exactly 31 and
  // 11 gives 32. Past the limit the advertisement still starts, but without its sections.
  for (const Case c : {Case{9, AdvertStatus::Started, true}, Case{10, AdvertStatus::Started, true},
                       Case{11, AdvertStatus::StartedWithoutAllAdvertisementData, false},
                       Case{12, AdvertStatus::StartedWithoutAllAdvertisementData, false}}) {
    rb.adverts.clear();
    std::optional<StartAdvertAnswer> got;
    a->start_advertising({beacon_section(c.beacon)}, [&](StartAdvertAnswer x) { got = x; });
    medium.advance(0);
    ASSERT_TRUE(got) << c.beacon;
    EXPECT_FALSE(got->error);
    EXPECT_EQ(got->status, c.status) << c.beacon;
    ASSERT_EQ(rb.adverts.size(), 1U) << c.beacon;
    const auto& [who, rssi, sections] = rb.adverts[0];
    EXPECT_EQ(who, a->address());
    EXPECT_EQ(rssi, -42);
    if (c.data_on_air) EXPECT_EQ(sections, std::vector<AdSection>{beacon_section(c.beacon)});
    else EXPECT_TRUE(sections.empty()) << c.beacon;
  }
  // Heard again every scan interval while both stay up.
  rb.adverts.clear();
  medium.advance(kScanIntervalMs * 3);
  // Four starts have been made by now, yet three intervals bring three sightings and not twelve,
  // so a new start replaces the running advertisement instead of adding one.
  EXPECT_EQ(rb.adverts.size(), 3U);
  EXPECT_TRUE(ra.adverts.empty());  // A does not scan
}

TEST_F(Pair, AdvertisingNeedsAServerAndCanBeRefused) {
  std::optional<StartAdvertAnswer> got;
  a->start_advertising({}, [&](StartAdvertAnswer x) { got = x; });
  medium.advance(0);
  ASSERT_TRUE(got && got->error);
  serve_a();
  // The server exists by now, so the error that follows can come only from the refusal and not
  // from the missing server tested above.
  medium.refuse_adverts(a->address(), true);
  // Reset first, or the error left from the first attempt would satisfy the check even if no new
  // answer came.
  got.reset();
  a->start_advertising({}, [&](StartAdvertAnswer x) { got = x; });
  medium.advance(0);
  ASSERT_TRUE(got && got->error);
  EXPECT_EQ(*got->error, "the simulated adapter refused the advertisement");
  medium.set_peripheral(b->address(), false);
  StackResult server;
  b->create_server([&](StackResult r) { server = r; });
  medium.advance(0);
  EXPECT_EQ(server, "no peripheral role on this adapter");
}

TEST_F(Pair, MtuIsTheSmallerMaxPduClampedAndValuesStopAtMtuMinusThree) {
  serve_a();
  struct Case {
    std::uint32_t a_pdu, b_pdu, mtu;
  };
  // Each row takes the smaller size and clamps it to 23..517: min(20, 247) = 20 rises to 23, 0
  // also rises to 23, min(600, 700) = 600 falls to 517, and 185 stays as it is.
  for (const Case c : {Case{20, 247, 23}, Case{0, 247, 23}, Case{600, 700, 517}, Case{185, 247, 185}}) {
    medium.set_max_pdu(a->address(), c.a_pdu);
    medium.set_max_pdu(b->address(), c.b_pdu);
    const auto linked = dial_a();
    ASSERT_EQ(linked.outcome, ConnectAnswer::Outcome::Linked);
    // The answer carries one size, passed here for both ends, so the choice of the smaller of the
    // two must already have been made when the link came up.
    EXPECT_EQ(att_mtu(linked.max_pdu, linked.max_pdu), c.mtu);
    // The write that fits is answered once A has taken it, after the refusals.
    std::vector<std::pair<int, GattStatus>> st;
    // The ATT header takes 3 bytes of the MTU. At an MTU of 185 a value of 182 bytes still fits,
    // while the 183 bytes used by the next write and by the notification are refused with
    // ProtocolError.
    b->write(a->address(), std::vector<std::uint8_t>(c.mtu - 3, 7), [&](GattStatus s) { st.emplace_back(0, s); });
    b->write(a->address(), std::vector<std::uint8_t>(c.mtu - 2, 7), [&](GattStatus s) { st.emplace_back(1, s); });
    a->notify(session_text(a->address(), b->address()), std::vector<std::uint8_t>(c.mtu - 2, 1),
              [&](GattStatus s) { st.emplace_back(2, s); });
    // Clearing after the calls loses nothing, since delivery waits for the advance below; what
    // goes is the write recorded in the previous round.
    ra.writes.clear();
    medium.advance(0);
    EXPECT_EQ(st, (std::vector<std::pair<int, GattStatus>>{
                      {1, GattStatus::ProtocolError}, {2, GattStatus::ProtocolError}, {0, GattStatus::Success}}));
    ASSERT_EQ(ra.writes.size(), 1U);
    EXPECT_EQ(std::get<2>(ra.writes[0]).size(), c.mtu - 3);
    // The link has to end here so that the next round dials anew and agrees on its own sizes.
    b->disconnect(a->address());
  }
}

TEST_F(Pair, FramesKeepTheirOrderPerLinkAndALostOneIsNeverResent) {
  serve_a();
  ASSERT_EQ(dial_a().outcome, ConnectAnswer::Outcome::Linked);
  ASSERT_FALSE(ra.subscribers.empty());
  const std::string session = session_text(a->address(), b->address());
  // The peripheral knows a central by its session text, which is built from the peripheral's
  // address first and the central's second. The same text addresses notifications and labels
  // incoming writes.
  EXPECT_EQ(ra.subscribers.back(), std::vector<std::string>{session});
  EXPECT_TRUE(session.starts_with("BluetoothLE#BluetoothLE"));

  // The fixed seed makes lengths and contents the same on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 1 to 200 bytes, below the 244 that a default link carries, so no frame here
    // is refused for its size.
    std::vector<std::uint8_t> v(1 + rng() % 200);
    for (auto& x : v) x = static_cast<std::uint8_t>(rng());
    sent.push_back(v);
    b->write(a->address(), v, [](GattStatus s) { EXPECT_EQ(s, GattStatus::Success); });
    a->notify(session, v, [](GattStatus s) { EXPECT_EQ(s, GattStatus::Success); });
    // The clock moves only on every 17th round, so frames queue up to different depths and sending
    // overlaps with delivery.
    if (i % 17 == 0) medium.advance(1);
  }
  // The last advance in the loop came at i = 187, so the writes of rounds 188 to 199 are still
  // waiting. The loss must strike the next write made and not one of those, as all 200 are
  // expected to arrive.
  medium.lose_frames(b->address(), 1);
  // The central is told Success although the frame never arrives, so a sender can't detect the
  // loss from its answer.
  b->write(a->address(), {0xEE}, [](GattStatus s) { EXPECT_EQ(s, GattStatus::Success); });
  b->write(a->address(), {0xEF}, [](GattStatus) {});
  medium.advance(10'000);
  // That is the 200 frames of the loop plus 0xEF; the lost 0xEE is neither delivered late nor
  // allowed to hold back the one after it.
  ASSERT_EQ(ra.writes.size(), sent.size() + 1);
  ASSERT_EQ(rb.notes.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(std::get<0>(ra.writes[i]), session);
    EXPECT_EQ(std::get<2>(ra.writes[i]), sent[i]);
    EXPECT_EQ(rb.notes[i].second, sent[i]);
  }
  EXPECT_EQ(std::get<2>(ra.writes.back()), std::vector<std::uint8_t>{0xEF});
}

// The radio answers a central's write only once its peripheral has handled
// it, so a central that waits for each answer never floods the peripheral.
TEST_F(Pair, AWriteIsAnsweredWhenItsPeripheralCompletesIt) {
  serve_a();
  ASSERT_EQ(dial_a().outcome, ConnectAnswer::Outcome::Linked);
  ra.hold = true;
  std::vector<std::pair<int, GattStatus>> st;
  for (int i = 0; i < 3; ++i)
    b->write(a->address(), {static_cast<std::uint8_t>(i)}, [&st, i](GattStatus s) { st.emplace_back(i, s); });
  // A whole simulated minute passes without an answer, so a held write isn't given up within that
  // time.
  medium.advance(60'000);
  ASSERT_EQ(ra.held.size(), 3U);
  EXPECT_TRUE(st.empty());

  // The middle write is completed first to show that answers follow the order of completion and
  // not the order of writing.
  ra.held[1].complete();
  medium.advance(0);
  EXPECT_EQ(st, (std::vector<std::pair<int, GattStatus>>{{1, GattStatus::Success}}));
  ra.held[1].complete();  // a second completion answers nothing
  ra.held[1] = {};        // nor does its last copy going
  ra.held[0] = {};        // a deferral dropped uncompleted completes as it goes
  medium.advance(0);
  EXPECT_EQ(st, (std::vector<std::pair<int, GattStatus>>{{1, GattStatus::Success}, {0, GattStatus::Success}}));
  // Only the third deferral is still uncompleted at this point, and dropping it brings the third
  // answer.
  ra.held.clear();
  medium.advance(0);
  EXPECT_EQ(st.size(), 3U);

  // Loss and MTU faults are still answered at once.
  st.clear();
  medium.lose_frames(b->address(), 1);
  b->write(a->address(), {9}, [&st](GattStatus s) { st.emplace_back(9, s); });
  // 245 bytes is one more than the 247 - 3 = 244 that this link carries.
  b->write(a->address(), std::vector<std::uint8_t>(245, 0), [&st](GattStatus s) { st.emplace_back(10, s); });
  medium.advance(0);
  EXPECT_EQ(st, (std::vector<std::pair<int, GattStatus>>{{9, GattStatus::Success}, {10, GattStatus::ProtocolError}}));
  // Neither write reached the peripheral, the first being lost and the second refused, so no
  // deferral was made although hold is still set.
  EXPECT_TRUE(ra.held.empty());
}

// However the link ends while its peripheral holds writes, the central hears
// each of them fail once, and a completion that comes later answers nothing.
TEST(MediumWrites, AWriteHeldWhenTheLinkEndsFailsOnce) {
  struct Case {
    const char* how;
    // The stacks are passed as references to their owning pointers so that a case can destroy one
    // outright.
    std::function<void(Medium&, std::unique_ptr<BleStack>& peripheral, std::unique_ptr<BleStack>& central)> end;
  };
  const Case cases[] = {
      {"the peripheral's stack goes", [](Medium&, auto& p, auto&) { p.reset(); }},
      {"the peripheral powers off", [](Medium& m, auto& p, auto&) { m.set_power(p->address(), false); }},
      {"the link is dropped", [](Medium& m, auto& p, auto& c) { m.drop_link(c->address(), p->address()); }},
      {"the central disconnects", [](Medium&, auto& p, auto& c) { c->disconnect(p->address()); }},
  };
  for (const auto& c : cases) {
    Medium medium;
    Recorder rp, rc;
    auto p = make_local_stack(medium, rp);
    auto central = make_local_stack(medium, rc);
    p->create_server([](StackResult) {});
    central->connect(p->address(), [](ConnectAnswer) {});
    medium.advance(0);
    rp.hold = true;
    std::vector<GattStatus> st;
    for (std::uint8_t i = 0; i < 2; ++i) central->write(p->address(), {i}, [&](GattStatus s) { st.push_back(s); });
    medium.advance(0);
    ASSERT_EQ(rp.held.size(), 2U) << c.how;
    ASSERT_TRUE(st.empty()) << c.how;
    c.end(medium, p, central);
    medium.advance(0);
    // There is one failure for each of the two held writes. The late completions below must leave
    // that count at 2.
    EXPECT_EQ(st, (std::vector<GattStatus>{GattStatus::Unreachable, GattStatus::Unreachable})) << c.how;
    for (auto& d : rp.held) d.complete();
    medium.advance(0);
    EXPECT_EQ(st.size(), 2U) << c.how;
  }
  // A deferral that outlives its medium completes into nothing.
  Recorder rp, rc;
  {
    // The medium and both stacks live only in this block, while rp outside keeps the deferral
    // beyond them.
    Medium medium;
    auto p = make_local_stack(medium, rp);
    auto central = make_local_stack(medium, rc);
    p->create_server([](StackResult) {});
    central->connect(p->address(), [](ConnectAnswer) {});
    medium.advance(0);
    rp.hold = true;
    central->write(p->address(), {1}, [](GattStatus) {});
    medium.advance(0);
    ASSERT_EQ(rp.held.size(), 1U);
  }
  // Dropping the deferral completes it with the medium already destroyed. This is the step under
  // test: it has no check of its own and only has to run without touching what is gone.
  rp.held.clear();
}

TEST_F(Pair, ConnectFaultsOfTheTarget) {
  serve_a();
  // The count goes down with each dial, so two dials fail and the third one links.
  medium.set_transient(a->address(), 2);
  EXPECT_EQ(dial_a().status, GattStatus::Unreachable);
  EXPECT_EQ(dial_a().status, GattStatus::Unreachable);
  EXPECT_EQ(dial_a().outcome, ConnectAnswer::Outcome::Linked);
  b->disconnect(a->address());

  medium.set_connect_mode(a->address(), ConnectMode::Refused);
  EXPECT_EQ(dial_a().status, GattStatus::AccessDenied);

  // With a time given, the connect is let go by the clock: still pending at 1999 ms and answered
  // at 2000.
  medium.set_connect_mode(a->address(), ConnectMode::Held, 2000);
  std::optional<ConnectAnswer> got;
  b->connect(a->address(), [&](ConnectAnswer c) { got = c; });
  medium.advance(1999);
  EXPECT_FALSE(got);
  medium.advance(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, ConnectAnswer::Outcome::Linked);
  b->disconnect(a->address());

  medium.set_connect_mode(a->address(), ConnectMode::Unanswered);
  got.reset();
  b->connect(a->address(), [&](ConnectAnswer c) { got = c; });
  medium.advance(60'000);
  EXPECT_FALSE(got);

  // The mode has to be normal again, or the next dial would go unanswered and never reveal the
  // missing server. A device that is present but serves nothing answers NoService, not NoDevice.
  medium.set_connect_mode(a->address(), ConnectMode::Normal);
  a->release_server();
  EXPECT_EQ(dial_a().outcome, ConnectAnswer::Outcome::NoService);
}

// Two stacks dial each other while both hold their connects: nothing links
// until the release, which lets both go in one instant.
TEST_F(Pair, ConnectsHeldUntilReleasedGoTogether) {
  serve_a();
  b->create_server([](StackResult) {});
  medium.advance(0);
  // No time is given here, so the connects stay held until release_held is called, however far the
  // clock runs.
  medium.set_connect_mode(a->address(), ConnectMode::Held);
  medium.set_connect_mode(b->address(), ConnectMode::Held);
  std::optional<ConnectAnswer> to_a, to_b;
  b->connect(a->address(), [&](ConnectAnswer c) { to_a = c; });
  a->connect(b->address(), [&](ConnectAnswer c) { to_b = c; });
  medium.advance(600'000);
  EXPECT_FALSE(to_a);
  EXPECT_FALSE(to_b);
  for (const auto& s : medium.listing()) {
    EXPECT_EQ(s.held_connects, 1U);
    EXPECT_TRUE(s.central_links.empty());
  }
  const auto at = medium.now_ms();
  // The return value is the number of connects let go; the second call finds none left.
  EXPECT_EQ(medium.release_held(), 2U);
  EXPECT_EQ(medium.release_held(), 0U);
  medium.advance(0);
  ASSERT_TRUE(to_a && to_b);
  EXPECT_EQ(to_a->outcome, ConnectAnswer::Outcome::Linked);
  EXPECT_EQ(to_b->outcome, ConnectAnswer::Outcome::Linked);
  EXPECT_EQ(medium.now_ms(), at);
  for (const auto& s : medium.listing()) EXPECT_EQ(s.central_links.size(), 1U);

  // A held connect whose central goes is never answered; one whose target
  // went is answered unreachable.
  b->disconnect(a->address());
  a->disconnect(b->address());
  to_a.reset();
  to_b.reset();
  // The release let go of the waiting connects but left the Held mode in place, so these two are
  // held again.
  b->connect(a->address(), [&](ConnectAnswer c) { to_a = c; });
  a->connect(b->address(), [&](ConnectAnswer c) { to_b = c; });
  // The address is copied because a can't be asked for it after the reset.
  const auto gone = a->address();
  a.reset();
  // Only B's connect is left to release, since A's own went away together with A.
  EXPECT_EQ(medium.release_held(), 1U);
  medium.advance(0);
  EXPECT_FALSE(to_b);
  ASSERT_TRUE(to_a);
  EXPECT_EQ(to_a->status, GattStatus::Unreachable);
  EXPECT_FALSE(medium.attached(gone));
}

TEST_F(Pair, PowerOffEndsTheLinksOnBothSidesAndPowerOnComesBack) {
  serve_a();
  ASSERT_EQ(dial_a().outcome, ConnectAnswer::Outcome::Linked);
  b->start_watcher([](StackResult) {});
  medium.advance(0);
  medium.set_power(b->address(), false);
  medium.advance(0);
  EXPECT_EQ(rb.lost, std::vector<std::uint64_t>{a->address()});
  // The two sides learn of the end differently: the central gets connection_lost, while the
  // peripheral sees the session vanish from its subscriber list.
  EXPECT_EQ(ra.subscribers.back(), std::vector<std::string>{});
  EXPECT_EQ(rb.watcher_stops, std::vector<bool>{true});
  EXPECT_EQ(rb.radio, std::vector<bool>{false});
  StackResult w;
  b->start_watcher([&](StackResult r) { w = r; });
  std::optional<GattStatus> st;
  b->write(a->address(), {1}, [&](GattStatus s) { st = s; });
  medium.advance(0);
  // While the radio is off each request still gets an answer, in the form of an error, so a caller
  // isn't left waiting.
  EXPECT_TRUE(w);
  EXPECT_EQ(st, GattStatus::Unreachable);
  EXPECT_EQ(dial_a().outcome, ConnectAnswer::Outcome::NoDevice);

  medium.set_power(b->address(), true);
  medium.advance(0);
  EXPECT_EQ(rb.radio, (std::vector<bool>{false, true}));
}

TEST_F(Pair, ProbesAnswerHangOrRefuse) {
  std::vector<ProbeAnswer> got;
  auto keep = [&](ProbeAnswer p) { got.push_back(p); };
  a->probe_adapter(keep);
  medium.set_adapter_probe(b->address(), ProbeMode::Hung);
  b->probe_adapter(keep);
  medium.set_peripheral(b->address(), false);
  b->probe_peripheral(keep);
  medium.set_peripheral_probe(a->address(), ProbeMode::Refused);
  a->probe_peripheral(keep);
  medium.advance(60'000);
  // Four probes were asked and three answered: the hung one never reports, and it doesn't hold up
  // those asked after it.
  ASSERT_EQ(got.size(), 3U);
  EXPECT_TRUE(got[0].yes);
  EXPECT_FALSE(got[1].yes);
  EXPECT_EQ(got[1].reason, "no peripheral role on this adapter");
  EXPECT_FALSE(got[2].yes);
}

TEST_F(Pair, AGoneStackGetsNothingAndItsPeerLosesTheLink) {
  serve_a();
  ASSERT_EQ(dial_a().outcome, ConnectAnswer::Outcome::Linked);
  const auto a_address = a->address();
  bool answered = false;
  // The notification is still waiting when A is destroyed, so neither its callback runs nor does
  // the frame reach B.
  a->notify(session_text(a_address, b->address()), {1}, [&](GattStatus) { answered = true; });
  a.reset();
  medium.advance(0);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(rb.notes.empty());
  EXPECT_EQ(rb.lost, std::vector<std::uint64_t>{a_address});
  // set_power reports false for an address that is no longer attached.
  EXPECT_FALSE(medium.set_power(a_address, false));
}

}  // namespace
}  // namespace pn::desktop::ble_medium
