// Failure classes, the heal cooldown book, the heal with its one retry, and
// the relay hint book.
#include "services/sessions/outbound/lane_heal.hpp"
#include "services/pairing/pairing_service.hpp"

#include <gtest/gtest.h>

#include "services/sessions/outbound/relay_hint_book.hpp"
#include "support/log_capture.hpp"

namespace pn::outbound {
namespace {

TEST(LaneHeal, ClassifyFailure) {
  struct Case {
    PnError e;
    FailureClass c;
  };
  const std::vector<Case> cases = {
      {PnError::protocol("same-account KEX: no session-ack after hello retransmits (peer never subscribed)"), FailureClass::Stranded},
      {PnError::transport("same-account KEX: no session-ack after hello retransmits (peer never subscribed)"), FailureClass::Other},
      {PnError::protocol("same-account KEX: peer wire is still serving a previous session (9 sealed frames, no session-ack)"),
       FailureClass::Stranded},
      {PnError::protocol("peer has no cert-KEX responder on this rung"), FailureClass::Stranded},
      {PnError::protocol("trust-lane mismatch: we opened the friend lane, the receiver serves same-account"), FailureClass::TrustLane},
      {PnError::transport("trust-lane mismatch: x"), FailureClass::Other},
      // A prefix test: containment later in the text does not count.
      {PnError::protocol("x trust-lane mismatch"), FailureClass::Other},
      {PnError::transport("direct wi-fi link not formed: host timed out"), FailureClass::Stranded},
      {PnError::transport("the direct wi-fi link not formed"), FailureClass::Other},
      {PnError::transport("peer did not return candidates within 15s"), FailureClass::Stranded},
      {PnError::transport("control wire failed during the candidate exchange: eof"), FailureClass::Stranded},
      {PnError::io("peer did not return candidates within 15s"), FailureClass::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failure(c.e), c.c) << c.e.display();
  EXPECT_TRUE(is_candidate_exchange_failure(PnError::protocol("x no session-ack after hello retransmits")));
  EXPECT_FALSE(is_candidate_exchange_failure(PnError::protocol("peer has no cert-KEX responder on this rung")));
  EXPECT_FALSE(is_candidate_exchange_failure(PnError::transport("direct wi-fi link not formed")));
}

TEST(LaneHeal, CooldownBook) {
  HealCooldowns book;
  EXPECT_TRUE(book.take("a", 1'000));
  EXPECT_FALSE(book.take("a", 1'029));
  EXPECT_TRUE(book.take("a", 1'030));
  HealCooldowns full;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(full.take("p" + std::to_string(i), 100));
  // A refreshed peer keeps its place in the order, so a new peer still
  // pushes it out first; the second earliest goes next.
  EXPECT_TRUE(full.take("p0", 200));
  EXPECT_TRUE(full.take("new", 200));
  EXPECT_EQ(full.size(), 256u);
  EXPECT_TRUE(full.take("p0", 210));  // forgotten, so no cooldown
  EXPECT_EQ(full.size(), 256u);
  EXPECT_TRUE(full.take("p1", 210));  // p1 went when p0 came back
  EXPECT_FALSE(full.take("p3", 110));  // untouched peers keep their cooldown
  EXPECT_FALSE(full.take("new", 210));
}

struct Recorder final : TransferEventListener {
  std::vector<std::string> seen;
  void on_progress(TransferProgress) override {}
  void on_path_dropped(std::string s, std::string f) override { seen.push_back("dropped " + s + "/" + f); }
  void on_path_restored(std::string s, std::string f, std::uint64_t o) override {
    seen.push_back("restored " + s + "/" + f + " " + std::to_string(o));
  }
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string, std::string) override {}
  void on_session_failed(std::string, PnError) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_note_pair(std::string a, std::string b) override { seen.push_back("note " + a + " " + b); }
  void on_transfer_cancelled(std::string, bool) override {}
};

struct FakeHealHost final : HealHost {
  std::vector<std::optional<PeerTrust>> snapshots;  // answered in order, the last one repeats
  std::size_t next = 0;
  std::vector<std::string> steps;
  std::optional<std::string> peer_account;
  std::int64_t now = 10'000;
  HealCooldowns book;

  std::optional<PeerTrust> classify_device(const std::string&) override {
    auto s = snapshots[std::min(next, snapshots.size() - 1)];
    ++next;
    return s;
  }
  Status pull_roster() override {
    steps.push_back("roster");
    return fail(PnError::transport("server down"));
  }
  Status refresh_friend_graph() override {
    steps.push_back("friends");
    return {};
  }
  std::optional<std::string> account_of_device(const std::string&) override { return peer_account; }
  std::string own_account_id() override { return "own"; }
  Status refetch_friend_keys(const std::string& a) override {
    steps.push_back("keys " + a);
    return {};
  }
  std::int64_t unix_now_secs() override { return now; }
  HealCooldowns& cooldowns() override { return book; }
};

const PnError kDivergence = PnError::protocol("trust-lane mismatch: we opened the same-account lane, the receiver serves friend");

TEST(LaneHeal, RetriesOnceWhenTheRefreshChangedThePeer) {
  FakeHealHost host;
  host.snapshots = {PeerTrust{1, "friend-acct"}, PeerTrust{0, "own"}};
  host.peer_account = "friend-acct";
  auto listener = std::make_shared<Recorder>();
  int attempts = 0;
  std::function<Result<int>()> attempt = [&]() -> Result<int> {
    if (++attempts == 1) return fail(kDivergence);
    return 7;
  };
  pn::test::LogCapture logs;
  auto r = run_with_lane_heal<int>(host, "peer", "label", listener, attempt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(host.steps, (std::vector<std::string>{"roster", "friends", "keys friend-acct"}));
  EXPECT_EQ(listener->seen, (std::vector<std::string>{"note label tier-mismatch", "dropped label/", "restored label/ 0"}));
  EXPECT_FALSE(logs.with_message("lane heal: roster pull failed: transport error: server down").empty());
}

TEST(LaneHeal, UnchangedSnapshotReturnsTheFirstError) {
  FakeHealHost host;
  host.snapshots = {PeerTrust{1, "a"}};
  int attempts = 0;
  std::function<Result<int>()> attempt = [&]() -> Result<int> {
    ++attempts;
    return fail(kDivergence);
  };
  pn::test::LogCapture logs;
  auto r = run_with_lane_heal<int>(host, "peer", "label", nullptr, attempt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kDivergence.message());
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(logs.with_message("the refresh changed nothing — the divergence is not ours to fix").empty());
}

TEST(LaneHeal, SecondDivergenceIsNotHealedAgainAndCooldownSkipsTheRefresh) {
  FakeHealHost host;
  host.snapshots = {std::nullopt, PeerTrust{0, "own"}};
  int attempts = 0;
  std::function<Result<int>()> attempt = [&]() -> Result<int> {
    ++attempts;
    return fail(PnError::protocol("trust-lane mismatch: second"));
  };
  ASSERT_TRUE(host.book.take("peer", host.now - 10));  // a heal 10 s ago
  pn::test::LogCapture logs;
  auto r = run_with_lane_heal<int>(host, "peer", "label", nullptr, attempt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "trust-lane mismatch: second");
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(host.steps.empty());
  EXPECT_FALSE(logs.with_message("lane heal: trust refresh for this peer is in cooldown — not re-querying the server").empty());
  // Other failures are returned without any heal.
  FakeHealHost quiet;
  quiet.snapshots = {std::nullopt};
  std::function<Result<int>()> other = [] () -> Result<int> { return fail(PnError::transport("refused")); };
  EXPECT_EQ(run_with_lane_heal<int>(quiet, "peer", "l", nullptr, other).error().message(), "refused");
  EXPECT_EQ(quiet.next, 1u);
}

TEST(RelayHintBook, ReplacesInPlaceAndEvictsTheOldest) {
  RelayHintBook book;
  for (int i = 0; i < 64; ++i) book.remember("p" + std::to_string(i), false);
  book.remember("p0", true);  // keeps its place: still the oldest
  EXPECT_EQ(book.hint("p0"), true);
  book.remember("p64", true);
  EXPECT_EQ(book.size(), 64u);
  EXPECT_FALSE(book.hint("p0").has_value());
  EXPECT_EQ(book.hint("p1"), false);
  EXPECT_EQ(book.hint("p64"), true);
  book.forget("p1");
  book.forget("absent");
  EXPECT_EQ(book.size(), 63u);
  book.remember("p65", false);
  EXPECT_EQ(book.size(), 64u);
  EXPECT_TRUE(book.hint("p2").has_value());  // no eviction needed below the cap
}

}  // namespace
}  // namespace pn::outbound
