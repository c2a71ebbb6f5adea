#include "services/sessions/receiver/receive_history.hpp"

#include <gtest/gtest.h>

#include "core/services/sessions/receiver/receiver_fixture.hpp"
#include "domain/record/record.hpp"

namespace pn {
namespace {

using sessions::sink_event::FileCompleted;
using sessions::sink_event::FileFailed;
using sessions::sink_event::FilesOffered;
using test::hex16;
using test::id16;

TransferHistoryRecord only_record(test::ReceiverFixture& f) {
  auto doc = record::read<TransferHistoryDoc>(f.history_file());
  EXPECT_TRUE(doc) << f.history_file();
  EXPECT_EQ(doc->records.size(), 1u);
  return doc->records.at(0);
}

class CountingOfferListener final : public TransferOfferListener {
 public:
  void on_transfer_history_changed() override { ++changes; }
  void on_settings_changed() override {}
  int changes = 0;
};

TEST(ReceiveHistory, OneSavedOneFailedIsWrittenOnceAsFailed) {
  test::ReceiverFixture f;
  auto offer = std::make_shared<CountingOfferListener>();
  auto slot = std::make_shared<sessions::OfferListenerSlot>("offer listener lock", offer);
  f.history = std::make_shared<sessions::ReceiveHistory>(
      sessions::ReceiveHistoryDeps{f.store, f.host, f.dir / "transfer_history.json", f.clock, nullptr, slot},
      f.record->session_id, f.record->peer_device_id, std::nullopt, "Alice", PathClass::LanDirect);
  f.clock->advance(std::chrono::seconds(10));
  {
    auto sink = f.sink();
    sink->handle(FilesOffered{f.record->session_id, {f.file(1, "a.txt", 3), f.file(2, "b.txt", 4)}});
    sink->handle(FileCompleted{id16(1), "a.txt", f.partial(1, "aaa")});
    EXPECT_FALSE(f.history->persisted());
    sink->handle(FileCompleted{id16(2), "b.txt", f.dir / "partial" / "missing"});
    EXPECT_TRUE(f.history->persisted());
    EXPECT_TRUE(f.history->is_settled());
  }
  auto r = only_record(f);
  EXPECT_EQ(r.id, hex16(0x11));
  EXPECT_EQ(r.status, (TransferStatus{TransferStatus::Kind::Failed}));
  EXPECT_EQ(r.failure_reason, "could-not-write-download");
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].bytes_done, 3u);
  EXPECT_EQ(r.files[0].saved_path, (f.dir / "downloads" / "a.txt").string());
  EXPECT_EQ(r.files[1].bytes_done, 0u);
  EXPECT_EQ(r.files[1].saved_path, std::nullopt);
  EXPECT_EQ(r.total_bytes, 7u);
  EXPECT_EQ(r.peer_account_id, std::nullopt);
  EXPECT_EQ(r.ended_at - r.started_at, 10);
  EXPECT_EQ(offer->changes, 1);  // the sink's release wrote nothing more
}

TEST(ReceiveHistory, ASenderThatDisappearsIsWrittenOnRelease) {
  test::ReceiverFixture f;
  {
    auto sink = f.sink();
    sink->handle(FilesOffered{f.record->session_id, {f.file(1, "1", 1), f.file(2, "2", 1), f.file(3, "3", 1)}});
    sink->handle(FileCompleted{id16(1), "1", f.partial(1, "1")});
    f.clock->advance(std::chrono::seconds(42));
  }
  auto r = only_record(f);
  EXPECT_EQ(r.status.kind, TransferStatus::Kind::Failed);
  EXPECT_EQ(r.failure_reason, "sender-disconnected");
  EXPECT_EQ(r.ended_at - r.started_at, 42);
}

// A saved file is found by its id in any case and in any place of the
// offer; the record keeps the offer's order, a repeated id marks its first
// entry only, and an id not offered touches no entry.
TEST(ReceiveHistory, SavedFilesAreFoundByIdWhereverTheyStandInTheOffer) {
  test::ReceiverFixture f;
  f.history->set_offered_files({f.file(3, "c", 30), f.file(1, "a", 10), f.file(1, "a-again", 11), f.file(2, "b", 20)});
  std::string upper = hex16(1);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.history->record_saved_file(upper, f.dir / "downloads" / "a");
  f.history->record_saved_file(hex16(9), f.dir / "downloads" / "stray");
  f.history->record_saved_file(hex16(2), std::nullopt);
  EXPECT_FALSE(f.history->persisted());
  f.history->close();
  auto r = only_record(f);
  ASSERT_EQ(r.files.size(), 4u);
  const std::vector<TransferHistoryFile> want{{"c", 30, 0, std::nullopt},
                                              {"a", 10, 10, (f.dir / "downloads" / "a").string()},
                                              {"a-again", 11, 10, std::nullopt},
                                              {"b", 20, 20, std::nullopt}};
  EXPECT_EQ(r.files, want);
  EXPECT_EQ(r.failure_reason, "sender-disconnected");
}

// Only a session whose files all arrived counts as completed: it alone is
// refused if its sender comes again, and a receive that reached no file is
// no completion.
TEST(ReceiveHistory, OnlyACompletedSessionWithItsFilesIsRefusedAgainAndTheHelloStaysSeen) {
  struct Case {
    std::string name;
    int offered;  // files offered; the first is saved
    TransferStatus::Kind status;
    bool refused;
  };
  const Case cases[] = {{"all saved", 1, TransferStatus::Kind::Completed, true},
                        {"one of two saved", 2, TransferStatus::Kind::Failed, false},
                        {"nothing offered", 0, TransferStatus::Kind::Failed, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ReceiverFixture f;
    auto completed = std::make_shared<sessions::ReplayCache>(f.clock);
    auto hellos = std::make_shared<sessions::ReplayCache>(f.clock);
    ASSERT_TRUE(hellos->remember(f.record->session_id));
    sessions::ReceiveHistoryDeps deps{f.store, f.host, f.dir / "transfer_history.json", f.clock, nullptr, nullptr};
    deps.completed = completed;
    deps.hello_replay = hellos;
    f.history = std::make_shared<sessions::ReceiveHistory>(deps, f.record->session_id, f.record->peer_device_id,
                                                           std::nullopt, "Alice", PathClass::LanDirect);
    {
      auto sink = f.sink();
      if (c.offered > 0) {
        std::vector<NearbyFileDesc> files{f.file(1, "a.txt", 3)};
        if (c.offered > 1) files.push_back(f.file(2, "b.txt", 4));
        sink->handle(FilesOffered{f.record->session_id, files});
        sink->handle(FileCompleted{id16(1), "a.txt", f.partial(1, "aaa")});
      }
    }
    f.history->close();
    EXPECT_EQ(only_record(f).status.kind, c.status);
    EXPECT_EQ(completed->seen_recently(f.record->session_id), c.refused);
    // The hello stays refused either way: a retry of an unfinished session
    // comes with a fresh hello, which admission tells from this one.
    EXPECT_TRUE(hellos->seen_recently(f.record->session_id));
  }
}

// A session its sender retries under the same id is one record: the retry
// takes over its earlier attempt (which then ends without a word, however
// late) and lists the files that landed before beside its own.
TEST(ReceiveHistory, ARetryTakesOverItsEarlierAttemptAndListsEveryFile) {
  test::ReceiverFixture f;
  auto attempts = std::make_shared<sessions::ReceiveAttempts>();
  sessions::ReceiveHistoryDeps deps{f.store, f.host, f.dir / "transfer_history.json", f.clock, nullptr, nullptr};
  deps.attempts = attempts;
  auto first = sessions::open_receive_history(deps, f.record->session_id, f.record->peer_device_id, std::nullopt,
                                              "Alice", PathClass::LanDirect);
  f.history = first;
  auto first_sink = f.sink();
  first_sink->handle(FilesOffered{f.record->session_id, {f.file(1, "a", 1), f.file(2, "b", 2), f.file(3, "c", 3),
                                                        f.file(4, "d", 4)}});
  for (std::uint8_t i = 1; i <= 3; ++i) {
    f.clock->advance(std::chrono::seconds(2));
    first_sink->handle(FileCompleted{id16(i), std::string(1, static_cast<char>('a' + i - 1)),
                                     f.partial(i, std::string(i, 'x'))});
  }
  EXPECT_TRUE(f.store->records.lock()->empty()) << "nothing is listed while the receive runs";

  // The retry offers what is left.
  f.clock->advance(std::chrono::seconds(300));
  auto retry = sessions::open_receive_history(deps, f.record->session_id, f.record->peer_device_id, std::nullopt,
                                              "Alice", PathClass::LanDirect);
  EXPECT_TRUE(first->superseded());
  EXPECT_TRUE(first->is_settled()) << "the earlier attempt's end reports nothing";
  f.history = retry;
  {
    auto sink = f.sink();
    sink->handle(FilesOffered{f.record->session_id, {f.file(4, "d", 4)}});
    sink->handle(FileCompleted{id16(4), "d", f.partial(4, "dddd")});
  }
  // The first attempt's sink goes last: it writes nothing over the record.
  first_sink.reset();
  first->close();
  auto r = only_record(f);
  EXPECT_EQ(r.status.kind, TransferStatus::Kind::Completed);
  EXPECT_EQ(r.failure_reason, std::nullopt);
  ASSERT_EQ(r.files.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.files[i].name, std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(r.files[i].bytes_done, i + 1) << i;
  }
  EXPECT_EQ(r.total_bytes, 10u);
  EXPECT_EQ(r.ended_at - r.started_at, 306) << "the session started with its first attempt";
}

// The retry holds the peer's transfer row under the same session id: the
// earlier attempt's sink, dropped when the retry's replaces it, leaves the
// row to the retry, whose own end clears it.
TEST(ReceiveHistory, TheEarlierAttemptsSinkLeavesTheRetryItsTransferRow) {
  test::ReceiverFixture f;
  auto table = std::make_shared<sm::PeerTransferTable>(f.clock);
  sessions::ReceiveHistoryDeps deps{f.store, f.host, f.dir / "transfer_history.json", f.clock, nullptr, nullptr};
  deps.attempts = std::make_shared<sessions::ReceiveAttempts>();
  const sm::PeerTransferTable::Key key{f.record->peer_device_id, sm::TransferRole::Receiver, hex16(0x11)};
  auto attempt = [&] {
    auto history = sessions::open_receive_history(deps, f.record->session_id, f.record->peer_device_id,
                                                  std::nullopt, "Alice", PathClass::LanDirect);
    table->apply(key, sm::PeerTransferTable::State::Active, hex16(0x11), sm::peer_transfer_cause::kSet);
    return std::make_unique<sessions::ReceiveSink>(sessions::SinkRow{table, key}, f.record, history, nullptr,
                                                   f.clock);
  };
  auto first = attempt();
  first->handle(FilesOffered{f.record->session_id, {f.file(1, "a", 1), f.file(2, "b", 2)}});
  auto retry = attempt();
  first.reset();
  EXPECT_EQ(table->rows().size(), 1u) << "the retry is still receiving";
  retry.reset();
  EXPECT_TRUE(table->rows().empty());
}

// A file the earlier attempt finished is done for the retry too, however it
// is offered again (the data plane offers every file the session holds): a
// retry has only its own files left to wait for.
TEST(ReceiveHistory, FilesTheEarlierAttemptFinishedAreDoneForTheRetry) {
  test::ReceiverFixture f;
  sessions::ReceiveHistoryDeps deps{f.store, f.host, f.dir / "transfer_history.json", f.clock, nullptr, nullptr};
  deps.attempts = std::make_shared<sessions::ReceiveAttempts>();
  auto first = sessions::open_receive_history(deps, f.record->session_id, f.record->peer_device_id, std::nullopt,
                                              "Alice", PathClass::LanDirect);
  f.history = first;
  auto first_sink = f.sink();
  first_sink->handle(FilesOffered{f.record->session_id, {f.file(1, "note", 1), f.file(2, "big", 2)}});
  first_sink->handle(FileCompleted{id16(1), "note", f.partial(1, "x")});
  first_sink->handle(FileCompleted{id16(2), "big", f.partial(2, "yy")});
  ASSERT_TRUE(first->persisted()) << "the earlier attempt finished on its own";
  // Already written: the retry takes over what that record says.
  auto retry = sessions::open_receive_history(deps, f.record->session_id, f.record->peer_device_id, std::nullopt,
                                              "Alice", PathClass::LanDirect);
  EXPECT_EQ(only_record(f).status.kind, TransferStatus::Kind::Completed);

  // Not yet written when the retry comes: it completes on the offer alone.
  test::ReceiverFixture g;
  sessions::ReceiveHistoryDeps deps2{g.store, g.host, g.dir / "transfer_history.json", g.clock, nullptr, nullptr};
  deps2.attempts = std::make_shared<sessions::ReceiveAttempts>();
  auto early = sessions::open_receive_history(deps2, g.record->session_id, g.record->peer_device_id, std::nullopt,
                                              "Alice", PathClass::LanDirect);
  early->set_offered_files({g.file(1, "note", 1), g.file(2, "big", 2)});
  early->mark_file_terminal(hex16(1), 1, std::nullopt);
  auto late = sessions::open_receive_history(deps2, g.record->session_id, g.record->peer_device_id, std::nullopt,
                                             "Alice", PathClass::LanDirect);
  early->mark_file_terminal(hex16(2), 2, std::nullopt);  // after it was taken over: not the retry's
  // The data plane offers every file the session holds, the note too.
  late->set_offered_files({g.file(1, "note", 1), g.file(2, "big", 2)});
  EXPECT_FALSE(late->persisted()) << "the file the retry offers is not done yet";
  late->mark_file_terminal(hex16(2), 2, std::nullopt);
  auto r = only_record(g);
  EXPECT_EQ(r.status.kind, TransferStatus::Kind::Completed);
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[1].bytes_done, 2u);
}

// A receiver killed mid-session: the files landed so far are on disk as an
// interrupted receive (never listed while it runs), and the retry after the
// restart completes that record with the rest.
TEST(ReceiveHistory, AReceiverKilledMidSessionKeepsItsLandedFilesForTheRetry) {
  test::ReceiverFixture f;
  sessions::ReceiveHistoryDeps deps{f.store, f.host, f.dir / "transfer_history.json", f.clock, nullptr, nullptr};
  deps.attempts = std::make_shared<sessions::ReceiveAttempts>();
  auto killed = sessions::open_receive_history(deps, f.record->session_id, f.record->peer_device_id, std::nullopt,
                                               "Alice", PathClass::LanDirect);
  f.history = killed;
  auto sink = f.sink();
  sink->handle(FilesOffered{f.record->session_id, {f.file(1, "a", 1), f.file(2, "b", 2), f.file(3, "c", 3)}});
  sink->handle(FileCompleted{id16(1), "a", f.partial(1, "x")});
  f.clock->advance(std::chrono::milliseconds(sessions::kInterimWriteSpacingMs));
  sink->handle(FileCompleted{id16(2), "b", f.partial(2, "xx")});
  EXPECT_TRUE(f.store->records.lock()->empty());
  auto interim = only_record(f);
  EXPECT_EQ(interim.status.kind, TransferStatus::Kind::Failed);
  EXPECT_EQ(interim.failure_reason, "interrupted");
  ASSERT_EQ(interim.files.size(), 3u);
  EXPECT_EQ(interim.files[1].bytes_done, 2u);
  EXPECT_EQ(interim.files[2].bytes_done, 0u);
  // Another writer of the store keeps it on disk.
  bool changed = false;
  ASSERT_TRUE(f.store->change_and_write(*f.host, f.dir / "transfer_history.json", [](auto&) { return true; }, changed));
  EXPECT_EQ(only_record(f).id, interim.id);

  // The process dies here: what the next start reads is the file.
  auto doc = record::read<TransferHistoryDoc>(f.history_file());
  ASSERT_TRUE(doc);
  auto reopened = std::make_shared<TransferHistoryStore>();
  *reopened->records.lock() = doc->records;
  sessions::ReceiveHistoryDeps after{reopened, f.host, f.dir / "transfer_history.json", f.clock, nullptr, nullptr};
  after.attempts = std::make_shared<sessions::ReceiveAttempts>();
  auto retry = sessions::open_receive_history(after, f.record->session_id, f.record->peer_device_id, std::nullopt,
                                              "Alice", PathClass::LanDirect);
  retry->set_offered_files({f.file(3, "c", 3)});
  retry->mark_file_terminal(hex16(3), 3, std::nullopt);
  auto r = only_record(f);
  EXPECT_EQ(r.status.kind, TransferStatus::Kind::Completed);
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].bytes_done, 1u);
  EXPECT_EQ(r.files[1].bytes_done, 2u);
  EXPECT_EQ(r.files[2].bytes_done, 3u);
}

// Files that land in a burst, closer together than the on-disk notes may
// be, are all on disk once the spacing is over, though nothing else lands:
// a receiver killed then shows every one of them whole.
TEST(ReceiveHistory, FilesLandingInABurstAreAllOnDiskBeforeTheNextOneEnds) {
  test::ReceiverFixture f;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> later;
  sessions::ReceiveHistoryDeps deps{f.store, f.host, f.dir / "transfer_history.json", f.clock, nullptr, nullptr};
  deps.later = [&](std::chrono::milliseconds d, std::function<void()> then) { later.emplace_back(d, std::move(then)); };
  auto history = sessions::open_receive_history(deps, f.record->session_id, f.record->peer_device_id, std::nullopt,
                                                "Alice", PathClass::LanDirect);
  f.history = history;
  auto sink = f.sink();
  sink->handle(FilesOffered{f.record->session_id,
                            {f.file(1, "empty", 0), f.file(2, "b", 2), f.file(3, "c", 3), f.file(4, "big", 4)}});
  sink->handle(FileCompleted{id16(1), "empty", f.partial(1, "")});
  f.clock->advance(std::chrono::milliseconds(10));
  sink->handle(FileCompleted{id16(2), "b", f.partial(2, "xx")});
  sink->handle(FileCompleted{id16(3), "c", f.partial(3, "xxx")});
  // One note held back, for the rest of the spacing.
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].first, std::chrono::milliseconds(sessions::kInterimWriteSpacingMs - 10));
  f.clock->advance(later[0].first);
  later[0].second();
  auto interim = only_record(f);
  EXPECT_EQ(interim.failure_reason, "interrupted");
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const auto& file : interim.files) files.emplace_back(file.name, file.bytes_done);
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uint64_t>>{{"empty", 0}, {"b", 2}, {"c", 3}, {"big", 0}}));
  // Once the record is written for good, a late call writes nothing over it.
  sink->handle(FileCompleted{id16(4), "big", f.partial(4, "xxxx")});
  EXPECT_EQ(only_record(f).status.kind, TransferStatus::Kind::Completed);
  for (auto& [d, then] : later) then();
  EXPECT_EQ(only_record(f).status.kind, TransferStatus::Kind::Completed);
}

TEST(ReceiveHistory, APeerCancelDropsEarlierFailures) {
  test::ReceiverFixture f;
  {
    auto sink = f.sink();
    sink->handle(FilesOffered{f.record->session_id, {f.file(1, "1", 1), f.file(2, "2", 1)}});
    sink->handle(FileFailed{id16(1), "AEAD tag verification failed"});
    f.history->set_cancelled(EndedBy::Peer);
    EXPECT_TRUE(f.history->is_settled());
  }
  auto r = only_record(f);
  EXPECT_EQ(r.status, (TransferStatus{TransferStatus::Kind::Cancelled, EndedBy::Peer}));
  EXPECT_EQ(r.failure_reason, std::nullopt);
  EXPECT_NE(f.history_file().find(R"("status":{"cancelled":{"by":"peer"}})"), std::string::npos);
}

TEST(ReceiveHistory, ATextItemUpToSixtyFourKiBIsTheMessageText) {
  for (std::size_t size : {std::size_t{65'536}, std::size_t{65'537}}) {
    test::ReceiverFixture f;
    const std::string text(size, 'x');
    {
      auto sink = f.sink();
      sink->handle(FilesOffered{f.record->session_id, {f.file(1, "message.txt", size, true), f.file(2, "p.bin", 1)}});
      sink->handle(FileCompleted{id16(2), "p.bin", f.partial(2, "p")});
      sink->handle(FileCompleted{id16(1), "message.txt", f.partial(1, text)});
    }
    auto r = only_record(f);
    EXPECT_EQ(r.status.kind, TransferStatus::Kind::Completed);
    const std::optional<std::string> want = size == 65'536 ? std::optional(text) : std::nullopt;
    EXPECT_EQ(r.message_text, want) << size;
  }
}

TEST(ReceiveHistory, TheStoreKeepsOtherRecordsAndTheCap) {
  test::ReceiverFixture f;
  {
    auto records = f.store->records.lock();
    for (int i = 0; i < 500; ++i) {
      TransferHistoryRecord r;
      r.id = fmt::format("old{}", i);
      r.ended_at = i == 7 ? 1 : 1000 + i;
      records->push_back(r);
    }
  }
  {
    auto sink = f.sink();
    sink->handle(FilesOffered{f.record->session_id, {f.file(1, "1", 1)}});
    sink->handle(FileCompleted{id16(1), "1", f.partial(1, "1")});
  }
  auto doc = record::read<TransferHistoryDoc>(f.history_file());
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->records.size(), 500u);
  EXPECT_EQ(doc->records.back().id, hex16(0x11));
  EXPECT_TRUE(std::none_of(doc->records.begin(), doc->records.end(), [](auto& r) { return r.id == "old7"; }));
}

TEST(ReceiveHistory, CancelReasons) {
  EXPECT_EQ(sessions::parse_cancel_reason("user"), 0);
  EXPECT_EQ(sessions::parse_cancel_reason("end-quick-share"), 1);
  EXPECT_EQ(sessions::parse_cancel_reason("User"), 2);
}

}  // namespace
}  // namespace pn
