// Two BLE control wires on two radio actors on one in-process medium: the
// sightings, a dial that comes up on both sides, lines framed to the
// link's MTU, and a radio that powers off.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ble_medium/local_stack.hpp"
#include "ble_medium/medium.hpp"
#include "ble_radio/actor.hpp"
#include "ble_radio/text.hpp"
#include "domain/crypto/encoding.hpp"
#include "support/ble_fakes.hpp"
#include "support/eventually.hpp"
#include "wires/ble/service.hpp"

namespace pn::desktop::ble_radio {
namespace {

using ble_medium::Medium;
using wires::ble::BleControlService;
using wires::ble::BleLinkState;

// The medium is driven by the test's thread alone (it is not made for two):
// what the radios post from the runtime's threads waits in an inbox that
// advance() moves onto the medium a millisecond at a time.
struct MediumHost final : ActorHost {
  explicit MediumHost(Medium& m) : medium(m), driver(std::this_thread::get_id()) {}
  void post(std::function<void()> work) override { after(0, std::move(work)); }
  void after(std::uint64_t ms, std::function<void()> work) override {
    if (std::this_thread::get_id() == driver) {
      medium.schedule(ms, std::move(work));
      return;
    }
    std::lock_guard lock(mutex);
    inbox.emplace_back(ms, std::move(work));
  }
  void advance(std::uint64_t ms) {
    drain();
    for (std::uint64_t i = 0; i < ms; ++i) {
      medium.advance(1);
      drain();
    }
  }
  void drain() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> took;
    {
      std::lock_guard lock(mutex);
      took.swap(inbox);
    }
    for (auto& [ms, work] : took) medium.schedule(ms, std::move(work));
  }
  Medium& medium;
  const std::thread::id driver;
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> inbox;
};

// The core's radio port over an actor the medium drives; it keeps the sizes
// of the frames it was asked to send.
class ActorRadio final : public BleRadio {
 public:
  ActorRadio(std::shared_ptr<MediumHost> host, std::shared_ptr<RadioActor> actor, std::shared_ptr<RadioCells> cells)
      : host_(std::move(host)), actor_(std::move(actor)), cells_(std::move(cells)) {}
  std::vector<std::size_t> frame_sizes() {
    std::lock_guard lock(sizes_mutex_);
    return frame_sizes_;
  }
  BleRadioCapsReport capabilities() override {
    return cells_->caps_byte.load() == 2 ? BleRadioCapsReport{1, 1, 1, 0} : BleRadioCapsReport{0, 0, 1, 0};
  }
  std::uint8_t availability() override { return 1; }
  std::uint32_t max_central_links() override { return 2; }
  std::optional<std::vector<std::string>> live_link_ids() override {
    auto out = *cells_->central_links.lock();
    for (const auto& p : *cells_->peripheral_links.lock()) out.push_back(p);
    return out;
  }
  Status connect(const std::string& t) override { return queue(Connect{t}); }
  Status disconnect(const std::string& c) override { return queue(Disconnect{c}); }
  Status release_peripheral(const std::string& c) override { return queue(ReleasePeripheral{c}); }
  Status start_scan() override { return queue(StartScan{}); }
  Status stop_scan() override { return queue(StopScan{}); }
  Status start_advertising(std::span<const std::uint8_t> b) override {
    return queue(StartAdvertising{{b.begin(), b.end()}});
  }
  Status stop_advertising() override { return queue(StopAdvertising{}); }
  Status send_frame(const std::string& c, std::span<const std::uint8_t> f) override {
    {
      std::lock_guard lock(sizes_mutex_);  // sends come from the runtime's threads
      frame_sizes_.push_back(f.size());
    }
    return queue(SendFrame{c, {f.begin(), f.end()}});
  }

 private:
  Status queue(RadioCommand c) {
    host_->post([a = actor_, c = std::move(c)]() mutable { a->command(std::move(c)); });
    return {};
  }
  std::shared_ptr<MediumHost> host_;
  std::shared_ptr<RadioActor> actor_;
  std::shared_ptr<RadioCells> cells_;
  std::mutex sizes_mutex_;
  std::vector<std::size_t> frame_sizes_;
};

struct Side {
  Side(Medium& m, std::shared_ptr<MediumHost> host, std::shared_ptr<SafeRuntime> rt, std::shared_ptr<Clock> clock,
       std::uint8_t key_fill)
      : fake(std::make_shared<test::FakeBleHost>()), cells(std::make_shared<RadioCells>(2)) {
    fake->key.emplace();
    fake->key->fill(key_fill);
    ble = test::make_ble(fake, rt, clock);
    listener = ble->radio_listener();
    actor = RadioActor::create(host, cells, listener, ActorOptions{false, false, [](const std::string&) {}});
    actor->set_stack(ble_medium::make_local_stack(m, actor->sink()));
    address = format_bt_address(m.listing().back().address);
    radio = std::make_shared<ActorRadio>(host, actor, cells);
    ble->set_radio(radio);
    actor->start();
  }
  std::optional<BleLinkState> state_of(const std::string& key) {
    auto rows = ble->link_rows();
    auto it = rows.find(key);
    return it == rows.end() ? std::nullopt : std::optional(it->second.state);
  }
  std::shared_ptr<test::FakeBleHost> fake;
  std::shared_ptr<RadioCells> cells;
  std::shared_ptr<BleControlService> ble;
  std::shared_ptr<BleRadioListener> listener;
  std::shared_ptr<RadioActor> actor;
  std::shared_ptr<ActorRadio> radio;
  std::string address;
};

struct TwoRadios : ::testing::Test {
  Medium medium;
  std::shared_ptr<MediumHost> host = std::make_shared<MediumHost>(medium);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build(RuntimeOptions{.clock = clock});
  Side a{medium, host, rt, clock, 0x0A};
  Side b{medium, host, rt, clock, 0x0B};
  void advance(std::uint64_t ms) { host->advance(ms); }
  void TearDown() override {
    a.ble->async_stop();
    b.ble->async_stop();
    // The runtime ends here, on this thread, before the medium goes: a last
    // handle dropped by a task on a worker would leave the workers running
    // frames whose radios still hang on the medium.
    a.ble.reset();
    b.ble.reset();
    EXPECT_TRUE(test::eventually([&] { return rt.use_count() == 1; })) << rt.use_count();
  }
};

TEST_F(TwoRadios, TheySeeEachOtherLinkAndCarryLinesFramedToTheMtu) {
  medium.set_max_pdu(*parse_bt_address(a.address), 20);
  medium.set_max_pdu(*parse_bt_address(b.address), 20);
  advance(10);
  ASSERT_TRUE(a.ble->start_plane("everyone"));
  ASSERT_TRUE(b.ble->start_plane("everyone"));
  advance(2500);
  EXPECT_EQ(a.ble->is_scanning_up(), true);
  EXPECT_EQ(a.ble->is_advertising_up(), true);
  const auto b_tag = encoding::to_hex(wires::ble::visible_tag(*b.fake->key));
  EXPECT_TRUE(a.fake->saw(fmt::format("sighting {} {} true", b.address, b_tag)));
  // A device's own beacon never reaches its resolver.
  EXPECT_FALSE(b.fake->saw(fmt::format("sighting {} {} true", b.address, b_tag)));

  ASSERT_TRUE(a.ble->dial(b.address, false));
  EXPECT_EQ(a.state_of(b.address), BleLinkState::Dialing);
  advance(200);
  EXPECT_EQ(a.state_of(b.address), BleLinkState::Up);
  EXPECT_EQ(b.state_of(a.address), BleLinkState::Up);
  ASSERT_TRUE(b.ble->link_rows().at(a.address).inbound);

  // B's lines are read by the listener of the link A dialled; A's, with no
  // paired peer behind the link, wait for a reader.
  auto to_a = b.ble->raw_conn(a.address);
  ASSERT_TRUE(to_a);
  const std::string line = R"({"type":"pause","sessionId":"a-longer-session-id-than-one-frame-holds"})";
  ASSERT_TRUE(to_a->write_line(line));
  advance(200);
  auto from_b = a.ble->raw_conn(b.address);
  ASSERT_TRUE(from_b);
  EXPECT_EQ(from_b->try_recv_line(), line);
  EXPECT_EQ(from_b->frame_budget(), 20U);
  for (auto* side : {&a, &b})
    for (auto size : side->radio->frame_sizes()) EXPECT_LE(size, 20U);
  EXPECT_GE(b.radio->frame_sizes().size(), 4U);

  // B's radio goes off: A's link ends and A scans and advertises again.
  medium.set_power(*parse_bt_address(b.address), false);
  advance(200);
  EXPECT_FALSE(a.state_of(b.address));
  EXPECT_FALSE(a.ble->has_conn(b.address));
  EXPECT_TRUE(a.fake->saw("wire down " + b.address));
  medium.set_power(*parse_bt_address(b.address), true);
  a.fake->events.clear();
  advance(3000);
  EXPECT_TRUE(a.fake->saw(fmt::format("sighting {} {} true", b.address, b_tag)));
}

// Both dial at once and the medium lets both connects go in one instant:
// each radio hears the other's link only after its own came up. The side
// with the greater token drops its own link for the inbound one, the other
// refuses the inbound and keeps its own: one link stays, on both sides.
TEST_F(TwoRadios, ACrossConnectReleasedTogetherKeepsOneLink) {
  const auto a_tag = encoding::to_hex(wires::ble::visible_tag(*a.fake->key));
  const auto b_tag = encoding::to_hex(wires::ble::visible_tag(*b.fake->key));
  a.fake->tokens[b.address] = b_tag;
  b.fake->tokens[a.address] = a_tag;
  advance(10);
  ASSERT_TRUE(a.ble->start_plane("everyone"));
  ASSERT_TRUE(b.ble->start_plane("everyone"));
  advance(2500);
  auto& greater = a_tag > b_tag ? a : b;
  auto& smaller = a_tag > b_tag ? b : a;
  for (auto* side : {&a, &b}) medium.set_connect_mode(*parse_bt_address(side->address), ble_medium::ConnectMode::Held);
  ASSERT_TRUE(greater.ble->dial(smaller.address, false));
  ASSERT_TRUE(smaller.ble->dial(greater.address, false));
  advance(500);
  EXPECT_EQ(greater.state_of(smaller.address), BleLinkState::Dialing);
  EXPECT_EQ(smaller.state_of(greater.address), BleLinkState::Dialing);
  ASSERT_EQ(medium.release_held(), 2U);
  for (int i = 0; i < 50; ++i) {
    advance(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  const auto g_rows = greater.ble->link_rows();
  ASSERT_EQ(g_rows.size(), 1U);
  EXPECT_TRUE(g_rows.begin()->second.inbound);
  EXPECT_EQ(g_rows.begin()->second.cause, "inbound-tiebreak");
  EXPECT_EQ(g_rows.begin()->second.state, BleLinkState::Up);
  const auto s_rows = smaller.ble->link_rows();
  ASSERT_EQ(s_rows.size(), 1U);
  EXPECT_FALSE(s_rows.begin()->second.inbound);
  EXPECT_EQ(s_rows.begin()->second.state, BleLinkState::Up);
  std::size_t links = 0;
  for (const auto& s : medium.listing()) {
    links += s.central_links.size();
    if (format_bt_address(s.address) == smaller.address)
      EXPECT_EQ(s.central_links, std::vector<std::uint64_t>{*parse_bt_address(greater.address)});
  }
  EXPECT_EQ(links, 1U);
  EXPECT_TRUE(greater.ble->has_conn(smaller.address));
  EXPECT_TRUE(smaller.ble->has_conn(greater.address));

  // The link that stayed carries lines both ways: the greater side's reader
  // answers a stranger's reconnect-hello with the NACK.
  ASSERT_TRUE(smaller.ble->raw_conn(greater.address)->write_line(R"({"type":"reconnect-hello"})"));
  std::vector<std::string> at_smaller;
  for (int i = 0; i < 200 && at_smaller.empty(); ++i) {
    advance(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    while (auto l = smaller.ble->raw_conn(greater.address)->try_recv_line()) at_smaller.push_back(*l);
  }
  EXPECT_EQ(at_smaller, std::vector<std::string>{R"({"type":"unknown-peer","sessionId":""})"});
}

// Two paired devices: the dialler's challenge is answered over the medium,
// the dialler alone registers the conn, and on both sides the row stands
// under the peer, proven: the answerer checked the dialler's proof.
TEST_F(TwoRadios, ThePairedDiallerProvesTheLinkAndOnlyItRegistersTheConn) {
  const std::string a_id(64, 'a'), b_id(64, 'b');
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5C);
  a.fake->own_id = a_id;
  b.fake->own_id = b_id;
  a.fake->pairing_keys[b_id] = key;
  b.fake->pairing_keys[a_id] = key;
  advance(10);
  ASSERT_TRUE(a.ble->start_plane("everyone"));
  ASSERT_TRUE(b.ble->start_plane("everyone"));
  advance(2500);
  a.ble->remember_dial_address(b_id, b.address);
  ASSERT_TRUE(a.ble->dial(b.address, false));
  // The medium moves 4 s at most; the links' threads get 30 s to catch up
  // with it on a loaded machine.
  int steps = 0;
  ASSERT_TRUE(pn::test::eventually(
      [&] {
        if (steps++ < 200) advance(20);
        return a.ble->pairing_proven(b.address);
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(a.state_of(b_id), BleLinkState::UpAuth);
  EXPECT_FALSE(b.ble->is_authenticated(a.address));
  EXPECT_EQ(b.state_of(a_id), BleLinkState::UpAuth);
  EXPECT_FALSE(b.state_of(a.address));
  EXPECT_TRUE(b.fake->saw("conn peer " + a.address + " " + a_id));

  // A peer whose key differs is answered with the NACK and stays unproven.
  medium.set_power(*parse_bt_address(b.address), false);
  advance(200);
  medium.set_power(*parse_bt_address(b.address), true);
  b.fake->pairing_keys[a_id].fill(0x11);
  advance(2500);
  ASSERT_TRUE(a.ble->dial(b.address, false));
  for (int i = 0; i < 100; ++i) {
    advance(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The link's threads may still be catching up with the medium's time on a
  // loaded machine: the challenge is opened once they have.
  EXPECT_TRUE(pn::test::eventually([&] { return a.ble->has_pending_challenge(b.address); }, std::chrono::seconds(30)));
  EXPECT_TRUE(a.ble->has_conn(b.address));
  EXPECT_FALSE(a.ble->is_authenticated(b.address));
}

}  // namespace
}  // namespace pn::desktop::ble_radio
