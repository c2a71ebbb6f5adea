// A formation attempt's bookkeeping over a fake port on a manual clock: the
// start's busy rule, consent, the end of an attempt (counted, remembered,
// torn down or held), the hold's single release, the releases that expiries
// ask for, and the core sink's link reports.
#include "services/peer_wifi/formation.hpp"

#include <gtest/gtest.h>

#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "support/fake_peer_wifi_port.hpp"

namespace pn::peer_wifi {
namespace {

const std::string kMe = "0000000000000000000000000000000000000000000000000000000000000001";
// Error texts name a peer by the first eight digits of its id, so these two appear below as
// aaaabbbb and 11110000.
const std::string kFormationPeer = "aaaabbbbccccddddeeeeffff00001111aaaabbbbccccddddeeeeffff00001111";
const std::string kOther = "1111000022223333444455556666777788889999aaaabbbbccccddddeeeeffff";
const std::string kSession = "00112233445566778899aabbccddeeff";

// The counters are not part of a rig, so tests compare against a value read at their start instead
// of expecting absolute numbers.
std::uint64_t counter(std::string_view name) { return obs::metrics::value(name); }

struct Listener final : PeerWifiLinkListener {
  std::vector<std::pair<std::string, PeerWifiLinkState>> states;
  int caps_changed = 0;
  void on_link_state(std::string link, PeerWifiLinkState state) override { states.emplace_back(link, state); }
  void on_capabilities_changed() override { ++caps_changed; }
};

// A formation of its own on a manual clock, with a fake port registered.
struct FormationRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Declared before formation, which is built on it. Every LinkTable made over this table, in
  // row() or for a sink, sees the same rows.
  sm::PeerWifiLinkTable table{clock};
  // A FormationState of its own keeps one test's failures from quarantining peers in another.
  Formation formation{LinkTable{table}, std::make_shared<FormationState>(), clock};
  std::shared_ptr<test::FakePeerWifiPort> port = std::make_shared<test::FakePeerWifiPort>();
  // The adapter is registered globally, so the destructor clears it and the listener even when an
  // ASSERT leaves the test early.
  FormationRig() { platform::peer_wifi::set_adapter(port); }
  ~FormationRig() {
    platform::peer_wifi::set_adapter(nullptr);
    platform::peer_wifi::set_link_listener(nullptr);
  }
  FormationContext ctx(const std::string& peer = kFormationPeer) {
    control::PeerWifiCapsAdv caps;
    caps.can_host_ap = caps.can_join_ap = true;
    return {caps, caps, kMe, peer, kSession};
  }
  // Leaves the attempt in Consent; the caller moves it on with record_outcome. If the start was
  // refused, the EXPECT reports it and std::get throws.
  LinkKey started(const std::string& peer = kFormationPeer, ElectedLane lane = ElectedLane::Host) {
    auto k = formation.start_attempt(ctx(peer), lane);
    EXPECT_TRUE(std::holds_alternative<LinkKey>(k));
    return std::get<LinkKey>(k);
  }
  std::optional<LinkRow> row(const LinkKey& k) { return LinkTable{table}.row(k); }
  void advance(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }
};

// Only the peer address is filled in, the one part of the link these tests read.
ConfirmedLink confirmed() { return ConfirmedLink{nullptr, std::nullopt, PeerAddr(boost::asio::ip::make_address("10.99.0.2"), 53317)}; }

TEST(PeerWifiFormationAttempt, AStartWhileAnotherAttemptWaitsIsRefusedAndNewGenerationsGrow) {
  FormationRig r;
  const LinkKey first = r.started();
  EXPECT_EQ(r.row(first)->state, LinkState::Consent);
  auto second = r.formation.start_attempt(r.ctx(kOther), ElectedLane::Join);
  ASSERT_TRUE(std::holds_alternative<PeerWifiError>(second));
  // The text names the peer being asked for, not the one whose attempt is in the way.
  EXPECT_EQ(error_text(std::get<PeerWifiError>(second)),
            "this device already has a direct Wi-Fi group, so none with 11110000");
  // A refused consent ends the attempt; the next one may start, with a later generation.
  auto refused = r.formation.record_outcome(first, false);
  // record_outcome returns the error that ends the attempt, or nothing when forming may go on, so
  // ASSERT_FALSE on it elsewhere means consent was accepted.
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_text(*refused), "no consent to form a direct Wi-Fi link with device aaaabbbb");
  EXPECT_FALSE(r.row(first));
  const LinkKey third = r.started(kOther);
  // The first row is gone by now, yet its generation is not used again.
  EXPECT_GT(third.generation, first.generation);
  EXPECT_FALSE(r.formation.record_outcome(third, true));
  EXPECT_EQ(r.row(third)->state, LinkState::Forming);
  // Consent is recorded once: the row no longer waits for it.
  EXPECT_TRUE(r.formation.record_outcome(third, true));
}

TEST(PeerWifiFormationAttempt, AFailedAttemptIsCountedRememberedAndTornDown) {
  FormationRig r;
  const auto failed0 = counter(metric::kPeerWifiFormationsFailed);
  const auto formed0 = counter(metric::kPeerWifiGroupsFormed);
  // The failures fall 0 s and 10 s after the start and the loop ends at 20 s, so the begin after
  // it is still within 30 s of the first.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(std::holds_alternative<ElectedLane>(r.formation.begin(r.ctx())));
    const LinkKey k = r.started();
    ASSERT_FALSE(r.formation.record_outcome(k, true));
    auto out = r.formation.finish(k, PeerWifiError{StageFailed{"host", "radio busy"}});
    ASSERT_TRUE(std::holds_alternative<PeerWifiError>(out));
    EXPECT_EQ(error_text(std::get<PeerWifiError>(out)), "peer wi-fi host failed: radio busy");
    EXPECT_FALSE(r.row(k)) << "a failed attempt leaves no row";
    // The port is asked to tear down by generation even though the attempt never reached Up.
    ASSERT_FALSE(r.port->torn_down().empty());
    EXPECT_EQ(r.port->torn_down().back(), k.generation);
    r.advance(10'000);
  }
  EXPECT_EQ(counter(metric::kPeerWifiFormationsFailed) - failed0, 2u);
  EXPECT_EQ(counter(metric::kPeerWifiGroupsFormed), formed0);
  // Two failures within 30 s: the peer is quarantined until the first is 30 s old.
  auto refused = r.formation.begin(r.ctx());
  ASSERT_TRUE(std::holds_alternative<PeerWifiError>(refused));
  EXPECT_TRUE(std::holds_alternative<Quarantined>(std::get<PeerWifiError>(refused)));
  // Now 30 s after the first failure but only 20 s after the second, and the peer is let through.
  r.advance(10'000);
  EXPECT_TRUE(std::holds_alternative<ElectedLane>(r.formation.begin(r.ctx())));
}

TEST(PeerWifiFormationAttempt, AFormedGroupIsHeldUntilReleasedOnceWhateverTheCalls) {
  FormationRig r;
  const auto formed0 = counter(metric::kPeerWifiGroupsFormed);
  const auto teardowns0 = counter(metric::kPeerWifiTeardowns);
  const LinkKey k = r.started();
  ASSERT_FALSE(r.formation.record_outcome(k, true));
  // finish takes either an error or a confirmed link and answers in kind: the error comes back, a
  // link becomes a GroupHold that keeps the group up.
  auto out = r.formation.finish(k, confirmed());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<GroupHold>>(out));
  auto hold = std::get<std::shared_ptr<GroupHold>>(out);
  EXPECT_EQ(counter(metric::kPeerWifiGroupsFormed) - formed0, 1u);
  EXPECT_EQ(r.row(k)->state, LinkState::Up);
  EXPECT_TRUE(r.port->torn_down().empty()) << "a held group stays up";
  ASSERT_TRUE(hold->link());
  EXPECT_EQ(hold->link()->peer.address().to_string(), "10.99.0.2");

  hold->release();
  hold->release();
  EXPECT_EQ(r.row(k)->state, LinkState::Draining);
  hold.reset();  // the drop after a release tears down nothing more
  // The whole list is compared, so a second teardown from the repeated release() would show here.
  EXPECT_EQ(r.port->torn_down(), std::vector<std::uint64_t>{k.generation});
  EXPECT_EQ(counter(metric::kPeerWifiTeardowns) - teardowns0, 1u);

  // A hold that is only dropped releases too.
  r.advance(20'000);
  const LinkKey k2 = r.started(kOther);
  ASSERT_FALSE(r.formation.record_outcome(k2, true));
  { auto dropped = r.formation.finish(k2, confirmed()); }
  // Only the last entry is checked, since the port's record still holds the teardown of k.
  EXPECT_EQ(r.port->torn_down().back(), k2.generation);
  EXPECT_EQ(counter(metric::kPeerWifiTeardowns) - teardowns0, 2u);
}

TEST(PeerWifiFormationAttempt, AFormingRowPastItsCeilingIsTornDownByTheNextEvent) {
  FormationRig r;
  // Teardowns now report an error, which must not keep the stale row from draining and then going.
  r.port->set_script({.teardown_error = "the radio said no"});
  const LinkKey stale = r.started();
  ASSERT_FALSE(r.formation.record_outcome(stale, true));
  // 240 s is the limit for Forming. Advancing the clock changes no row by itself; limits are
  // applied when the next event reaches the table.
  r.advance(240'000);
  // The next start expires the stale row (draining, its group released) and is not busy.
  const LinkKey fresh = r.started(kOther);
  EXPECT_EQ(r.row(stale)->state, LinkState::Draining);
  EXPECT_EQ(r.port->torn_down(), std::vector<std::uint64_t>{stale.generation});
  // This brings the stale row to its 15 s draining limit, at 255 s in all. The record_outcome that
  // follows is the event that removes it, while fresh has used only 15 s of its 35 s for consent.
  r.advance(15'000);
  (void)r.formation.record_outcome(fresh, true);
  EXPECT_FALSE(r.row(stale));
  // The same generation is released twice, once on entering Draining and once on removal, so a
  // port has to accept a repeated teardown.
  EXPECT_EQ(r.port->torn_down(), (std::vector<std::uint64_t>{stale.generation, stale.generation}));
}

TEST(PeerWifiFormationAttempt, TheSinkUpdatesRowsAndTellsThePageOfTheLatestAttemptOnly) {
  FormationRig r;
  auto listener = std::make_shared<Listener>();
  platform::peer_wifi::set_link_listener(listener);
  // The sink works on the rig's table, so its reports change the rows that row() reads.
  CoreSink sink{LinkTable{r.table}};
  const LinkKey older = r.started();
  ASSERT_FALSE(r.formation.record_outcome(older, true));
  (void)r.formation.finish(older, confirmed());  // the hold goes at once: row Draining
  // One second leaves the older row inside its 15 s draining limit, so both rows exist when the
  // reports arrive.
  r.advance(1'000);
  const LinkKey newer = r.started(kOther);
  ASSERT_FALSE(r.formation.record_outcome(newer, true));

  sink.link_state(newer.generation, ReportUp{"10.99.0.1", "10.99.0.2"});
  EXPECT_EQ(r.row(newer)->local_ip, "10.99.0.1");
  // Down removes the older row even though the page is not told.
  sink.link_state(older.generation, ReportDown{"gone"});
  EXPECT_FALSE(r.row(older));
  ASSERT_EQ(listener->states.size(), 1u) << "the older attempt's report stays off the page";
  // The page knows a link by its generation, written as decimal text.
  EXPECT_EQ(listener->states[0].first, std::to_string(newer.generation));
  EXPECT_EQ(listener->states[0].second.kind, PeerWifiLinkState::Kind::Up);
  EXPECT_EQ(listener->states[0].second.local_ip, "10.99.0.1");
  // This notice carries no generation, so the latest-attempt rule does not apply to it.
  sink.capabilities_changed();
  EXPECT_EQ(listener->caps_changed, 1);
}

// No rig is used here, because the core sink has to be installed before the adapter is registered;
// the test clears both registrations itself at its end.
TEST(PeerWifiFormationAttempt, ThePortGetsTheSinkWhenRegisteredAndWhenListenersAre) {
  auto port = std::make_shared<test::FakePeerWifiPort>();
  install_core_sink();
  platform::peer_wifi::set_adapter(port);
  auto first = port->sink();
  ASSERT_TRUE(first);
  // Emptied on purpose: finding the same sink again below shows that registering a listener hands
  // it to the port once more.
  port->set_sink(nullptr);
  platform::peer_wifi::set_link_listener(std::make_shared<Listener>());
  EXPECT_EQ(port->sink(), first);
  platform::peer_wifi::set_link_listener(nullptr);
  platform::peer_wifi::set_adapter(nullptr);
}

}  // namespace
}  // namespace pn::peer_wifi
