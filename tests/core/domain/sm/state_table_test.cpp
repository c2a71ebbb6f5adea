/*
 * Checks the state tables, which hold one state per key, together with the transitions they log
 * and the rules for radios, app lifecycle and peer Wi-Fi built on them. A manual clock drives time
 * and a log capture collects the output, so a test changes a row, advances the clock, then
 * compares rows and log events. Applying a state returns a transition when the state changed and
 * nothing otherwise. Held time counts from the moment the row entered its state. Expiry runs
 * through on_peer_wifi_event, so the clock must be advanced before that call.
 */
#include "domain/sm/state_table.hpp"

#include <gtest/gtest.h>

#include "domain/sm/tables.hpp"
#include "support/log_capture.hpp"

namespace pn::sm {
namespace {

using namespace std::chrono_literals;

// Tests share this clock with the table they build, so time moves only through advance and held
// times come out as exact numbers.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  pn::test::LogCapture log;

  std::vector<pn::test::CapturedEvent> transitions() const { return log.with_message(std::string(kTransitionMessage)); }
  std::vector<pn::test::CapturedEvent> unknown_rows() const { return log.with_message(std::string(kUnknownRowMessage)); }
};

// Fields are compared by position, so their order in the log event is part of what is checked. The
// size check comes first because a shorter event would be indexed past its end; it returns from
// this helper only, and the calling test goes on.
void expect_fields(const pn::test::CapturedEvent& e, const std::vector<std::pair<std::string, std::string>>& want) {
  ASSERT_EQ(e.fields.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(e.fields[i].name, want[i].first);
    EXPECT_EQ(e.fields[i].value, want[i].second) << want[i].first;
  }
  EXPECT_EQ(e.target, "pn::sm");
  EXPECT_EQ(e.level, pn::log::Level::Debug);
}

TEST(StateTable, TransitionsCarryHeldTimeAndAreLoggedUniformly) {
  Fixture f;
  PeerWifiLinkTable table(f.clock);
  // Both parts are longer than the log shows: the 64-character id is logged as its first 16
  // characters, and the 19-digit session as its first 12 digits.
  const PeerWifiLinkTable::Key key{std::string(64, 'a'), PeerWifiLane::Join, 1234567890123456789ULL};
  // Time passes before the row exists, which shows that the first transition reports 0 held and
  // not the age of the table.
  f.clock->advance(1000ms);
  auto t1 = table.apply_logged(key, PeerWifiLinkSpec::State::Consent, {}, "open");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->held_ms, 0);
  EXPECT_EQ(t1->from, std::nullopt);
  // The row entered Consent at 1000 ms and leaves it at 4500 ms, so 3500 ms were held.
  f.clock->advance(3500ms);
  auto t2 = table.apply_logged(key, PeerWifiLinkSpec::State::Forming, {}, "consent granted");
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->held_ms, 3500);
  auto t3 = table.remove_logged(key, "formation failed");
  ASSERT_TRUE(t3);
  EXPECT_EQ(t3->to, std::nullopt);

  const auto lines = f.transitions();
  ASSERT_EQ(lines.size(), 3u);
  expect_fields(lines[0], {{"sm", "peer_wifi_link"},
                           {"id", std::string(16, 'a')},
                           {"role", "join"},
                           {"session", "123456789012"},
                           {"from", "None"},
                           {"to", "Some(Consent)"},
                           {"held_ms", "0"},
                           {"cause", "open"}});
  expect_fields(lines[1], {{"sm", "peer_wifi_link"},
                           {"id", std::string(16, 'a')},
                           {"role", "join"},
                           {"session", "123456789012"},
                           {"from", "Some(Consent)"},
                           {"to", "Some(Forming)"},
                           {"held_ms", "3500"},
                           {"cause", "consent granted"}});
  EXPECT_EQ(lines[2].field("to"), "None");
  EXPECT_EQ(lines[2].field("from"), "Some(Forming)");
}

TEST(StateTable, SameStateUpdatesExtrasOnlyAndAbsentRowsChangeNothing) {
  Fixture f;
  RadioAvailTable table(f.clock);
  const RadioAvailTable::Key key{"ble", {}, {}};
  table.apply_logged(key, RadioAvailSpec::State::Available, {false}, "ble-radio-phase");
  f.clock->advance(700ms);
  // Applying the state the row already has returns no transition and logs nothing, but still
  // stores the new extras.
  EXPECT_FALSE(table.apply_logged(key, RadioAvailSpec::State::Available, {true}, "ble-caps"));
  const auto row = table.get(key);
  ASSERT_TRUE(row);
  // The row was made at 0 ms and updated at 700 ms; a since_ms of 700 would mean that an update of
  // extras restarted the held time.
  EXPECT_EQ(row->since_ms, 0) << "the state did not change";
  EXPECT_TRUE(row->extras.provisional);
  EXPECT_FALSE(table.remove_logged({"wifi-ap", {}, {}}, "gone"));
  // The one transition is the creation; the same-state update and the removal of an absent key
  // added none.
  EXPECT_EQ(f.transitions().size(), 1u);
  // The role and session of a table without them log as empty texts.
  EXPECT_EQ(f.transitions()[0].field("role"), "");
  EXPECT_EQ(f.transitions()[0].field("session"), "");
}

TEST(StateTable, HeldTimeSaturates) {
  // 10 minus the smallest int64 lies above the range and clamps to the maximum; in the next line,
  // -10 minus the largest lies below it and clamps to the minimum.
  EXPECT_EQ(held_between(std::numeric_limits<std::int64_t>::min(), 10), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(held_between(std::numeric_limits<std::int64_t>::max(), -10), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(held_between(1000, 4500), 3500);
}

TEST(RadioAvail, ProvisionalUpdatesYieldToFirmOnes) {
  Fixture f;
  RadioAvailTable table(f.clock);
  using S = RadioAvailSpec::State;
  const RadioAvailTable::Key ble{"ble", {}, {}};
  // A provisional report may create the row and be replaced by anything.
  EXPECT_TRUE(radio_avail_update(table, "ble", S::NoApi, true, radio_cause::kBleCaps));
  EXPECT_TRUE(radio_avail_update(table, "ble", S::Available, true, radio_cause::kBleCaps));
  EXPECT_TRUE(radio_avail_update(table, "ble", S::Off, false, radio_cause::kBleRadioPhase));
  // The firm Off now stands, so a provisional report is refused, while the firm Denied below may
  // still replace it.
  EXPECT_FALSE(radio_avail_update(table, "ble", S::Available, true, radio_cause::kBleCaps));
  EXPECT_EQ(table.get(ble)->state, S::Off);
  EXPECT_TRUE(radio_avail_update(table, "ble", S::Denied, false, radio_cause::kBleRadioPhase));
  EXPECT_EQ(table.get(ble)->state, S::Denied);
}

TEST(AppLifecycle, OutOfOrderEdgesAreReportedNotApplied) {
  Fixture f;
  AppLifecycleTable table(f.clock);
  using S = AppLifecycleSpec::State;
  EXPECT_TRUE(record_lifecycle_edge(table, S::Foreground, 7));
  EXPECT_FALSE(record_lifecycle_edge(table, S::Background, 6));
  // An equal number is refused like a lower one, so an edge must carry a number above the last one
  // applied, here 7.
  EXPECT_FALSE(record_lifecycle_edge(table, S::Background, 7));
  EXPECT_EQ(table.get({"app", {}, {}})->state, S::Foreground);
  ASSERT_EQ(f.unknown_rows().size(), 2u);
  expect_fields(f.unknown_rows()[0], {{"sm", "app_lifecycle"},
                                      {"id", "app"},
                                      {"session", ""},
                                      {"stale", "true"},
                                      {"cause", "out-of-order lifecycle edge"}});
  EXPECT_TRUE(record_lifecycle_edge(table, S::Background, 8));
  // The two refused edges left no transition, only the unknown-row events checked above.
  ASSERT_EQ(f.transitions().size(), 2u);
  EXPECT_EQ(f.transitions()[1].field("cause"), "lifecycle edge");
  // Compared with the previous draw and not with a fixed number, so numbers drawn earlier in the
  // process do not matter.
  const auto a = next_lifecycle_seq();
  EXPECT_EQ(next_lifecycle_seq(), a + 1);
}

TEST(PeerWifiLink, RowsExpireByHowLongTheyHeldTheirState) {
  Fixture f;
  PeerWifiLinkTable table(f.clock);
  using S = PeerWifiLinkSpec::State;
  auto key = [](std::string id) { return PeerWifiLinkTable::Key{std::move(id), PeerWifiLane::Host, 1}; };
  // Serves only as a pointer to compare later. The empty deleter keeps the shared_ptr from
  // destroying the fixture, which lives on the stack.
  auto formation = std::shared_ptr<const services::peer_wifi::FormationRecord>(
      reinterpret_cast<const services::peer_wifi::FormationRecord*>(&f), [](const auto*) {});
  on_peer_wifi_event(table, [&](auto& rows, auto& out) {
    for (auto [id, state] : {std::pair{"consent", S::Consent}, {"forming", S::Forming}, {"up", S::Up}})
      out.push_back(*rows.apply(key(id), state, {}, peer_wifi_cause::kOpen));
    rows.find_mut(key("forming"))->extras.formation = formation;
  });
  f.clock->advance(34'999ms);
  // The callback does nothing, so whatever changes in this call comes from expiry. At 34'999 ms
  // all three rows remain; one millisecond more removes Consent, so the bound itself counts as
  // expired.
  on_peer_wifi_event(table, [](auto&, auto&) {});
  EXPECT_EQ(table.size(), 3u);
  f.clock->advance(1ms);
  on_peer_wifi_event(table, [](auto&, auto&) {});
  EXPECT_FALSE(table.get(key("consent")));
  f.clock->advance(205'000ms);  // Forming has held 240 s
  on_peer_wifi_event(table, [](auto&, auto&) {});
  // At 240'000 ms Forming moves to Draining instead of vanishing. The drain then has its own
  // 15'000 ms, counted from this change.
  ASSERT_EQ(table.get(key("forming"))->state, S::Draining);
  EXPECT_EQ(table.get(key("forming"))->extras.formation, formation) << "the formation record stays";
  f.clock->advance(14'999ms);
  on_peer_wifi_event(table, [](auto&, auto&) {});
  EXPECT_TRUE(table.get(key("forming")));
  f.clock->advance(1ms);
  on_peer_wifi_event(table, [](auto&, auto&) {});
  EXPECT_FALSE(table.get(key("forming")));
  f.clock->advance(10'000'000ms);
  on_peer_wifi_event(table, [](auto&, auto&) {});
  EXPECT_EQ(table.get(key("up"))->state, S::Up) << "Up never expires";

  // Shows the order of the transitions and that the events in between logged nothing more; the row
  // in Up adds only its open.
  std::vector<std::string> causes;
  for (const auto& e : f.transitions()) causes.push_back(*e.field("cause"));
  EXPECT_EQ(causes, (std::vector<std::string>{"open", "open", "open", "consent expired", "formation ceiling",
                                              "drain expired"}));
}

TEST(Tables, TheSevenTablesAndTheirStates) {
  EXPECT_EQ(RadioAvailTable::name(), "radio_avail");
  EXPECT_EQ(PeerPresenceTable::name(), "peer_presence");
  EXPECT_EQ(GuidedStepTable::name(), "guided_step");
  EXPECT_EQ(BleLinkTable::name(), "ble_link");
  EXPECT_EQ(AppLifecycleTable::name(), "app_lifecycle");
  EXPECT_EQ(PeerWifiLinkTable::name(), "peer_wifi_link");
  EXPECT_EQ(RadioAvailTable::state_text(RadioAvailSpec::State::NoApi), "Some(NoApi)");
  EXPECT_EQ(PeerPresenceTable::state_text(PeerPresenceSpec::State::Stale), "Some(Stale)");
  EXPECT_EQ(GuidedStepTable::state_text(GuidedStepSpec::State::ServerP2p), "Some(ServerP2p)");
  EXPECT_EQ(GuidedStepSpec::role_text(GuidedPath::LanDirect), "lan-direct");
  EXPECT_EQ(BleLinkTable::state_text(BleLinkSpec::State::UpAuth), "Some(UpAuth)");
  EXPECT_EQ(PeerWifiLinkSpec::role_text(PeerWifiLane::Awdl), "awdl");
  // Both calls must give the same object, so its callers share one table.
  EXPECT_EQ(&radio_avail_table(), &radio_avail_table());
}

}  // namespace
}  // namespace pn::sm
