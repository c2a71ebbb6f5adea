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
  std::vector<std::vector<std::string>> subscribers;
  std::vector<std::tuple<std::string, std::uint32_t, std::vector<std::uint8_t>>> writes;

  void radio_state(bool on) override { radio.push_back(on); }
  void advertisement(std::uint64_t a, std::int16_t r, std::vector<AdSection> s) override {
    adverts.emplace_back(a, r, std::move(s));
  }
  void watcher_stopped(bool e) override { watcher_stops.push_back(e); }
  void advertisement_status(AdvertStatus) override {}
  void notification(std::uint64_t p, std::vector<std::uint8_t> v) override { notes.emplace_back(p, std::move(v)); }
  void connection_lost(std::uint64_t p) override { lost.push_back(p); }
  void subscribers_changed(std::vector<std::string> s) override { subscribers.push_back(std::move(s)); }
  void write_requested(std::string s, std::uint32_t pdu, std::vector<std::uint8_t> v) override {
    writes.emplace_back(std::move(s), pdu, std::move(v));
  }
};

AdSection beacon_section(std::size_t beacon_len) {
  AdSection s{0x21, std::vector<std::uint8_t>(16, 0xAB)};
  for (std::size_t i = 0; i < beacon_len; ++i) s.data.push_back(static_cast<std::uint8_t>(i + 1));
  return s;
}

struct Pair : ::testing::Test {
  Medium medium;
  Recorder ra, rb;
  std::unique_ptr<BleStack> a = make_local_stack(medium, ra);
  std::unique_ptr<BleStack> b = make_local_stack(medium, rb);

  void serve_a() {
    a->create_server([](StackResult r) { ASSERT_FALSE(r); });
    medium.advance(0);
  }
  ConnectAnswer dial_a() {
    std::optional<ConnectAnswer> got;
    b->connect(a->address(), [&](ConnectAnswer c) { got = c; });
    medium.advance(0);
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
  EXPECT_EQ(rb.adverts.size(), 3U);
  EXPECT_TRUE(ra.adverts.empty());  // A does not scan
}

TEST_F(Pair, AdvertisingNeedsAServerAndCanBeRefused) {
  std::optional<StartAdvertAnswer> got;
  a->start_advertising({}, [&](StartAdvertAnswer x) { got = x; });
  medium.advance(0);
  ASSERT_TRUE(got && got->error);
  serve_a();
  medium.refuse_adverts(a->address(), true);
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
  for (const Case c : {Case{20, 247, 23}, Case{0, 247, 23}, Case{600, 700, 517}, Case{185, 247, 185}}) {
    medium.set_max_pdu(a->address(), c.a_pdu);
    medium.set_max_pdu(b->address(), c.b_pdu);
    const auto linked = dial_a();
    ASSERT_EQ(linked.outcome, ConnectAnswer::Outcome::Linked);
    EXPECT_EQ(att_mtu(linked.max_pdu, linked.max_pdu), c.mtu);
    std::vector<GattStatus> st;
    b->write(a->address(), std::vector<std::uint8_t>(c.mtu - 3, 7), [&](GattStatus s) { st.push_back(s); });
    b->write(a->address(), std::vector<std::uint8_t>(c.mtu - 2, 7), [&](GattStatus s) { st.push_back(s); });
    a->notify(session_text(a->address(), b->address()), std::vector<std::uint8_t>(c.mtu - 2, 1),
              [&](GattStatus s) { st.push_back(s); });
    ra.writes.clear();
    medium.advance(0);
    EXPECT_EQ(st, (std::vector<GattStatus>{GattStatus::Success, GattStatus::ProtocolError, GattStatus::ProtocolError}));
    ASSERT_EQ(ra.writes.size(), 1U);
    EXPECT_EQ(std::get<2>(ra.writes[0]).size(), c.mtu - 3);
    b->disconnect(a->address());
  }
}

TEST_F(Pair, FramesKeepTheirOrderPerLinkAndALostOneIsNeverResent) {
  serve_a();
  ASSERT_EQ(dial_a().outcome, ConnectAnswer::Outcome::Linked);
  ASSERT_FALSE(ra.subscribers.empty());
  const std::string session = session_text(a->address(), b->address());
  EXPECT_EQ(ra.subscribers.back(), std::vector<std::string>{session});
  EXPECT_TRUE(session.starts_with("BluetoothLE#BluetoothLE"));

  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> v(1 + rng() % 200);
    for (auto& x : v) x = static_cast<std::uint8_t>(rng());
    sent.push_back(v);
    b->write(a->address(), v, [](GattStatus s) { EXPECT_EQ(s, GattStatus::Success); });
    a->notify(session, v, [](GattStatus s) { EXPECT_EQ(s, GattStatus::Success); });
    if (i % 17 == 0) medium.advance(1);
  }
  medium.lose_frames(b->address(), 1);
  b->write(a->address(), {0xEE}, [](GattStatus s) { EXPECT_EQ(s, GattStatus::Success); });
  b->write(a->address(), {0xEF}, [](GattStatus) {});
  medium.advance(10'000);
  ASSERT_EQ(ra.writes.size(), sent.size() + 1);
  ASSERT_EQ(rb.notes.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(std::get<0>(ra.writes[i]), session);
    EXPECT_EQ(std::get<2>(ra.writes[i]), sent[i]);
    EXPECT_EQ(rb.notes[i].second, sent[i]);
  }
  EXPECT_EQ(std::get<2>(ra.writes.back()), std::vector<std::uint8_t>{0xEF});
}

TEST_F(Pair, ConnectFaultsOfTheTarget) {
  serve_a();
  medium.set_transient(a->address(), 2);
  EXPECT_EQ(dial_a().status, GattStatus::Unreachable);
  EXPECT_EQ(dial_a().status, GattStatus::Unreachable);
  EXPECT_EQ(dial_a().outcome, ConnectAnswer::Outcome::Linked);
  b->disconnect(a->address());

  medium.set_connect_mode(a->address(), ConnectMode::Refused);
  EXPECT_EQ(dial_a().status, GattStatus::AccessDenied);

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

  medium.set_connect_mode(a->address(), ConnectMode::Normal);
  a->release_server();
  EXPECT_EQ(dial_a().outcome, ConnectAnswer::Outcome::NoService);
}

TEST_F(Pair, PowerOffEndsTheLinksOnBothSidesAndPowerOnComesBack) {
  serve_a();
  ASSERT_EQ(dial_a().outcome, ConnectAnswer::Outcome::Linked);
  b->start_watcher([](StackResult) {});
  medium.advance(0);
  medium.set_power(b->address(), false);
  medium.advance(0);
  EXPECT_EQ(rb.lost, std::vector<std::uint64_t>{a->address()});
  EXPECT_EQ(ra.subscribers.back(), std::vector<std::string>{});
  EXPECT_EQ(rb.watcher_stops, std::vector<bool>{true});
  EXPECT_EQ(rb.radio, std::vector<bool>{false});
  StackResult w;
  b->start_watcher([&](StackResult r) { w = r; });
  std::optional<GattStatus> st;
  b->write(a->address(), {1}, [&](GattStatus s) { st = s; });
  medium.advance(0);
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
  a->notify(session_text(a_address, b->address()), {1}, [&](GattStatus) { answered = true; });
  a.reset();
  medium.advance(0);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(rb.notes.empty());
  EXPECT_EQ(rb.lost, std::vector<std::uint64_t>{a_address});
  EXPECT_FALSE(medium.set_power(a_address, false));
}

}  // namespace
}  // namespace pn::desktop::ble_medium
