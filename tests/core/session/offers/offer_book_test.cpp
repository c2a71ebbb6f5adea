/*
 * Drives the book of outgoing offers through its public calls and checks what it keeps in memory,
 * what reaches its file and which statuses it lets through to the page. The fixture joins the book
 * to a storage whose writes can be made to fail, a clock moved by hand and a recording page in the
 * listener slot. File contents are read back from disk apart from the book, so memory and file are
 * compared and not assumed equal. The last test puts a session relay in front of the book, with
 * several threads delivering events to it at once.
 */
#include "session/offers/offer_book.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "domain/record/record.hpp"
#include "domain/record/store_file.hpp"
#include "session/offers/session_relay.hpp"
#include "support/failing_storage.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::offers {
namespace {

// Keeps what the book reports, in order. The relay test delivers events from four threads, so both
// lists are written under the lock.
struct Page final : TransferOfferListener {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> statuses;
  std::vector<std::pair<std::string, std::string>> started;
  void on_offer_status(std::string_view id, std::string_view status) override {
    std::lock_guard l(m);
    statuses.emplace_back(id, status);
  }
  void on_offer_session_started(std::string_view id, std::string_view session) override {
    std::lock_guard l(m);
    started.emplace_back(id, session);
  }
  void on_transfer_history_changed() override {}
  void on_settings_changed() override {}
};

// Adds up whatever the relay passes on, of whichever kind, in one atomic. A test therefore tells
// forwarded events from held ones by the total alone.
struct Inner final : TransferEventListener {
  std::atomic<int> forwarded{0};
  void on_progress(TransferProgress) override { ++forwarded; }
  void on_path_dropped(std::string, std::string) override { ++forwarded; }
  void on_path_restored(std::string, std::string, std::uint64_t) override { ++forwarded; }
  void on_bytes_sent(std::string, std::string, std::uint64_t) override { ++forwarded; }
  void on_file_completed(std::string, std::string) override { ++forwarded; }
  void on_session_failed(std::string, PnError) override { ++forwarded; }
  void on_transfer_blocked(std::string, std::string, bool) override { ++forwarded; }
  void on_transfer_resumed(std::string, std::uint64_t) override { ++forwarded; }
  void on_guided_step(std::string, GuidedStep) override { ++forwarded; }
  void on_transfer_cancelled(std::string, bool) override { ++forwarded; }
};

// The last field, the seq, stays 0: the book gives out the number in add(), while a record handed
// to load() keeps the 0 and so stands for one saved without a seq.
PendingSend send_to(std::string account, std::optional<std::string> target = std::nullopt) {
  FileMeta m;
  m.file_name = "a.txt";
  m.size = 3;
  return PendingSend{std::move(account), std::string(32, 'h'), {{m, "/tmp/a.txt"}}, std::move(target), 0};
}

// The book is built from storage, slot and clock, and members are initialised in the order they
// are declared, so it has to come after them. The page goes into the slot in the constructor body,
// before a test can cause a report.
struct Fixture {
  test::TempDir dir;
  std::shared_ptr<test::FailingStorage> storage = std::make_shared<test::FailingStorage>(dir.path());
  std::shared_ptr<OfferListenerSlot> slot = std::make_shared<OfferListenerSlot>("offer listener lock");
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::shared_ptr<OfferBook> book = std::make_shared<OfferBook>(storage, slot, clock);
  Fixture() { *slot->lock() = page; }
  PendingSends on_disk() {
    return record::load_store_file<PendingSends>(dir / std::string(kPendingSendsFile)).value;
  }
};

// The 64 adds get the seqs 1 to 64, so o00 holds the smallest. The 65th add returns 65 and pushes
// out o00, which leaves 64 in memory and 64 in the file.
TEST(OfferBook, TheCapEvictsTheSmallestSeqThenTheSmallestIdAndTheFileFollows) {
  Fixture f;
  test::LogCapture logs;
  for (int i = 0; i < 64; ++i) f.book->add(fmt::format("o{:02}", i), send_to("acct"));
  EXPECT_EQ(f.book->pending("o00")->seq, 1u);
  EXPECT_EQ(f.book->add("new", send_to("acct")), 65u);
  EXPECT_EQ(f.book->pending_count(), 64u);
  EXPECT_FALSE(f.book->pending("o00"));
  auto evicted = logs.with_message("pending-send cap reached — evicting the oldest retained manifest");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].field("offer_id"), "o00");
  EXPECT_EQ(f.on_disk().size(), 64u);
  EXPECT_EQ(f.on_disk().at("new").seq, 65u);

  // Loaded without seq (all 0): the new one gets 1, the smallest id goes.
  PendingSends loaded;
  // Inserted from p63 down to p00, against the order of the ids, so that the order of insertion
  // cannot pass for the order of eviction.
  for (int i = 0; i < 64; ++i) loaded.emplace(fmt::format("p{:02}", 63 - i), send_to("acct"));
  loaded.emplace("p", send_to("acct"));  // a proper prefix orders first
  // Loading starts the numbering over from the loaded records: 65 was given out before, yet the
  // next add returns 1. The 65 loaded records and "q" make 66, two over the cap of 64, so "p" and
  // "p00" go and "p01" stays.
  f.book->load(loaded);
  EXPECT_EQ(f.book->add("q", send_to("acct")), 1u);
  EXPECT_FALSE(f.book->pending("p"));
  EXPECT_FALSE(f.book->pending("p00"));
  EXPECT_TRUE(f.book->pending("p01"));
}

// With writes of this file failing, each attempt leaves a log line, which makes an unwanted
// rewrite visible. Ending "unknown" notes its end kind but logs nothing; ending "o1" logs one
// failure and still drops the record from memory.
TEST(OfferBook, EndingAnOfferWithoutARecordDoesNotRewriteTheFile) {
  Fixture f;
  f.book->add("o1", send_to("acct"));
  f.storage->fail_writes_of(std::string(kPendingSendsFile));
  test::LogCapture logs;
  f.book->end_offer("unknown", OfferEndKind::CancelledHere);
  EXPECT_EQ(f.book->offer_end_kind("unknown"), OfferEndKind::CancelledHere);
  EXPECT_TRUE(logs.with_message("persist pending sends failed (best-effort)").empty());
  f.book->end_offer("o1", OfferEndKind::Declined);
  EXPECT_EQ(logs.with_message("persist pending sends failed (best-effort)").size(), 1u);
  EXPECT_FALSE(f.book->pending("o1"));
  f.storage->heal();
  // The failed write left o1 in the file although memory had dropped it. Once storage works again,
  // one persist() brings the file level with memory.
  f.book->persist();
  EXPECT_TRUE(f.on_disk().empty());
}

// Each status is judged against what the book knows of the offer: a running hold, an end noted
// here, or an accept. A refused report returns false and must not reach the page either, which the
// count of statuses checks.
TEST(OfferBook, TheGateDropsWhatNoLongerAppliesAndHoldsUnreachableDuringALaneHold) {
  Fixture f;
  f.book->add("held", send_to("acct"));
  f.book->hold_local_lane("held", 20);
  struct Case {
    std::string offer, status;
    bool reported;
  };
  // No record of "gone" was ever added, so its later answers rest on the noted end kind alone.
  f.book->end_offer("gone", OfferEndKind::CancelledHere);
  f.book->add("acc", send_to("acct"));
  f.book->record_accept_device("acc", std::string(64, 'a'));
  const std::vector<Case> cases = {
      {"held", "receiver_unreachable", false},  // inside the 20 s hold
      {"none", "receiver_unreachable", true},   // no manifest, no hold
      {"gone", "accepted", false},              // cancelled here
      {"gone", "cancelled", true},
      {"acc", "declined", false},  // already accepted here
      {"acc", "accepted", true},
      {"acc", "cancelled", true},
      {"acc", "some_new_word", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.book->report_offer_status(c.offer, c.status), c.reported) << c.offer << c.status;
  // The hold is over at exactly 20,000 ms, not one step later: the report refused in the table now
  // goes through.
  f.clock->advance(std::chrono::milliseconds(20'000));
  EXPECT_TRUE(f.book->report_offer_status("held", "receiver_unreachable"));
  // Four of the table's rows are reported (none, gone cancelled, acc accepted, acc cancelled), and
  // the released hold adds the fifth.
  EXPECT_EQ(f.page->statuses.size(), 5u);
  // A decline of an accepted offer does not end it; of another, it does.
  f.book->end_declined_offer("acc");
  EXPECT_TRUE(f.book->pending("acc"));
  f.book->end_declined_offer("held");
  EXPECT_FALSE(f.book->pending("held"));
  EXPECT_EQ(f.book->offer_end_kind("held"), OfferEndKind::Declined);
  // An empty id and one of 65 characters must leave no end kind behind.
  for (const std::string& id : {std::string(), std::string(65, 'x')}) {
    f.book->end_declined_offer(id);
    EXPECT_FALSE(f.book->offer_end_kind(id));
  }
  f.book->record_accept_device("long", std::string(129, 'd'));
  EXPECT_FALSE(f.book->accepted_offer_device("long"));
}

// Four threads bring the first event of session s1 together, yet the page may hear of one start
// only. The counter rises with each of the four sends (4) and with progress to 50 (5), but not
// with progress to 40 or with a file id that is not hex.
TEST(OfferBook, TheRelayStartsOnceFeedsTheFrontierAndKeepsBlockedEventsBack) {
  Fixture f;
  auto inner = std::make_shared<Inner>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto relay = std::make_shared<OfferSessionRelay>("o1", inner, f.book, counter);
  const std::string file(32, 'a');
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { relay->on_bytes_sent("s1", file, 10); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.page->started.size(), 1u);
  EXPECT_EQ(*counter, 4u);
  relay->on_progress(TransferProgress{"s1", file, 100, 50});
  EXPECT_EQ(*counter, 5u);
  relay->on_progress(TransferProgress{"s1", file, 100, 40});  // behind the frontier
  relay->on_path_restored("s1", "not-hex", 90);
  EXPECT_EQ(*counter, 5u);
  relay->on_transfer_blocked("s1", "r", true);
  relay->on_transfer_cancelled("s1", false);
  relay->on_transfer_resumed("s1", 1);
  // The seven are four sends, two progress events and one restored path; even those that left the
  // counter alone are forwarded. The blocked, cancelled and resumed events are missing from the
  // total because the relay keeps them back.
  EXPECT_EQ(inner->forwarded, 7);
  auto frontier = f.book->take_frontier("o1");
  ASSERT_EQ(frontier.size(), 1u);
  EXPECT_EQ(frontier.begin()->second, 50u);
  // Taking the frontier also empties it, so the same progress cannot be collected twice.
  EXPECT_TRUE(f.book->take_frontier("o1").empty());
}

}  // namespace
}  // namespace pn::offers
