/*
 * Whole RadioActor instances run against the simulated Medium, and the last two tests check the
 * text helpers and the sighting memory alone. Commands go into an actor, its work is scheduled on
 * the Medium's clock beside the radio events, and the results are read from the recorded listener
 * calls and log lines. A test therefore issues commands, advances the clock and only then checks.
 * A central must have sighted a peripheral before it may dial it, so advertising and scanning come
 * before each successful Connect.
 */
#include "ble_radio/actor.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ble_medium/local_stack.hpp"
#include "ble_medium/medium.hpp"
#include "ble_radio/text.hpp"

namespace pn::desktop::ble_radio {
namespace {

using ble_medium::Medium;

// Posted and delayed work goes into the medium's own schedule, which puts the actor's timers and
// the radio's events in one repeatable order on one clock. The medium is held by reference and has
// to outlive the host.
struct MediumHost final : ActorHost {
  explicit MediumHost(Medium& m) : medium(m) {}
  void post(std::function<void()> work) override { medium.schedule(0, std::move(work)); }
  void after(std::uint64_t ms, std::function<void()> work) override { medium.schedule(ms, std::move(work)); }
  Medium& medium;
};

// What the radio told the core, one text per call.
struct Recorder final : BleRadioListener {
  // Calls are kept in arrival order, so a test can check which came first as well as whether one
  // came.
  std::vector<std::string> calls;
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::vector<std::uint8_t>> beacons;
  void on_connected(const std::string& c, bool central, std::uint32_t mtu) override {
    calls.push_back(fmt::format("connected {} {} {}", c, central, mtu));
  }
  void on_frame(const std::string& c, std::span<const std::uint8_t> f) override {
    calls.push_back("frame " + c);
    frames.emplace_back(f.begin(), f.end());
  }
  void on_link_lost(const std::string& c) override { calls.push_back("lost " + c); }
  void on_dial_failed(const std::string& c) override { calls.push_back("dial failed " + c); }
  void on_frame_discarded(const std::string& c) override { calls.push_back("discarded " + c); }
  void on_sighting(const std::string& c, std::span<const std::uint8_t> b, std::int16_t) override {
    calls.push_back("sighting " + c);
    beacons.emplace_back(b.begin(), b.end());
  }
  void on_scan_state(bool r) override { calls.push_back(fmt::format("scan {}", r)); }
  void on_radio_phase(std::uint8_t p) override { calls.push_back(fmt::format("phase {}", p)); }
  void on_radio_caps(BleRadioCapsReport c) override {
    // The digits stand for usable, peripheral, central and multi_role in that order, so "caps
    // 1110" lacks only multi_role and "caps 0010" has the central role alone.
    calls.push_back(fmt::format("caps {}{}{}{}", c.usable, c.peripheral, c.central, c.multi_role));
  }
  void on_advertising_outcome(bool a) override { calls.push_back(fmt::format("advertising {}", a)); }
  void on_advertiser_reset() override { calls.push_back("advertiser reset"); }
  // The whole text must match, so a "connected" entry with another MTU or role doesn't count.
  bool saw(const std::string& s) const { return std::find(calls.begin(), calls.end(), s) != calls.end(); }
};

struct Radio {
  Radio(Medium& m, std::shared_ptr<MediumHost> host, bool disabled = false)
      : listener(std::make_shared<Recorder>()), cells(std::make_shared<RadioCells>(disabled ? 0 : 2)) {
    actor = RadioActor::create(host, cells, listener,
                               ActorOptions{disabled, false, [this](const std::string& l) { lines.push_back(l); }});
    // The actor has to exist first because the stack reports into its sink, and the stack has to
    // be set before start.
    actor->set_stack(ble_medium::make_local_stack(m, actor->sink()));
    // The newest stack is taken to be the last in the listing, so the address must be read before
    // another stack attaches.
    address = format_bt_address(m.listing().back().address);
    actor->start();
  }
  // Unlike saw, this looks for a part of a line, so a test can quote just the piece that matters.
  bool said(const std::string& s) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
  }
  std::shared_ptr<Recorder> listener;
  std::shared_ptr<RadioCells> cells;
  std::shared_ptr<RadioActor> actor;
  std::vector<std::string> lines;
  std::string address;
};

// The first byte is 0x02 and the rest count up from 0xA1, so beacon(9) ends in 0xA8. The first
// byte is always there, even for n = 0.
std::vector<std::uint8_t> beacon(std::size_t n) {
  std::vector<std::uint8_t> b{0x02};
  for (std::size_t i = 1; i < n; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return b;
}

// The medium is declared first and so destroyed last, after the radios and the host that refer to
// it.
struct Actors : ::testing::Test {
  Medium medium;
  std::shared_ptr<MediumHost> host = std::make_shared<MediumHost>(medium);
  Radio a{medium, host};
  Radio b{medium, host};
  std::uint64_t addr(const Radio& r) { return *parse_bt_address(r.address); }
  // A settle of 0 runs the work that is already due without moving the clock.
  void settle(std::uint64_t ms = 0) { medium.advance(ms); }
  // Leaves B as central and A as peripheral. The first settle gives B time to sight A, since a
  // dial to an address it hasn't sighted is refused. A failed check ends only this helper, and the
  // calling test goes on.
  void linked(std::uint32_t mtu = 247) {
    a.actor->command(StartAdvertising{beacon(9)});
    b.actor->command(StartScan{});
    settle(10);
    b.actor->command(Connect{a.address});
    settle(10);
    ASSERT_TRUE(b.listener->saw(fmt::format("connected {} true {}", a.address, mtu))) << fmt::format("{}", b.lines);
  }
};

TEST_F(Actors, ABeaconThatFitsReachesTheScannerByteExactAndOneThatDoesNotIsNeverSighted) {
  settle();
  a.actor->command(StartAdvertising{beacon(9)});
  b.actor->command(StartScan{});
  settle(10);
  EXPECT_TRUE(a.said("peripheral GATT server created (control service + RX/TX, protection=Plain)"));
  // The section is 2 + 16 + 9 = 27 bytes, and with 3 bytes of flags that makes 30, so 1 of the 31
  // is left.
  EXPECT_TRUE(a.said("start_advertising (9 beacon bytes, service-data section 27B + flags 3B, headroom Some(1) of "
                     "31, discoverable=false — default arm: service data only, no device name)"));
  EXPECT_TRUE(a.said("advertisement status: AdvertStatus(2)"));
  EXPECT_TRUE(a.listener->saw("caps 1110"));
  EXPECT_TRUE(a.listener->saw("advertising true"));
  EXPECT_TRUE(b.said("start_scan (active LE discovery)"));
  ASSERT_FALSE(b.listener->beacons.empty());
  EXPECT_EQ(b.listener->beacons[0], beacon(9));
  EXPECT_TRUE(b.listener->saw("sighting " + a.address));

  b.listener->beacons.clear();
  // With 12 beacon bytes the section grows to 30, and 30 + 3 = 33 exceeds 31. The advertisement
  // goes out without its data, so the scanner finds no beacon in it to report.
  a.actor->command(StartAdvertising{beacon(12)});
  settle(3000);
  EXPECT_TRUE(a.said("headroom None of 31"));
  EXPECT_TRUE(a.said("ERROR advertising started WITHOUT all advertisement data"));
  EXPECT_TRUE(b.listener->beacons.empty());
}

TEST_F(Actors, ALinkCarriesFramesBothWaysInOrderAndAnOverlongOneIsDiscarded) {
  // The size must be set before the link is made. Limiting one side is enough, because the smaller
  // value decides.
  medium.set_max_pdu(addr(a), 185);
  linked(185);
  const std::uint32_t mtu = 185;
  std::mt19937 rng(3);
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> f(mtu - 3);
    for (auto& x : f) x = static_cast<std::uint8_t>(rng());
    sent.push_back(f);
    // All 300 frames, each filling the MTU of 185 with 182 bytes, are queued at one instant. That
    // is far more than the peripheral lets wait, so they arrive complete only because the central
    // sends at the pace of the answers.
    b.actor->command(SendFrame{a.address, f});
  }
  settle(100);
  // A hears of the link before its first frame, then every frame in order.
  ASSERT_GE(a.listener->calls.size(), 2U);
  // Sightings, caps and similar calls may come earlier, so the search takes the first entry that
  // is either a connect or a frame and then requires it to be the connect.
  const auto first = std::find_if(a.listener->calls.begin(), a.listener->calls.end(),
                                  [](const std::string& c) { return c.starts_with("connected") || c.starts_with("frame"); });
  ASSERT_NE(first, a.listener->calls.end());
  EXPECT_EQ(*first, fmt::format("connected {} false {}", b.address, mtu));
  EXPECT_EQ(a.listener->frames, sent);
  for (const auto& f : sent) a.actor->command(SendFrame{b.address, f});
  settle(100);
  EXPECT_EQ(b.listener->frames, sent);

  // At 183 bytes the value is one over the limit. The frame is reported as discarded and the link
  // stays up.
  b.actor->command(SendFrame{a.address, std::vector<std::uint8_t>(mtu - 2, 1)});
  settle(10);
  EXPECT_TRUE(b.said("send_frame failed (central): frame write returned GattCommunicationStatus(2) "));
  EXPECT_TRUE(b.listener->saw("discarded " + a.address));
  a.actor->command(SendFrame{b.address, std::vector<std::uint8_t>(mtu - 2, 1)});
  // A frame for an address without a link is also reported as discarded, so the sender hears of it
  // in the same way.
  a.actor->command(SendFrame{"0A:1B:2C:3D:4E:5F", {1}});
  settle(10);
  EXPECT_TRUE(a.said("send_frame notify reached no client — dropped"));
  EXPECT_TRUE(a.said("send_frame: no live link — dropped"));
  EXPECT_TRUE(a.listener->saw("discarded 0A:1B:2C:3D:4E:5F"));
}

TEST_F(Actors, MtuIsTheSmallerMaxPduClamped) {
  // The central's size is 700 in both rows, so the peripheral's is the smaller one: 20 is raised
  // to 23 and 600 is cut to 517.
  for (const auto [pdu, mtu] : {std::pair{20U, 23U}, std::pair{600U, 517U}}) {
    // Each row gets its own medium, so no link or sighting carries over from the row before.
    Medium m;
    auto h = std::make_shared<MediumHost>(m);
    Radio p{m, h};
    Radio c{m, h};
    m.set_max_pdu(*parse_bt_address(p.address), pdu);
    m.set_max_pdu(*parse_bt_address(c.address), 700);
    p.actor->command(StartAdvertising{beacon(9)});
    c.actor->command(StartScan{});
    m.advance(10);
    c.actor->command(Connect{p.address});
    m.advance(10);
    EXPECT_TRUE(c.listener->saw(fmt::format("connected {} true {}", p.address, mtu))) << pdu;
    EXPECT_TRUE(c.said(fmt::format("TX subscribed + wire ready (att_mtu≈{})", mtu)));
  }
}

TEST_F(Actors, TransientConnectsAreRetriedTwiceThenTheDialFails) {
  a.actor->command(StartAdvertising{beacon(9)});
  b.actor->command(StartScan{});
  settle(10);
  // Two failures use up attempts 1 and 2, and the third attempt links.
  medium.set_transient(addr(a), 2);
  b.actor->command(Connect{a.address});
  // After 249 ms the second attempt has been announced but not the third, which shows a pause
  // between the attempts. The 300 ms that follow are enough for the last one.
  settle(249);
  EXPECT_TRUE(b.said("re-dialing (attempt 2/3)"));
  EXPECT_FALSE(b.said("re-dialing (attempt 3/3)"));
  settle(300);
  EXPECT_TRUE(b.said(fmt::format("connect({}): transient dial failure (service discovery returned "
                                 "GattCommunicationStatus(1) (transient)) — re-dialing (attempt 3/3)",
                                 a.address)));
  EXPECT_TRUE(b.listener->saw(fmt::format("connected {} true 247", a.address)));
  b.actor->command(Disconnect{a.address});
  settle(10);
  EXPECT_TRUE(b.said(fmt::format("disconnect({}): tearing down central link", a.address)));

  // Three failures use up all three attempts, and only then does the listener hear of a failed
  // dial; the single failures before that appear just in the log.
  medium.set_transient(addr(a), 3);
  b.actor->command(Connect{a.address});
  settle(1000);
  EXPECT_TRUE(b.said(fmt::format("connect({}): service discovery returned GattCommunicationStatus(1) (transient) — "
                                 "treating as connect failure",
                                 a.address)));
  EXPECT_TRUE(b.listener->saw("dial failed " + a.address));
}

TEST_F(Actors, DialsThatCannotStartOrDoNotEnd) {
  settle();
  b.actor->command(Connect{"0A:1B:2C:3D:4E:5F"});
  b.actor->command(Connect{"not-an-address"});
  settle(10);
  EXPECT_TRUE(b.said("connect(0A:1B:2C:3D:4E:5F): no sighting this session — refusing dial (target is gone)"));
  EXPECT_TRUE(b.listener->saw("dial failed 0A:1B:2C:3D:4E:5F"));
  // The sighting check comes before the address is parsed, so the malformed text is entered as a
  // sighting by hand to get the dial as far as the parser.
  b.cells->sightings.lock()->note_sighting("not-an-address");
  b.actor->command(Connect{"not-an-address"});
  settle(10);
  EXPECT_TRUE(b.said("connect(not-an-address): not a Bluetooth address — refusing dial"));

  a.actor->command(StartAdvertising{beacon(9)});
  b.actor->command(StartScan{});
  settle(10);
  medium.set_connect_mode(addr(a), ble_medium::ConnectMode::Unanswered);
  b.actor->command(Connect{a.address});
  b.actor->command(StopScan{});  // waits behind the dial
  // A dial is given 12 seconds: at 11'999 ms it is still open, and the next millisecond ends it.
  // Until then the actor takes no further command, which is why the StopScan hasn't run.
  settle(11'999);
  EXPECT_FALSE(b.listener->saw("dial failed " + a.address));
  EXPECT_FALSE(b.said("stop_scan"));
  settle(1);
  EXPECT_TRUE(b.said(fmt::format("connect({}): dial did not complete in time — treating as connect failure",
                                 a.address)));
  EXPECT_TRUE(b.listener->saw("dial failed " + a.address));
  settle(10);
  EXPECT_TRUE(b.said("stop_scan"));
}

TEST_F(Actors, PowerOffEndsTheLinksOnBothSidesAndPowerOnRestoresTheRadio) {
  linked();
  b.actor->command(StartAdvertising{beacon(9)});
  a.actor->command(StartScan{});
  settle(10);
  // A reports a central only at its first write. Without this frame A would have announced no link
  // to B, and so none that it could report as lost.
  b.actor->command(SendFrame{a.address, {1, 2, 3}});
  settle(10);
  ASSERT_TRUE(a.listener->saw(fmt::format("connected {} false 247", b.address)));
  // Both records are emptied so that the checks below see only what the power cut causes.
  a.listener->calls.clear();
  b.listener->calls.clear();

  medium.set_power(addr(b), false);
  settle(10);
  EXPECT_TRUE(b.listener->saw("lost " + a.address));
  EXPECT_TRUE(a.listener->saw("lost " + b.address));
  EXPECT_TRUE(b.listener->saw("phase 1"));
  EXPECT_TRUE(b.said("Bluetooth radio state: powered_on=false"));
  EXPECT_TRUE(b.cells->radio_off.load());
  // A sighting from before the power cut doesn't help: the dial fails at once and is still
  // reported, so the caller isn't left waiting.
  b.actor->command(Connect{a.address});
  settle(10);
  EXPECT_TRUE(b.listener->saw("dial failed " + a.address));

  a.listener->beacons.clear();
  // No command is given after this. The actor itself brings back the scan and the advertisement it
  // had before, and A hearing the same 9 bytes proves the latter.
  medium.set_power(addr(b), true);
  settle(1500);
  EXPECT_TRUE(b.listener->saw("caps 1110"));
  EXPECT_TRUE(b.listener->saw("advertiser reset"));
  EXPECT_TRUE(b.listener->saw("phase 0"));
  EXPECT_TRUE(b.listener->saw("scan true"));
  // Must be a fatal check, since back() on an empty vector is undefined.
  ASSERT_FALSE(a.listener->beacons.empty());
  EXPECT_EQ(a.listener->beacons.back(), beacon(9));
}

TEST_F(Actors, APeripheralNotifiesOnlyTheCentralOfTheConnId) {
  Radio c{medium, host};
  linked();
  c.actor->command(StartScan{});
  settle(1500);
  c.actor->command(Connect{a.address});
  settle(10);
  // Both centrals write once so that A knows each of them by its address before it sends.
  b.actor->command(SendFrame{a.address, {1}});
  c.actor->command(SendFrame{a.address, {2}});
  settle(10);
  // Both centrals are subscribed to A, yet only the one named may receive the notification.
  a.actor->command(SendFrame{c.address, {9, 9}});
  settle(10);
  EXPECT_EQ(c.listener->frames, (std::vector<std::vector<std::uint8_t>>{{9, 9}}));
  EXPECT_TRUE(b.listener->frames.empty());

  // A central that goes is lost to the peripheral; a released one links anew at its next write.
  b.actor->command(Disconnect{a.address});
  settle(10);
  EXPECT_TRUE(a.said("peripheral link lost (served central unsubscribed or vanished) — resuming discovery"));
  EXPECT_TRUE(a.listener->saw("lost " + b.address));
  // A forgets its link state for C, but the connection itself stays up, so C can go on writing
  // without a new dial.
  a.actor->command(ReleasePeripheral{c.address});
  settle(10);
  EXPECT_TRUE(a.said("release_peripheral: clearing peripheral link state"));
  c.actor->command(SendFrame{a.address, {3}});
  settle(10);
  // One connect comes from C's first frame, {2}, and one from {3}, the first after the release.
  EXPECT_EQ(std::count(a.listener->calls.begin(), a.listener->calls.end(),
                       fmt::format("connected {} false 247", c.address)),
            2);
}

TEST_F(Actors, APeripheralRoleTheAdapterLacksLeavesTheRadioCentralOnly) {
  Medium m;
  auto h = std::make_shared<MediumHost>(m);
  Radio p{m, h};
  // The role is taken away before the clock first runs, so the actor meets the refusal when it
  // creates its server.
  m.set_peripheral(*parse_bt_address(p.address), false);
  p.actor->command(StartAdvertising{beacon(9)});
  m.advance(10);
  EXPECT_TRUE(p.said("ERROR this machine has no usable BLE peripheral role (create_server: no peripheral role on "
                     "this adapter) — staying CENTRAL-ONLY"));
  EXPECT_TRUE(p.said("start_advertising: no peripheral role on this machine — ignoring"));
  EXPECT_TRUE(p.listener->saw("caps 0010"));
  // A start that can't happen is still answered with an outcome, not only with a log line.
  EXPECT_TRUE(p.listener->saw("advertising false"));
  EXPECT_EQ(p.cells->caps_byte.load(), 1);

  // The disabled radio still answers a dial with a failure, so its caller doesn't wait for ever,
  // while the scan command has no effect.
  Radio off{m, h, true};
  off.actor->command(Connect{p.address});
  off.actor->command(StartScan{});
  m.advance(10);
  EXPECT_TRUE(off.said("PN_BLE_DISABLE_ADAPTER set — BLE radio is inert"));
  EXPECT_TRUE(off.listener->saw("dial failed " + p.address));
  EXPECT_FALSE(off.said("start_scan"));
}

// A central that floods writes faster than the actor takes them loses those
// past the 64 waiting, and nothing else.
TEST_F(Actors, WritesPastTheOutstandingCapAreDroppedUnread) {
  struct Quiet final : BleStackEvents {
    void radio_state(bool) override {}
    void advertisement(std::uint64_t, std::int16_t, std::vector<AdSection>) override {}
    void watcher_stopped(bool) override {}
    void advertisement_status(AdvertStatus) override {}
    void notification(std::uint64_t, std::vector<std::uint8_t>) override {}
    void connection_lost(std::uint64_t) override {}
    void subscribers_changed(std::vector<std::string>) override {}
    void write_requested(std::string, std::uint32_t, std::vector<std::uint8_t>, WriteDeferral) override {}
  } quiet;
  a.actor->command(StartAdvertising{beacon(9)});
  settle(10);
  // A bare stack is used because an actor would wait for the answer to each write and so never
  // reach the cap.
  auto raw = ble_medium::make_local_stack(medium, quiet);
  raw->connect(addr(a), [](ConnectAnswer c) { ASSERT_EQ(c.outcome, ConnectAnswer::Outcome::Linked); });
  settle(10);
  // All 100 writes are made at one instant, so the first 64 wait for the actor and the last 36 are
  // dropped.
  for (int i = 0; i < 100; ++i) raw->write(addr(a), {static_cast<std::uint8_t>(i)}, [](GattStatus) {});
  settle(10);
  ASSERT_EQ(a.listener->frames.size(), static_cast<std::size_t>(kMaxOutstandingWrites));
  // The frames kept are numbers 0 to 63 in order, so the cap turns away the newest and doesn't
  // push out older ones.
  for (int i = 0; i < kMaxOutstandingWrites; ++i) EXPECT_EQ(a.listener->frames[i][0], i);
  // With the waiting frames handed on there is room again, so a later write gets through.
  raw->write(addr(a), {200}, [](GattStatus) {});
  settle(10);
  EXPECT_EQ(a.listener->frames.back(), std::vector<std::uint8_t>{200});
}

// A central's write is answered once the peripheral's actor has handed its
// frame on, so a peripheral busy with a long command holds one central's
// stream back instead of dropping what passes the cap.
TEST_F(Actors, ACentralsStreamWaitsForABusyPeripheralAndLosesNothing) {
  linked();
  Radio c{medium, host};
  c.actor->command(StartAdvertising{beacon(9)});
  a.actor->command(StartScan{});
  settle(10);
  // Dials to C take 3 seconds, which keeps A busy for a known time.
  medium.set_connect_mode(addr(c), ble_medium::ConnectMode::Held, 3000);
  a.actor->command(Connect{c.address});  // A takes nothing else until this dial settles
  settle(10);
  std::vector<std::vector<std::uint8_t>> sent;
  // Twice the cap, or 128 frames, would lose half of them if B sent without waiting for answers.
  // The first byte numbers them, so a missing or misplaced frame shows.
  for (int i = 0; i < 2 * kMaxOutstandingWrites; ++i) {
    sent.push_back({static_cast<std::uint8_t>(i), 0x5A});
    b.actor->command(SendFrame{a.address, sent.back()});
  }
  settle(1000);
  EXPECT_TRUE(a.listener->frames.empty());
  // This passes the end of the 3 second hold, after which A finishes its dial and takes the
  // stream.
  settle(3000);
  EXPECT_TRUE(a.listener->saw(fmt::format("connected {} true 247", c.address)));
  EXPECT_EQ(a.listener->frames, sent);
  EXPECT_FALSE(b.listener->saw("discarded " + a.address));
}

TEST_F(Actors, AThirdCentralLinkIsRefused) {
  Radio c{medium, host};
  Radio d{medium, host};
  for (Radio* p : {&a, &c, &d}) p->actor->command(StartAdvertising{beacon(9)});
  b.actor->command(StartScan{});
  // The long settle gives B time to sight all three peripherals; otherwise a dial could fail for
  // lack of a sighting and not because of the limit.
  settle(1500);
  for (Radio* p : {&a, &c, &d}) b.actor->command(Connect{p->address});
  b.actor->command(Connect{a.address});
  settle(100);
  EXPECT_TRUE(b.listener->saw(fmt::format("connected {} true 247", a.address)));
  EXPECT_TRUE(b.listener->saw(fmt::format("connected {} true 247", c.address)));
  EXPECT_TRUE(b.listener->saw("dial failed " + d.address));
  // The third dial is turned away before it starts, so no log line says that it is dialing.
  EXPECT_FALSE(b.said(fmt::format("connect({}): dialing", d.address)));
}

TEST(BleText, AddressesUuidsAndSessions) {
  // Only the low 48 bits form the address, so the leading 0xFFFF is left out of the text.
  EXPECT_EQ(format_bt_address(0xFFFF0A1B2C3D4E5F), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(parse_bt_address("0a:1b:2c:3d:4e:5f"), 0x0A1B2C3D4E5FULL);
  // In order: a group too few, a group too many, a short last group, a digit that isn't
  // hexadecimal, and no text at all.
  for (const char* bad : {"0A:1B:2C:3D:4E", "0A:1B:2C:3D:4E:5F:60", "0A:1B:2C:3D:4E:5", "0A:1B:2C:3D:4E:5G", ""})
    EXPECT_FALSE(parse_bt_address(bad)) << bad;
  EXPECT_TRUE(parse_uuid_text(kServiceUuid));
  EXPECT_FALSE(parse_uuid_text("5f3a0002-9c41-4e7b-8d26-b1e04a7c93d"));
  // The prefix is matched without regard to case. The result is the address after the dash, which
  // is the central's, in the upper case used for connection ids.
  EXPECT_EQ(conn_id_of_session("bluetoothle#BluetoothLEc0:a0:00:00:00:01-0a:1b:2c:3d:4e:5f"), "0A:1B:2C:3D:4E:5F");
  EXPECT_FALSE(conn_id_of_session("BluetoothLE#Other-0a:1b:2c:3d:4e:5f"));
  EXPECT_EQ(gatt_status_error(GattStatus::Unreachable, "frame write"),
            "frame write returned GattCommunicationStatus(1) (transient)");
  EXPECT_FALSE(gatt_status_error(GattStatus::Success, "x"));

  // Beacons: service data of the control service, else a beacon-carrying UUID.
  const auto service = service_uuid();
  // UUIDs are sent with the lowest byte first, hence the reversed copy. With nothing behind the
  // UUID the result is a beacon of no bytes, which differs from finding none.
  std::vector<std::uint8_t> only_uuid(service.rbegin(), service.rend());
  EXPECT_EQ(find_beacon({{0x21, only_uuid}}), std::vector<std::uint8_t>{});
  Uuid carrier = service;
  carrier[2] = 0x00, carrier[3] = 0x05, carrier[6] = 0x41, carrier[7] = 0x01;
  for (int i = 8; i < 16; ++i) carrier[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> list(carrier.rbegin(), carrier.rend());
  // The first section's UUID doesn't match the service, so it is passed over and the search goes
  // on to the UUID list.
  auto got = find_beacon({{0x21, std::vector<std::uint8_t>(20, 0)}, {0x07, list}});
  ASSERT_TRUE(got);
  // The nine bytes start with 0x02, and the carrier's last eight bytes leave room for the other
  // eight.
  EXPECT_EQ(got->size(), 9U);
  EXPECT_EQ((*got)[0], 0x02);
  // The list is reversed, so index 16 - 8 = 8 is carrier byte 15 - 8 = 7. It changes from 0x01 to
  // 0x40, which clears bit 0, and the beacon found is one byte shorter.
  list[16 - 8] = 0x40;  // bit 0 of the third group's second byte clear
  got = find_beacon({{0x07, list}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 8U);
}

// The held entry counts towards the 256 but isn't pushed out, although it is the oldest. Of 1 +
// 300 = 301 entries the 45 numbered 0 to 44 go, which leaves 45 to 299, or 255, plus the held one.
TEST(BleSightings, TheRecentSetKeepsTheNewest256AndTheHeldTarget) {
  SightingMemory m;
  m.note_and_hold("held");
  for (int i = 0; i < 300; ++i) m.note_sighting(fmt::format("{}", i));
  EXPECT_EQ(m.size(), 256U);
  EXPECT_TRUE(m.seen("held"));
  EXPECT_TRUE(m.seen("299"));
  EXPECT_FALSE(m.seen("44"));
  EXPECT_TRUE(m.seen("45"));
}

}  // namespace
}  // namespace pn::desktop::ble_radio
