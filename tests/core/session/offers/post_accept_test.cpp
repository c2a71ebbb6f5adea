/*
 * Tests the retry ladder that runs after an offer is accepted, with a fake sending side and a
 * manually advanced clock. A test starts the ladder with begin, waits until it is blocked in an
 * attempt or a pause, advances time by an exact amount, and then checks log messages, attempt
 * counts and listener calls. The ladder works on other threads, so the fakes guard their state
 * with a mutex and the tests poll for a state before moving the clock.
 */
#include "session/offers/post_accept.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "platform/posix/file_storage.hpp"

namespace pn::offers {
namespace {

using namespace std::chrono_literals;

// Records what the ladder tells the offer listener. Each fallback is flattened to
// "id/session/peer", so one string comparison checks all three arguments and their order.
struct Page final : TransferOfferListener {
  std::mutex m;
  std::vector<std::string> fallbacks;
  int sessions_started = 0;
  void on_transfer_fallback_available(std::string_view id, std::string_view session, std::string_view peer) override {
    std::lock_guard l(m);
    fallbacks.push_back(std::string(id) + "/" + std::string(session) + "/" + std::string(peer));
  }
  void on_offer_session_started(std::string_view, std::string_view) override {
    std::lock_guard l(m);
    ++sessions_started;
  }
  void on_transfer_history_changed() override {}
  void on_settings_changed() override {}
};

// Ignores every event. Progress that keeps an attempt alive must therefore be noticed by the
// listener the ladder hands to send, not by this one.
struct Quiet final : TransferEventListener {
  void on_progress(TransferProgress) override {}
  void on_path_dropped(std::string, std::string) override {}
  void on_path_restored(std::string, std::string, std::uint64_t) override {}
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string, std::string) override {}
  void on_session_failed(std::string, PnError) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_transfer_cancelled(std::string, bool) override {}
};

// Each attempt blocks until released with a result, or returns its scripted one.
struct Side final : PostAcceptSide {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::optional<Status>> script;  // none: block
  std::optional<Status> released;
  int attempts = 0;
  bool live_session = false;
  // Listener from the latest attempt, through which a test reports progress as a real transfer
  // would. It is null until the first send.
  std::shared_ptr<TransferEventListener> relay;
  std::vector<std::string> failed;
  // Being a set, it collapses repeats: a size of one after several attempts means they all used
  // the same id.
  std::set<std::array<std::uint8_t, 16>> session_ids;

  // Fails in every test, yet sends are still attempted, so the attempts here do not depend on a
  // signalling client.
  Status ensure_signal_client() override { return fail(PnError::transport("no signalling server")); }
  void recipient_online(const std::string&) override {}
  std::shared_ptr<TransferEventListener> auto_send_listener() override { return std::make_shared<Quiet>(); }
  Status send(const std::string&, const PendingSend&, std::shared_ptr<TransferEventListener> r,
              const std::array<std::uint8_t, 16>& id) override {
    std::unique_lock l(m);
    const int n = attempts++;
    relay = r;
    session_ids.insert(id);
    // An empty entry and an index past the end both fall through to the wait. With the script
    // {none, x, y}, attempt 0 blocks, attempt 1 returns x and attempt 2 returns y.
    if (n < static_cast<int>(script.size()) && script[n]) return *script[n];
    // Waiting gives up the mutex, so attempt_count and release can run while a send is blocked.
    // The released result is never cleared, so a later unscripted attempt returns it at once.
    cv.wait(l, [&] { return released.has_value(); });
    return *released;
  }
  // True tells the ladder that a live session was cancelled, which makes it leave early; false
  // lets it go on to its next pause.
  bool cancel_live_session(const std::string&) override { return live_session; }
  void record_failed(const std::string& id, const PendingSend&, std::int64_t, const PnError& e) override {
    std::lock_guard l(m);
    failed.push_back(id + ": " + e.message());
  }
  void release(Status s) {
    std::lock_guard l(m);
    released = std::move(s);
    cv.notify_all();
  }
  int attempt_count() {
    std::lock_guard l(m);
    return attempts;
  }
  std::vector<std::string> failures() {
    std::lock_guard l(m);
    return failed;
  }
};

// Member order matters: the clock precedes the runtime, and the book, side and runtime precede the
// ladder built from them. The log capture exists before any test can call begin, so no ladder
// message is missed.
struct Fixture {
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> runtime = SafeRuntime::build({.worker_threads = 1, .clock = clock}).value();
  std::shared_ptr<OfferListenerSlot> slot = std::make_shared<OfferListenerSlot>("offer listener lock");
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::shared_ptr<OfferBook> book =
      std::make_shared<OfferBook>(std::make_shared<platform::posix::FileStorage>(dir.path()), slot, clock);
  std::shared_ptr<Side> side = std::make_shared<Side>();
  std::shared_ptr<PostAccept> ladder = std::make_shared<PostAccept>(book, side, runtime, clock);
  test::LogCapture logs;

  Fixture() {
    *slot->lock() = page;
    FileMeta m;
    m.file_name = "a.bin";
    m.size = 10;
    book->add("offer-1", PendingSend{std::string(64, 'b'), std::string(32, 'h'), {{m, "/tmp/a.bin"}}, std::nullopt, 0});
  }
  // A send may still be blocked here, even one the ladder has abandoned. Releasing it lets its
  // thread return, and the wait lets the ladder finish before the members are destroyed.
  ~Fixture() {
    side->release(fail(PnError::cancelled()));
    test::eventually([&] { return !ladder->running("offer-1"); });
  }
  // The ladder logged its `n`th pause and sleeps in it.
  void in_pause(std::size_t n) {
    // The count covers the whole test, so the second pause is awaited with 2. The message alone is
    // not enough: advancing the clock before the sleeper has registered could leave it waiting for
    // time that has already passed.
    ASSERT_TRUE(test::eventually([&] { return logs.with_message("post_accept: retry backoff sleep").size() == n; }));
    clock->wait_for_sleepers(1);
  }
  bool ended() {
    return test::eventually([&] { return !ladder->running("offer-1"); });
  }
  std::vector<std::string> fallbacks() {
    std::lock_guard l(page->m);
    return page->fallbacks;
  }
};

TEST(PostAccept, AnAttemptWithoutProgressIsGivenUpAfterTwentySeconds) {
  Fixture f;
  // Only the first attempt blocks and runs into the window. The other two fail at once, so after
  // the 20 s only the 5 s and 15 s pauses need clock time.
  f.side->script = {std::nullopt, fail(PnError::transport("x")), fail(PnError::transport("y"))};
  f.ladder->begin("offer-1");
  f.clock->wait_for_sleepers(1);
  f.clock->advance(19'999ms);
  EXPECT_TRUE(f.logs.with_message("post_accept: attempt abandoned").empty());
  f.clock->advance(1ms);
  f.in_pause(1);
  EXPECT_EQ(f.logs.with_message("post_accept: attempt abandoned").size(), 1u);
  auto failed = f.logs.with_message("post_accept: attempt failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "transport error: post-accept send attempt timed out after 20s with no progress");
  f.clock->advance(5s);
  f.in_pause(2);
  f.clock->advance(15s);
  ASSERT_TRUE(f.ended());
  EXPECT_EQ(f.side->attempt_count(), 3);
}

TEST(PostAccept, ASendThatKeepsMovingIsWaitedForPastTwoMinutes) {
  Fixture f;
  f.ladder->begin("offer-1");
  // The relay is stored under the same lock as the count, so a count of one guarantees the loop
  // below finds it set.
  ASSERT_TRUE(test::eventually([&] { return f.side->attempt_count() == 1; }));
  f.clock->wait_for_sleepers(1);
  // Thirty rounds of 10 s make 300 s in total, but no gap between progress reports reaches the 20
  // s limit. A limit on total time would abandon the attempt here.
  for (int t = 10; t <= 300; t += 10) {
    {
      std::lock_guard l(f.side->m);
      f.side->relay->on_bytes_sent("s", std::string(32, 'a'), 1);
    }
    f.clock->wait_for_sleepers(1);
    f.clock->advance(10s);
  }
  EXPECT_TRUE(f.logs.with_message("post_accept: attempt abandoned").empty());
  f.side->release({});
  ASSERT_TRUE(f.ended());
  EXPECT_EQ(f.logs.with_message("post_accept: attempt ok").size(), 1u);
  EXPECT_EQ(f.side->attempt_count(), 1);
  EXPECT_TRUE(f.fallbacks().empty());
  EXPECT_EQ(f.page->sessions_started, 1);
}

TEST(PostAccept, ThreeFailedAttemptsPauseFiveThenFifteenSecondsThenOfferTheMailbox) {
  Fixture f;
  f.side->script = {fail(PnError::transport("one")), fail(PnError::transport("two")), fail(PnError::transport("three"))};
  f.ladder->begin("offer-1");
  f.in_pause(1);
  EXPECT_EQ(f.side->attempt_count(), 1);
  // Stopping 1 ms short and then adding it pins the pause to exactly 5 s; the same split below
  // pins the second to 15 s.
  f.clock->advance(4'999ms);
  EXPECT_EQ(f.side->attempt_count(), 1);
  f.clock->advance(1ms);
  f.in_pause(2);
  EXPECT_EQ(f.side->attempt_count(), 2);
  f.clock->advance(14'999ms);
  EXPECT_EQ(f.side->attempt_count(), 2);
  f.clock->advance(1ms);
  ASSERT_TRUE(f.ended());
  EXPECT_EQ(f.side->attempt_count(), 3);
  // Only the last error is recorded, and once for the whole ladder, not per attempt.
  EXPECT_EQ(f.side->failures(), std::vector<std::string>{"offer-1: three"});
  EXPECT_EQ(f.fallbacks(), std::vector<std::string>{"offer-1/" + std::string(32, 'h') + "/" + std::string(64, 'b')});
  // One session id for the whole ladder.
  EXPECT_EQ(f.side->session_ids.size(), 1u);
}

TEST(PostAccept, AnAbandonedLiveSessionEndsTheLadderWithoutTheRemainingPauses) {
  Fixture f;
  f.side->live_session = true;
  f.ladder->begin("offer-1");
  ASSERT_TRUE(test::eventually([&] { return f.side->attempt_count() == 1; }));
  f.clock->wait_for_sleepers(1);
  // This is the only time that passes. A ladder that entered its 5 s pause would sleep on, and
  // ended would fail.
  f.clock->advance(20s);
  ASSERT_TRUE(f.ended());
  EXPECT_EQ(f.side->attempt_count(), 1);
  EXPECT_EQ(f.logs.with_message("post_accept: further retries are futile — leaving the ladder early").size(), 1u);
  EXPECT_EQ(f.fallbacks().size(), 1u);
}

TEST(PostAccept, ASecondAcceptStartsNoSecondLadder) {
  Fixture f;
  f.ladder->begin("offer-1");
  f.ladder->begin("offer-1");
  EXPECT_EQ(f.logs.with_message("post_accept: this offer's ladder already ran — ignoring a duplicate accept").size(), 1u);
  // Two separate guards are at work. The record of having run is checked first and hides the
  // other, so it is cleared to let the third begin reach the check for a running ladder.
  f.ladder->forget_ran("offer-1");
  f.ladder->begin("offer-1");
  EXPECT_EQ(f.logs.with_message("post_accept: a ladder for this offer is already running — not starting a second").size(),
            1u);
  f.ladder->begin("no-such-offer");
  EXPECT_FALSE(f.ladder->running("no-such-offer"));
  f.side->release({});
  ASSERT_TRUE(f.ended());
  EXPECT_EQ(f.side->attempt_count(), 1);
}

// The session's close: the ladder ends at the wait it is in, without the
// clock moving, records no failure, offers no fallback, and none starts after.
TEST(PostAccept, AStopEndsTheLadderInItsAttemptOrItsPauseAndStartsNoOther) {
  for (const bool in_pause : {false, true}) {
    SCOPED_TRACE(in_pause ? "in a pause" : "in an attempt");
    Fixture f;
    if (in_pause) f.side->script = {fail(PnError::transport("one"))};
    f.ladder->begin("offer-1");
    if (in_pause) {
      f.in_pause(1);
    } else {
      // The attempt's own thread may reach the side after the ladder's
      // window is armed: the stop comes once the send is under way.
      ASSERT_TRUE(test::eventually([&] { return f.side->attempt_count() == 1; }));
      f.clock->wait_for_sleepers(1);
    }
    f.ladder->stop();
    ASSERT_TRUE(f.ended());
    // In the pause case a second attempt would raise this to 2, so a count of 1 shows the stop did
    // not merely cut the pause short.
    EXPECT_EQ(f.side->attempt_count(), 1);
    EXPECT_TRUE(f.side->failures().empty());
    EXPECT_TRUE(f.fallbacks().empty());
    // Without this, the duplicate guard alone would refuse the next begin, and the test would not
    // show that the stop itself prevents new ladders.
    f.ladder->forget_ran("offer-1");
    f.ladder->begin("offer-1");
    EXPECT_FALSE(f.ladder->running("offer-1"));
  }
}

}  // namespace
}  // namespace pn::offers
