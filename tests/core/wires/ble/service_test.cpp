#include "wires/ble/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "domain/sm/phase_listener.hpp"
#include "platform/net_cost/registry.hpp"
#include "support/eventually.hpp"
#include "support/ble_fakes.hpp"
#include "support/log_capture.hpp"

namespace pn::wires::ble {
namespace {

using namespace std::chrono_literals;

struct Plane : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build(RuntimeOptions{.clock = clock});
  std::shared_ptr<test::FakeBleHost> host = std::make_shared<test::FakeBleHost>();
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  std::shared_ptr<BleControlService> ble = test::make_ble(host, rt, clock);
  std::optional<sm::PhaseReceiver> phases;

  void SetUp() override {
    auto [tx, rx] = sm::phase_channel();
    sm::set_phase_listener(std::move(tx));
    phases.emplace(std::move(rx));
  }
  void TearDown() override {
    ble->async_stop();
    sm::set_phase_listener(std::nullopt);
  }
  void started(const std::string& mode = "everyone") {
    ble->set_radio(radio);
    const std::size_t before = clock->sleepers();
    ASSERT_TRUE(ble->start_plane(mode));
    clock->wait_for_sleepers(before + 1);  // the sweeper's first nap
    radio->clear();
  }
  // The link states published since the last call, as "peer phase".
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (auto& r : phases->drain())
      if (auto* l = std::get_if<sm::LinkStateRecord>(&r)) out.push_back(l->peer_device_id + " " + l->link_state);
    return out;
  }
  std::optional<BleLinkState> state_of(const std::string& key) {
    auto rows = ble->link_rows();
    auto it = rows.find(key);
    return it == rows.end() ? std::nullopt : std::optional(it->second.state);
  }
  // Moves the clock in sweeper-sized steps. The tasks a step woke sleep
  // again before the next one: a sweep that ran a step late would see a
  // later time and shift every sweep after it (one at 21 s then takes a dial
  // before its watchdog). A task that ended sleeps no more, hence the bound.
  void advance_to(std::int64_t ms) {
    while (clock->monotonic_ms() < ms) {
      const auto step = std::min<std::int64_t>(500, ms - clock->monotonic_ms());
      const std::size_t asleep = clock->sleepers();
      clock->advance(std::chrono::milliseconds(step));
      for (int i = 0; i < 500 && clock->sleepers() < asleep; ++i) std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(20ms);
  }
};

TEST_F(Plane, StartingAndStoppingAskTheRadioAndStopEndsTheRoleState) {
  EXPECT_EQ(ble->dial("AA", false).error().message(), "ble not started (no radio); set_ble_radio + start first");
  EXPECT_EQ(ble->start_plane("everyone").error().display(),
            "invalid argument: ble radio not registered (set_ble_radio first)");
  ble->set_radio(radio);
  EXPECT_EQ(ble->dial("AA", false).error().message(), "ble control plane not started (start_ble_control first)");
  for (const char* bad : {"Everyone", "contacts_only", "OFF", " off"})
    EXPECT_EQ(ble->start_plane(bad).error().message(), std::string("unknown ble visibility mode: ") + bad);

  host->key = std::array<std::uint8_t, 32>{};
  const auto tag = visible_tag(*host->key);
  ASSERT_TRUE(ble->start_plane("everyone"));
  EXPECT_EQ(radio->calls(), (std::vector<std::string>{"start_scan", "start_advertising 02" + encoding::to_hex(tag)}));
  EXPECT_TRUE(ble->plane_started());
  EXPECT_EQ(ble->is_scanning_up(), std::nullopt);
  EXPECT_TRUE(ble->can_advertise());
  EXPECT_TRUE(host->saw("availability 1 ble-caps"));

  radio->clear();
  ASSERT_TRUE(ble->stop_plane());
  EXPECT_EQ(radio->calls(), (std::vector<std::string>{"stop_scan", "stop_advertising"}));
  EXPECT_FALSE(ble->plane_started());
  // Nothing would sweep a dial now: dials are refused, not left to wedge.
  EXPECT_EQ(ble->dial("AA", false).error().message(), "ble control plane not started (start_ble_control first)");

  radio->clear();
  ASSERT_TRUE(ble->start_plane("off"));
  EXPECT_EQ(radio->calls(), std::vector<std::string>{"start_scan"});
  EXPECT_FALSE(ble->can_advertise());
  radio->caps = {0, 0, 1, 0};
  radio->clear();
  ASSERT_TRUE(ble->start_plane("everyone"));
  EXPECT_EQ(radio->calls(), std::vector<std::string>{"start_scan"});
}

TEST_F(Plane, DialsAreAdmittedByThePerPeerRuleAndTheCaps) {
  started();
  ASSERT_TRUE(ble->dial("AA", false));
  EXPECT_EQ(radio->calls(), (std::vector<std::string>{"stop_scan", "connect AA"}));
  EXPECT_EQ(published(), std::vector<std::string>{"AA dialing"});
  EXPECT_EQ(ble->dial("AA", false).error().message(), "a GATT link to this peer is already active (per-peer rule)");
  EXPECT_EQ(ble->dial("BB", false).error().message(), "max concurrent BLE links reached (1)");

  // The radio's word that the dial failed frees the slot; a radio that
  // cannot take the connect leaves no row behind.
  ble->on_dial_failed("AA");
  ASSERT_FALSE(state_of("AA"));
  EXPECT_EQ(published(), std::vector<std::string>{"AA down"});
  radio->refuse = "ble radio actor stopped";
  EXPECT_EQ(ble->dial("BB", false).error().message(), "ble radio actor stopped");
  radio->refuse.reset();
  ASSERT_FALSE(state_of("BB"));

  // Several links: the central cap comes first.
  radio->caps = {1, 1, 1, 1};
  started();
  ASSERT_TRUE(ble->dial("AA", false));
  ASSERT_TRUE(ble->dial("BB", false));
  EXPECT_EQ(ble->dial("CC", false).error().message(), "max central BLE links reached (2)");
}

// The radio's calls come after "ble_role lock" is let go: a radio call that
// blocks holds up neither a thread that asks the role state nor one that
// changes it, and the radio still sees the steps in the order they were decided.
TEST_F(Plane, ARadioCallThatBlocksHoldsUpNoOneElseAndTheStepsKeepTheirOrder) {
  started();
  ASSERT_TRUE(ble->dial("AA", false));
  radio->clear();
  std::future<void> stuck;
  std::future<void> second;
  std::future<std::pair<bool, std::size_t>> asks;
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> first{true};
  // Whatever happens below, the hung call is let go before the threads are
  // waited for (the futures above go after this).
  struct Opens {
    std::promise<void>& open;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) open.set_value();
    }
    ~Opens() { now(); }
  } opens{open};
  radio->before_call = [&](const std::string& call) {
    if (call != "start_scan" || !first.exchange(false)) return;
    entered.set_value();
    opened.wait();
  };
  // The dial's end asks the radio to scan and advertise again: that call hangs.
  stuck = std::async(std::launch::async, [&] { ble->on_dial_failed("AA"); });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  asks = std::async(std::launch::async, [&] { return std::pair(ble->plane_started(), ble->link_rows().size()); });
  EXPECT_EQ(asks.wait_for(10s), std::future_status::ready) << "a thread asking the role state waited on the radio";
  // A second change decides its own step and leaves it to the thread whose turn it is.
  second = std::async(std::launch::async, [&] { ble->on_dial_failed("AA"); });
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready) << "a thread changing the role state waited on the radio";
  opens.now();
  stuck.get();
  second.get();
  EXPECT_EQ(asks.get(), std::pair(true, std::size_t{0}));
  const std::string adv = "start_advertising " + encoding::to_hex(ble->beacon_payload());
  EXPECT_EQ(radio->calls(), (std::vector<std::string>{"start_scan", adv, "start_scan", adv}));
  radio->before_call = nullptr;
}

TEST_F(Plane, ALinkThatComesUpIsRegisteredGreetedWithItsMtuAndEndsWhenLost) {
  started();
  ASSERT_TRUE(ble->dial("AA", false));
  radio->clear();
  (void)published();
  ble->handle_link_event("AA", "AA", true, 23);
  EXPECT_EQ(state_of("AA"), BleLinkState::Up);
  EXPECT_EQ(published(), std::vector<std::string>{"AA up"});
  EXPECT_EQ(radio->calls(), (std::vector<std::string>{"stop_advertising", "start_scan"}));
  ASSERT_TRUE(ble->has_conn("AA"));
  // "mtu-adv" in frames of at most 20 bytes, read back by a second reader.
  Reassembly r;
  std::optional<std::string> line;
  for (const auto& f : radio->frames()) {
    EXPECT_LE(f.size(), 20U);
    if (auto got = r.feed(f); got && *got) line = **got;
  }
  EXPECT_EQ(line, R"({"type":"mtu-adv","rxMtu":23})");

  // A second link the peer dialled: one link in all on this radio.
  radio->clear();
  ble->handle_link_event("BB", "BB", false, 185);
  EXPECT_EQ(radio->calls(), std::vector<std::string>{"release BB"});
  EXPECT_FALSE(ble->has_conn("BB"));

  radio->clear();
  ble->on_link_lost("AA");
  EXPECT_FALSE(state_of("AA"));
  EXPECT_EQ(published(), std::vector<std::string>{"AA down"});
  EXPECT_FALSE(ble->has_conn("AA"));
  EXPECT_EQ(radio->calls()[0], "start_scan");
  EXPECT_TRUE(host->saw("wire down AA"));
}

// Device discovery asks a link's liveness of a table built before the wire:
// the wire must fill that one, and a new radio's plane starts it empty.
TEST_F(Plane, TheConnTableItIsGivenSeesItsLinksAndANewPlaneEmptiesIt) {
  auto conns = std::make_shared<BleConnTable>(host);
  ble->async_stop();
  ble = test::make_ble(host, rt, clock, {}, conns);
  started();
  {
    std::lock_guard l(host->m);
    host->handles["peer-a"] = "AA";
  }
  ASSERT_TRUE(ble->dial("AA", false));
  EXPECT_FALSE(conns->has_live_link("peer-a"));
  ble->handle_link_event("AA", "AA", true, 23);
  EXPECT_TRUE(conns->has_live_link("peer-a"));
  EXPECT_TRUE(ble->has_live_link("peer-a"));
  EXPECT_FALSE(conns->has_live_link("peer-b"));

  ble->set_radio(std::make_shared<test::RecordingBleRadio>());
  EXPECT_FALSE(conns->has_live_link("peer-a"));
  EXPECT_FALSE(ble->has_conn("AA"));
}

TEST_F(Plane, ARadioReReportingItsCapsKeepsTheLinkCapOfOne) {
  started();
  ble->on_radio_caps({1, 1, 1, 0});
  ASSERT_TRUE(ble->dial("AA", false));
  ble->handle_link_event("AA", "AA", true, 23);
  EXPECT_EQ(ble->dial("BB", false).error().message(), "max concurrent BLE links reached (1)");
}

TEST_F(Plane, AnUnansweredDialIsAbandonedAtTwentySecondsAndItsPairingFailsAtTwentyFive) {
  test::LogCapture logs;
  started();
  // Between two sweeps, so the watchdog is the first to see the dial's age.
  advance_to(1'000);
  ASSERT_TRUE(ble->register_pending_pairing("AA", PendingBlePairing{"p1"}));
  ASSERT_TRUE(ble->dial("AA", false));
  const std::size_t before = clock->sleepers();
  ble->arm_dial_watchdog("AA");
  clock->wait_for_sleepers(before + 1);
  advance_to(20'900);
  EXPECT_EQ(state_of("AA"), BleLinkState::Dialing);
  advance_to(21'000);
  ASSERT_TRUE(pn::test::eventually([&] { return state_of("AA") == BleLinkState::Abandoned; }));
  auto warned = logs.with_message(
      "dial produced no connect result; un-wedging the role but HOLDING the scan until the adapter reports this "
      "dial's terminal — a wire that still lands inside the grace is adopted");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].field("timeout_s"), "20");
  EXPECT_EQ(warned[0].field("grace_s"), "5");
  EXPECT_EQ(warned[0].field("hold_s"), "10");
  EXPECT_FALSE(host->saw("pairing failed p1: BLE dial timed out (no connect result)"));
  advance_to(25'900);
  EXPECT_FALSE(host->saw("pairing failed p1: BLE dial timed out (no connect result)"));
  advance_to(26'000);
  EXPECT_TRUE(pn::test::eventually([&] { return host->saw("pairing failed p1: BLE dial timed out (no connect result)"); }));
  // The sweeper force-releases the hold within 15 s of the dial's abandon.
  radio->clear();
  advance_to(36'000);
  EXPECT_TRUE(pn::test::eventually([&] { return !state_of("AA"); }));
  EXPECT_FALSE(logs.with_message("BLE adapter never reported a terminal for an abandoned dial; force-releasing its scan hold").empty());
  EXPECT_EQ(radio->calls()[0], "start_scan");
}

TEST_F(Plane, TheSweeperReclaimsStaleDialsAndUnprovenLinks) {
  started();
  ASSERT_TRUE(ble->dial("AA", false));  // no watchdog, as ble_begin_connect dials
  advance_to(25'000);
  EXPECT_TRUE(pn::test::eventually([&] { return state_of("AA") == BleLinkState::Abandoned; }));
  advance_to(40'000);
  ASSERT_TRUE(pn::test::eventually([&] { return !state_of("AA"); }));

  ASSERT_TRUE(ble->dial("BB", false));
  ble->handle_link_event("BB", "BB", true, 185);
  radio->links = std::vector<std::string>{"BB"};
  advance_to(40'000 + 119'000);
  EXPECT_EQ(state_of("BB"), BleLinkState::Up);
  radio->clear();
  advance_to(40'000 + 125'000);
  EXPECT_TRUE(pn::test::eventually([&] { return !state_of("BB"); }));
  EXPECT_EQ(radio->calls()[0], "disconnect BB");

  // A link the pairing service knows is kept; one the radio dropped is reclaimed.
  host->conn_peers["CC"] = "peer-c";
  ASSERT_TRUE(ble->dial("CC", false));
  ble->handle_link_event("CC", "CC", true, 185);
  radio->links = std::vector<std::string>{"CC"};
  advance_to(clock->monotonic_ms() + 130'000);
  EXPECT_EQ(state_of("peer-c"), BleLinkState::Up);
  radio->links = std::vector<std::string>{};
  advance_to(clock->monotonic_ms() + 5'000);
  EXPECT_TRUE(pn::test::eventually([&] { return !state_of("peer-c"); }));
}

TEST_F(Plane, RedialAndWaitHandsOverTheLinkOrTimesOutAtThirtySeconds) {
  started();
  auto none = rt->block_on(ble->redial_and_wait("peer"));
  EXPECT_EQ(none.error().message(),
            "ble transfer reconnect to peer: no known BLE transport address to dial (peer not sighted since pairing)");

  ble->remember_dial_address("peer", "AA");
  auto waiting = rt->spawn(ble->redial_and_wait("peer"));
  ASSERT_TRUE(pn::test::eventually([&] { return state_of("AA") == BleLinkState::Dialing; }));
  ble->handle_link_event("AA", "AA", true, 185);
  auto got = waiting.wait();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "AA");
  EXPECT_TRUE(host->saw("remember AA peer AA"));
  // Now the remembered handle has a raw conn: no dial.
  radio->clear();
  EXPECT_EQ(*rt->block_on(ble->redial_and_wait("peer")), "AA");
  EXPECT_TRUE(radio->calls().empty());

  ble->on_link_lost("AA");
  ble->remember_dial_address("later", "BB");
  auto late = rt->spawn(ble->redial_and_wait("later"));
  ASSERT_TRUE(pn::test::eventually([&] { return state_of("BB") == BleLinkState::Dialing; }));
  std::this_thread::sleep_for(100ms);  // its limit starts right after the dial
  const std::int64_t t0 = clock->monotonic_ms();
  advance_to(t0 + 29'999);
  advance_to(t0 + 30'000);
  auto timed_out = late.wait();
  ASSERT_TRUE(timed_out && !*timed_out);
  EXPECT_EQ(timed_out->error().message(), "ble transfer reconnect to later timed out");
}

TEST_F(Plane, AReaderThatFallsBehindCostsItsConn) {
  started();
  // A link dialled for no paired peer: nothing reads its lines.
  ble->handle_link_event("AA", "AA", true, 185);
  ASSERT_TRUE(ble->has_conn("AA"));
  radio->clear();
  for (std::size_t i = 0; i <= kInboundLineCap && ble->has_conn("AA"); ++i)
    for (const auto& f : build_frames(static_cast<std::uint16_t>(i), R"({"type":"pause","sessionId":"x"})", 182))
      (void)ble->on_frame("AA", f);
  EXPECT_FALSE(ble->has_conn("AA"));
  EXPECT_EQ(radio->calls()[0], "disconnect AA");
  EXPECT_FALSE(state_of("AA"));
}


TEST_F(Plane, WhileThePlaneRunsEachChangeOfNetworkCostSendsProvenLinksBackToADialAndSaysSo) {
  namespace nc = platform::net_cost;
  struct Provider final : nc::NetworkCostProvider {
    std::atomic<std::uint8_t> byte{1};
    std::uint8_t reading() override { return byte.load(); }
  };
  auto provider = std::make_shared<Provider>();
  nc::set_provider(provider);
  (void)nc::current_cost();
  struct Unset {
    ~Unset() {
      nc::set_provider(nullptr);
      (void)nc::current_cost();
    }
  } unset;
  const std::string moved =
      "the network under this device moved \u2014 every proven BLE link now needs a fresh dial before a send rides it";
  test::LogCapture logs;
  started();
  host->conn_peers["AA"] = "peer-a";
  ASSERT_TRUE(ble->dial("AA", false));
  ble->handle_link_event("AA", "AA", true, 185);
  ble->mark_authenticated("AA", std::nullopt, true);
  ASSERT_EQ(state_of("peer-a"), BleLinkState::UpAuth);

  provider->byte = 0;
  (void)nc::current_cost();
  ASSERT_TRUE(pn::test::eventually([&] { return state_of("peer-a") == BleLinkState::Unproven; }));
  ASSERT_TRUE(pn::test::eventually([&] { return logs.with_message(moved).size() == 1; }));
  const auto line = logs.with_message(moved).front();
  EXPECT_EQ(line.target, "pn::wire::ble");
  EXPECT_EQ(line.field("links"), "1");
  EXPECT_EQ(line.field("cause"), "net-cost-changed");

  // A change that moves no link says nothing.
  provider->byte = 3;
  (void)nc::current_cost();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logs.with_message(moved).size(), 1U);
  EXPECT_EQ(state_of("peer-a"), BleLinkState::Unproven);
}


// The plane's timed tasks start on the runtime after the spawn returns; a
// service gone by then must not be touched by them.
TEST(PlaneTasks, ATaskStartedAfterTheServiceIsGoneLeavesItAlone) {
  auto clock = std::make_shared<ManualClock>();
  auto rt = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  auto host = std::make_shared<test::FakeBleHost>();
  auto radio = std::make_shared<test::RecordingBleRadio>();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Holds the one worker, so the plane's tasks stay queued behind it.
  auto blocker = rt->spawn([](std::shared_future<void> f) -> boost::asio::awaitable<void> {
    f.wait();
    co_return;
  }(opened));
  {
    auto ble = test::make_ble(host, rt, clock);
    ble->set_radio(radio);
    ASSERT_TRUE(ble->start_plane("everyone"));
    ASSERT_TRUE(ble->dial("AA", false));
    ble->async_stop();
  }
  gate.set_value();
  EXPECT_TRUE(pn::test::eventually([&] { return blocker.is_finished(); }));
  std::this_thread::sleep_for(50ms);
  clock->advance(std::chrono::seconds(30));
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace pn::wires::ble
