/*
 * Drives PeerTransferTable, which keeps one row per peer, role and session and answers events with
 * an ordered list of outcomes. Rows enter through apply or through the handles made by arm, and
 * events then read, remove or mark the rows of one peer. Row changes are logged as transitions
 * with a cause, and changes of a peer's combined phase go to the registered listener with a
 * growing generation. A manual clock and a log capture make ages and causes exact.
 */
#include "domain/sm/peer_transfer.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace pn::sm {
namespace {

using namespace std::chrono_literals;
using S = PeerTransferTable::State;
using R = TransferRole;
using E = PeerTransferEvent;
using C = PeerTransferOutcomeCode;

// The two overloads differ in the text: without one the outcome compares equal only to another
// without text.
PeerTransferOutcome o(C c) { return {c, std::nullopt}; }
PeerTransferOutcome o(C c, std::string t) { return {c, std::move(t)}; }

struct RowSpec {
  std::string peer;
  R role;
  std::string session;
  S state;
  std::optional<std::string> external;
};

class PeerTransfer : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<PeerTransferTable> table = std::make_shared<PeerTransferTable>(clock);
  pn::test::LogCapture log;

  void rows(const std::vector<RowSpec>& specs) {
    // The cause is arm for rows made here, the same word the session handles log, so tests that
    // inspect the log clear it first or filter it.
    for (const auto& r : specs) table->apply({r.peer, r.role, r.session}, r.state, r.external, "arm");
  }
  // The role is not part of the text, so a sender and a receiver of one session would look the
  // same. The order is that of the table, not of insertion.
  std::vector<std::string> remaining() {
    std::vector<std::string> out;
    for (const auto& r : table->rows()) out.push_back(r.key.id + "/" + r.key.session);
    return out;
  }
};

TEST_F(PeerTransfer, EventTable) {
  struct Case {
    std::string name;
    std::vector<RowSpec> rows;
    E event;
    PeerTransferOutcomes want;
    std::vector<std::string> left;
  };
  // The external id tells apart rows that are otherwise alike. A local sender without one still
  // lets nack-own-reply apply at once, while a sender or receiver from an outside session makes it
  // defer.
  const RowSpec p_neg{"p", R::Sender, "s1", S::Negotiating, std::nullopt};
  // Here the external id is a card's id, which comes back in WithdrawCard when the row is ended.
  const RowSpec p_card{"p", R::Receiver, "s2", S::AwaitingConsent, "card-2"};
  const RowSpec p_card_b{"p", R::Receiver, "s3", S::AwaitingConsent, "card-3"};
  const RowSpec p_active{"p", R::Receiver, "s4", S::Active, "s4"};
  const RowSpec p_ext_sender{"p", R::Sender, "s5", S::DecidingPath, "s5"};
  // Belongs to another peer. Events are sent for p, so this row must survive them and must not
  // count as a flow of p.
  const RowSpec q_neg{"q", R::Sender, "t1", S::Negotiating, std::nullopt};
  // Three rules explain the end cases. An Active row makes the answer No and keeps all rows, even
  // those not Active. A session that is not found gives an empty list. Otherwise the peer's rows
  // all go: s1 gives Released, the two cards give one WithdrawCard each, and Yes closes the list.
  // Naming a session in end only checks that it exists.
  const std::vector<Case> cases = {
      {"end of an unknown session", {p_neg}, E::end("nope"), {}, {"p/s1"}},
      {"end while a flow is Active", {p_neg, p_active}, E::end("s1"), {o(C::No)}, {"p/s1", "p/s4"}},
      {"end releases and withdraws cards",
       {p_neg, p_card, p_card_b, q_neg},
       E::end(),
       {o(C::Released), o(C::WithdrawCard, "card-2"), o(C::WithdrawCard, "card-3"), o(C::Yes)},
       {"q/t1"}},
      {"end with a known session", {p_neg}, E::end("s1"), {o(C::Released), o(C::Yes)}, {}},
      {"unpair without flows", {}, E::unpair(), {o(C::Yes)}, {}},
      {"unpair withdraws", {p_card}, E::unpair(), {o(C::WithdrawCard, "card-2"), o(C::Yes)}, {}},
      {"block while Active", {p_active}, E::block(), {o(C::No)}, {"p/s4"}},
      {"nack-own-reply, no rows", {}, E::nack_own_reply(), {o(C::ApplyNow)}, {}},
      {"nack-own-reply, local senders", {p_neg}, E::nack_own_reply(), {o(C::ApplyNow)}, {"p/s1"}},
      {"nack-own-reply, outside session", {p_ext_sender}, E::nack_own_reply(), {o(C::Defer)}, {"p/s5"}},
      {"nack-own-reply, a receiver", {p_neg, p_card}, E::nack_own_reply(), {o(C::Defer)}, {"p/s1", "p/s2"}},
      {"nack-foreign, no rows", {q_neg}, E::nack_foreign(3), {o(C::ApplyNow)}, {"q/t1"}},
      {"nack-foreign, rows", {p_neg}, E::nack_foreign(3), {o(C::Defer)}, {"p/s1"}},
      {"stalled, unknown session", {p_neg}, E::stalled("zz"), {}, {"p/s1"}},
      {"stalled", {p_neg, p_card}, E::stalled("s2"), {o(C::Released)}, {"p/s1"}},
      {"manifest-done removes either role",
       {p_neg, RowSpec{"p", R::Receiver, "s1", S::Active, "s1"}},
       E::manifest_done("s1"),
       {o(C::Released)},
       {}},
      {"link-dropped, no such sender", {p_card}, E::link_dropped("s2"), {o(C::Yes)}, {"p/s2"}},
      {"link-dropped, not negotiating", {p_ext_sender}, E::link_dropped("s5"), {o(C::Yes)}, {"p/s5"}},
      {"link-dropped, negotiating", {p_neg}, E::link_dropped("s1"), {o(C::RedialOnce)}, {"p/s1"}},
      {"accept, rows, link down", {p_neg}, E::accept(false), {o(C::RedialBeforeStart)}, {"p/s1"}},
      {"accept, rows, link up", {p_neg}, E::accept(true), {o(C::Yes)}, {"p/s1"}},
      {"accept, no rows", {q_neg}, E::accept(false), {o(C::Yes)}, {"q/t1"}},
      {"sweep, rows", {p_neg}, E::sweep(), {o(C::FlowsRunning)}, {"p/s1"}},
      {"sweep, none", {q_neg}, E::sweep(), {o(C::NoFlows)}, {"q/t1"}},
      {"consented, Active", {p_neg, p_active}, E::consented(), {o(C::Yes)}, {"p/s1", "p/s4"}},
      {"consented, not Active", {p_card}, E::consented(), {o(C::No)}, {"p/s2"}},
      {"cleared, rows", {p_neg}, E::cleared(1), {}, {"p/s1"}},
      {"cleared, nothing recorded", {}, E::cleared(1), {}, {}},
      {"consent-tick, fresh", {p_card}, E::consent_tick(0), {}, {"p/s2"}},
      {"negotiation-tick, fresh", {p_neg}, E::negotiation_tick(0), {}, {"p/s1"}},
  };
  for (const auto& c : cases) {
    // A fresh table for each case, so rows, redial counts and deferrals can't leak into the next
    // one.
    table = std::make_shared<PeerTransferTable>(clock);
    rows(c.rows);
    EXPECT_EQ(table->apply_event("p", c.event), c.want) << c.name;
    EXPECT_EQ(remaining(), c.left) << c.name;
  }
}

TEST_F(PeerTransfer, UnknownSessionsAreReportedNotApplied) {
  rows({{"p", R::Sender, "s1", S::Negotiating, std::nullopt}});
  // Arming the row has logged a transition of its own, which would spoil the last check.
  log.clear();
  EXPECT_TRUE(table->apply_event("p", E::manifest_done("0123456789abcdef")).empty());
  const auto lines = log.with_message(std::string(kUnknownRowMessage));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("sm"), "peer_transfer");
  EXPECT_EQ(lines[0].field("id"), "p");
  // The log holds only the first 12 characters of the session id.
  EXPECT_EQ(lines[0].field("session"), "0123456789ab");
  EXPECT_EQ(lines[0].field("stale"), "true");
  EXPECT_EQ(lines[0].field("cause"), "manifest-done");
  EXPECT_TRUE(log.with_message(std::string(kTransitionMessage)).empty());
}

TEST_F(PeerTransfer, TicksRemoveStaleRows) {
  rows({{"p", R::Receiver, "old-card", S::AwaitingConsent, "card-1"},
        {"p", R::Receiver, "old-local", S::AwaitingConsent, std::nullopt},
        {"p", R::Sender, "old-neg", S::Negotiating, std::nullopt},
        {"p", R::Sender, "deciding", S::DecidingPath, std::nullopt}});
  // The four rows above are now 60,000 ms old, and the row added next starts at age zero.
  clock->advance(60'000ms);
  rows({{"p", R::Sender, "new-neg", S::Negotiating, std::nullopt}});
  const std::int64_t t0 = clock->monotonic_ms();
  // Ticks carry their own time, so the clock need not move. old-neg has an age of 89,999 ms here
  // and stays; one millisecond later it reaches 90,000 and is removed. new-neg is only 30,000 ms
  // old by then.
  EXPECT_TRUE(table->apply_event("p", E::negotiation_tick(t0 + 29'999)).empty());
  EXPECT_EQ(table->apply_event("p", E::negotiation_tick(t0 + 30'000)), (PeerTransferOutcomes{o(C::Released), o(C::Yes)}));
  EXPECT_EQ(remaining(), (std::vector<std::string>{"p/deciding", "p/new-neg", "p/old-card", "p/old-local"}));
  // Consent rows have a far longer limit, and this tick looks only at them: new-neg is long past
  // its own limit but stays, since only a negotiation tick removes it.
  EXPECT_TRUE(table->apply_event("p", E::consent_tick(1'799'999)).empty());
  // A row with a card reports CardExpired before its Released. The row without an external id has
  // no card to name and gives Released alone.
  EXPECT_EQ(table->apply_event("p", E::consent_tick(1'800'000)),
            (PeerTransferOutcomes{o(C::CardExpired, "card-1"), o(C::Released), o(C::Released)}));
  EXPECT_EQ(remaining(), (std::vector<std::string>{"p/deciding", "p/new-neg"})) << "DecidingPath is never stale";
  std::vector<std::string> causes;
  // Only removals have None as the target state, which leaves out the arming transitions.
  for (const auto& e : log.with_message(std::string(kTransitionMessage)))
    if (e.field("to") == "None") causes.push_back(*e.field("cause"));
  EXPECT_EQ(causes, (std::vector<std::string>{"negotiation-stuck", "consent-card-expired", "consent-card-expired"}));
}

TEST_F(PeerTransfer, ASendingSessionIsRedialledOnce) {
  rows({{"p", R::Sender, "s1", S::Negotiating, std::nullopt}});
  log.clear();
  // The first drop is counted and answered with the single redial.
  EXPECT_EQ(table->apply_event("p", E::link_dropped("s1")), PeerTransferOutcomes{o(C::RedialOnce)});
  // With these the session has seen 301 drops, but the count stops at 255. It must not wrap,
  // because a count back at zero would look like a session that was never redialled.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(table->apply_event("p", E::link_dropped("s1")), PeerTransferOutcomes{o(C::Yes)});
  EXPECT_EQ(table->rows()[0].extras.redials, 255);
  EXPECT_TRUE(log.events().empty()) << "counting redials is no transition";
  // A present row keeps its count and external id when applied again.
  table->apply({"p", R::Sender, "s1"}, S::DecidingPath, "other", "path");
  EXPECT_EQ(table->rows()[0].extras.redials, 255);
  EXPECT_EQ(table->rows()[0].extras.external_id, std::nullopt);
}

TEST_F(PeerTransfer, DeferralsAreCappedAtThirtyTwoPeers) {
  for (int i = 0; i < 33; ++i) {
    const std::string peer = "peer" + std::to_string(i);
    // A foreign nack is deferred only while the peer has rows; without one the answer would be
    // ApplyNow and nothing would be recorded.
    rows({{peer, R::Sender, "s", S::Negotiating, std::nullopt}});
    EXPECT_EQ(table->apply_event(peer, E::nack_foreign(100 + i)), PeerTransferOutcomes{o(C::Defer)});
  }
  // The 33rd peer was told Defer like the others, but its generation was not recorded.
  EXPECT_EQ(table->deferrals(), 32u);
  // A recorded peer's generation is replaced even at the cap.
  EXPECT_EQ(table->apply_event("peer0", E::nack_foreign(7)), PeerTransferOutcomes{o(C::Defer)});
  // cleared gives nothing while the peer still has rows, so they must go before the checks below.
  for (int i : {0, 5, 32}) table->remove({"peer" + std::to_string(i), R::Sender, "s"}, "clear");
  EXPECT_TRUE(table->apply_event("peer32", E::cleared(132)).empty()) << "never recorded";
  // The nack above replaced 100 with 7, so 100 is stale. The call still takes the record out,
  // which is why the matching 7 finds nothing on the next line.
  EXPECT_TRUE(table->apply_event("peer0", E::cleared(100)).empty()) << "the generation was replaced";
  EXPECT_TRUE(table->apply_event("peer0", E::cleared(7)).empty()) << "taken out by the last cleared";
  // Recorded as 100 + 5 and never replaced, so the generation matches and the deferred work is
  // due.
  EXPECT_EQ(table->apply_event("peer5", E::cleared(105)), PeerTransferOutcomes{o(C::ApplyNow)});
  // 32 less the records of peer0 and peer5.
  EXPECT_EQ(table->deferrals(), 30u);
}

TEST_F(PeerTransfer, PhasesArePublishedInOrderOfTheChanges) {
  auto rx = table->register_listener();
  // The published phase sums up all rows of the peer. A waiting receiver outranks the deciding
  // sender, and Active outranks both; removing the receiver falls back to negotiating, and
  // removing the last row gives idle. Seven calls yield six records, because the last one changes
  // nothing.
  table->apply({"p", R::Sender, "s1"}, S::DecidingPath, std::nullopt, "arm");
  table->apply({"p", R::Receiver, "s2"}, S::AwaitingConsent, std::nullopt, "arm");
  table->apply({"p", R::Receiver, "s2"}, S::Active, std::nullopt, "set");
  table->remove({"p", R::Receiver, "s2"}, "clear");
  table->remove({"p", R::Sender, "s1"}, "clear");
  table->apply({"p", R::Sender, "s1"}, S::DecidingPath, std::nullopt, "same state twice");
  table->apply({"p", R::Sender, "s1"}, S::DecidingPath, std::nullopt, "no transition");
  std::vector<std::string> phases;
  std::uint64_t last_gen = 0;
  for (auto& r : rx.drain()) {
    auto& rec = std::get<TransferPhaseRecord>(r);
    EXPECT_EQ(rec.peer_device_id, "p");
    // Strictly greater, so a listener can discard a record that is older than what it has.
    EXPECT_GT(rec.generation, last_gen);
    last_gen = rec.generation;
    phases.emplace_back(peer_phase_text(rec.phase));
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"negotiating", "awaiting-consent", "active", "negotiating", "idle",
                                              "negotiating"}));
  // Link states share the slot and the generation counter.
  publish_link_state("p", "up");
  auto link = std::get<LinkStateRecord>(*rx.try_recv());
  // The next number exactly: the call that made no transition used up no generation.
  EXPECT_EQ(link.generation, last_gen + 1);
  EXPECT_EQ(link.link_state, "up");
}

TEST_F(PeerTransfer, RegisteringReplaysEveryPeerOnceInIdOrder) {
  rows({{"zed", R::Sender, "a", S::Negotiating, std::nullopt},
        {"amy", R::Receiver, "b", S::AwaitingConsent, std::nullopt},
        {"amy", R::Sender, "c", S::Active, std::nullopt},
        {"max", R::Sender, "d", S::DecidingPath, std::nullopt}});
  // Registering queues one record per peer with rows, taken from the rows of that moment: amy,
  // max, zed. amy has two rows but gets a single record, for the stronger phase.
  auto first = table->register_listener();
  auto second = table->register_listener();  // replaces the first
  // Comes after the second registration, so it reaches only that listener, as a live record behind
  // its replay.
  table->apply({"max", R::Sender, "d"}, S::Active, std::nullopt, "set");
  EXPECT_EQ(first.drain().size(), 3u) << "only the replay before it was replaced";
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& r : second.drain()) {
    auto& rec = std::get<TransferPhaseRecord>(r);
    got.emplace_back(rec.peer_device_id, peer_phase_text(rec.phase));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"amy", "active"}, {"max", "negotiating"}, {"zed", "negotiating"}, {"max", "active"}}));
}

TEST_F(PeerTransfer, ARecordForAGoneReceiverIsDropped) {
  {
    // The receiver dies at the end of this block while the table still has it registered; the next
    // phase change must cope with that.
    auto rx = table->register_listener();
  }
  table->apply({"p", R::Sender, "s"}, S::Negotiating, std::nullopt, "arm");  // nobody listens: no harm
  auto [tx, rx] = phase_channel();
  {
    // Moving the receiver into a shorter scope destroys it while the sending end is alive, and
    // push then reports false.
    auto gone = std::move(rx);
  }
  EXPECT_FALSE(tx.push(TransferPhaseRecord{"p", PeerPhase::Idle, 1}));
}

TEST_F(PeerTransfer, SessionHandlesAndGuards) {
  {
    // An id passed in serves both as the session and as the external id.
    auto s = arm(table, "p", R::Receiver, "outside-id", S::AwaitingConsent);
    EXPECT_EQ(table->rows().at(0).extras.external_id, "outside-id");
    EXPECT_EQ(table->rows().at(0).state, S::AwaitingConsent);
    // Moves the existing row to Active; the handle still owns it, and the row goes when the handle
    // does.
    s.set();
    EXPECT_EQ(table->rows().at(0).state, S::Active);
  }
  EXPECT_TRUE(table->rows().empty()) << "a dropped handle leaves no row";

  // Without an id the table side makes one up, marked by a leading ~, and the row has no external
  // id. This is what tells a local session from an outside one.
  auto local = arm(table, "p", R::Sender, std::nullopt);
  EXPECT_EQ(local.session_id().front(), '~');
  EXPECT_EQ(table->rows().at(0).extras.external_id, std::nullopt);
  auto other = arm(table, "p", R::Sender, std::nullopt);
  // Two local sessions with one peer need different ids, or they would share a row.
  EXPECT_NE(other.session_id(), local.session_id());
  // Removes the row at once; the row of the other handle is untouched.
  local.clear();
  EXPECT_EQ(table->rows().size(), 1u);

  {
    // A guard with a state puts a row in when it is dropped instead of removing one. The row does
    // not exist before the block ends, and it gets the session as its external id.
    RowGuard restore(table, {"p", R::Receiver, "sess"}, S::AwaitingConsent);
    RowGuard taken(table, {"p", R::Sender, other.session_id()});
    // Taking the guard disarms it, so the sender's row outlives the block.
    EXPECT_TRUE(taken.take());
  }
  const auto r = table->rows();
  ASSERT_EQ(r.size(), 2u);
  // Rows sort by role before session: the sender's id begins with ~, which comes after s, yet its
  // row is first.
  EXPECT_EQ(r[1].key.session, "sess");
  EXPECT_EQ(r[1].state, S::AwaitingConsent);
  EXPECT_EQ(r[1].extras.external_id, "sess");

  // Read while local and other are still alive, so their own drops are not in the list.
  std::vector<std::string> causes;
  for (const auto& e : log.with_message(std::string(kTransitionMessage))) causes.push_back(*e.field("cause"));
  // The taken guard left no entry, and local appears once, for its clear.
  EXPECT_EQ(causes, (std::vector<std::string>{"arm", "set", "guard-drop", "arm", "arm", "clear", "guard-restore"}));
  EXPECT_EQ(log.with_message(std::string(kTransitionMessage)).front().field("role"), "receiver");
}

TEST(PeerTransferOutcomes, Queries) {
  const PeerTransferOutcomes list{o(C::Released), o(C::WithdrawCard, "a"), o(C::Yes)};
  EXPECT_TRUE(has_outcome(list, o(C::WithdrawCard, "a")));
  EXPECT_FALSE(has_outcome(list, o(C::WithdrawCard, "b")));
  EXPECT_FALSE(has_outcome(list, C::WithdrawCard)) << "an outcome with a text matches the same text only";
  EXPECT_FALSE(is_busy(list));
  // These three are the answers that hold a request back; Released, WithdrawCard and Yes in the
  // list above do not count as busy.
  for (C busy : {C::No, C::Defer, C::FlowsRunning}) EXPECT_TRUE(is_busy({o(busy)}));
  EXPECT_EQ(outcome_name(C::RedialBeforeStart), "RedialBeforeStart");
  EXPECT_EQ(E::negotiation_tick(0).name(), "negotiation-tick");
  EXPECT_EQ(peer_transfer_event_from_name("nack-own-reply"), PeerTransferEventKind::NackOwnReply);
}

}  // namespace
}  // namespace pn::sm
