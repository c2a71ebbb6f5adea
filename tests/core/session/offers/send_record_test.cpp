/*
 * Checks how a finished send becomes a history record and how a later read receipt marks that
 * record as seen. build_send_record works from its input, the name lookups and an end time, so
 * most tests call it with plain values and compare the fields. The receipt tests go through a
 * HistoryWriter with an in-memory store, a storage whose writes can be made to fail and a counter
 * of change notices. There a record has to be in the store first, as on_transfer_seen finds it by
 * transfer id and then compares its peer device and direction.
 */
#include "session/offers/send_record.hpp"

#include <gtest/gtest.h>

#include "domain/record/record.hpp"
#include "support/failing_storage.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::offers {
namespace {

// Three separate tables, so a test can tell which source a name came from. A missing key gives
// nullopt, while a stored empty name is returned as an empty string, and the two are told apart in
// the name test.
struct Names final : PeerNames {
  std::map<std::string, std::string> friends, roster;
  std::map<std::string, std::string> rows;
  std::optional<std::string> friend_name(const std::string& a) override {
    if (auto it = friends.find(a); it != friends.end()) return it->second;
    return std::nullopt;
  }
  std::optional<std::string> own_device_name(const std::string& d) override {
    if (auto it = roster.find(d); it != roster.end()) return it->second;
    return std::nullopt;
  }
  std::optional<std::string> unified_name(const std::string& d) override {
    if (auto it = rows.find(d); it != rows.end()) return it->second;
    return std::nullopt;
  }
};

// Builds four files of 15010 bytes in all (3 x 5000 + 10), with no peer, error, decline or cancel
// set, so that unchanged it gives a completed send.
SendRecordInput three_files() {
  SendRecordInput in;
  in.id = "s1";
  in.files = {{"a", 5000}, {"b", 5000}, {"c", 5000}, {"d", 10}};
  in.started_at = 100;
  return in;
}

TEST(SendRecord, BytesDoneFollowTheFileInProgressOnlyWhenTheSendFailed) {
  Names names;
  auto in = three_files();
  // Stays set for both builds: the completed record ignores it and counts each file in full, and
  // only the error added later makes it matter.
  in.in_progress_index = 2;
  in.in_progress_bytes = 1000;
  auto done = build_send_record(in, names, 200);
  EXPECT_EQ(done.status.kind, TransferStatus::Kind::Completed);
  for (const auto& f : done.files) EXPECT_EQ(f.bytes_done, f.size);
  EXPECT_EQ(done.total_bytes, 15010u);
  EXPECT_EQ(done.ended_at, 200);
  in.error = PnError::transport("link gone");
  auto failed = build_send_record(in, names, 200);
  std::vector<std::uint64_t> got;
  for (const auto& f : failed.files) got.push_back(f.bytes_done);
  // Files before index 2 count in full, the one at index 2 has its 1000 of 5000 bytes, and the one
  // after it has none.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{5000, 5000, 1000, 0}));
  EXPECT_EQ(failed.status.kind, TransferStatus::Kind::Failed);
}

TEST(SendRecord, TheStatusComesFromTheDeclineTheCancelAndTheErrorInThatOrder) {
  Names names;
  struct Case {
    std::optional<EndedBy> declined, cancelled;
    bool error;
    TransferStatus status;
    bool reason;
  };
  // The second row has a decline by the peer and a local cancel: the decline wins and keeps its
  // own EndedBy. The first and fourth rows carry an error as well, which neither changes the
  // status nor leaves a reason; only the Failed row has one.
  const std::vector<Case> cases = {
      {EndedBy::Peer, std::nullopt, true, {TransferStatus::Kind::Declined, EndedBy::Peer}, false},
      {EndedBy::Peer, EndedBy::Local, false, {TransferStatus::Kind::Declined, EndedBy::Peer}, false},
      // A decline alone is a decline, not a completed send.
      {EndedBy::Local, std::nullopt, false, {TransferStatus::Kind::Declined, EndedBy::Local}, false},
      {std::nullopt, EndedBy::Peer, true, {TransferStatus::Kind::Cancelled, EndedBy::Peer}, false},
      {std::nullopt, std::nullopt, true, {TransferStatus::Kind::Failed}, true},
      {std::nullopt, std::nullopt, false, {TransferStatus::Kind::Completed}, false},
  };
  for (const auto& c : cases) {
    auto in = three_files();
    in.declined_by = c.declined;
    in.cancelled_by = c.cancelled;
    if (c.error) in.error = PnError::transport("gone");
    auto rec = build_send_record(in, names, 1);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.failure_reason.has_value(), c.reason);
  }
}

TEST(SendRecord, FailureTextsAreCleanedAndCut) {
  const std::string long_text(500, 'x');
  struct Case {
    PnError error;
    std::string text;
  };
  // In the first text both paths vanish with the space beside them, so "read /home/u/secret.txt
  // failed: C:\x\y gone" ends as "read failed: gone" behind the kind of error. The second keeps
  // only what stands before the line break. An empty expected text means that only the general
  // limits are checked.
  const std::vector<Case> cases = {
      {PnError::io("read /home/u/secret.txt failed: C:\\x\\y gone"), "io error: read failed: gone"},
      {PnError::transport("first line\nsecond"), "transport error: first line"},
      {PnError::protocol(long_text), ""},
  };
  for (const auto& c : cases) {
    const auto text = failure_text(c.error);
    EXPECT_EQ(text.find_first_of("/\\\n"), std::string::npos) << text;
    if (!c.text.empty()) EXPECT_EQ(text, c.text);
    EXPECT_LE(text.size(), 200u);
  }
  // The cut text fills the limit exactly, so the 200 characters include whatever is put before the
  // 500 x's.
  EXPECT_EQ(failure_text(PnError::protocol(long_text)).size(), 200u);
  // An error whose code is 0 keeps its reason and carries no code.
  Names names;
  auto in = three_files();
  in.error = PnError::transport("gone");
  auto rec = build_send_record(in, names, 1);
  // Compared with the error's own code rather than a fixed answer, so it holds whether or not a
  // transport error has one.
  EXPECT_EQ(rec.failure_code.has_value(), in.error->code() != 0);
}

TEST(SendRecord, TheNameIsTheCallersThenTheFriendsThenTheRostersThenTheRow) {
  Names names;
  names.roster["dev"] = "Laptop";
  names.rows["row"] = "Row name";
  names.rows["empty"] = "";
  names.friends["acct"] = "Ann";
  struct Case {
    std::optional<std::string> given, account, device, name;
  };
  // Each row takes away the source that won before it. An empty given name counts as none, so
  // "Ann" is used; "stranger" is no friend, so the roster's "Laptop" follows; "row" is only in the
  // last table. An empty name there gives no name at all rather than an empty one.
  const std::vector<Case> cases = {
      {"Mine", "acct", "dev", "Mine"},
      {"", "acct", "dev", "Ann"},
      {"", "stranger", "dev", "Laptop"},
      {std::nullopt, std::nullopt, "row", "Row name"},
      {std::nullopt, std::nullopt, "empty", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto in = three_files();
    in.peer_display_name = c.given;
    in.peer_account_id = c.account;
    in.peer_device_id = c.device;
    EXPECT_EQ(build_send_record(in, names, 1).peer_display_name, c.name);
  }
}

// The order of the members matters: storage and writer are built from the ones above them, and the
// directory, declared first, is removed last.
struct History {
  test::TempDir dir;
  std::shared_ptr<test::FailingStorage> storage = std::make_shared<test::FailingStorage>(dir.path());
  std::shared_ptr<TransferHistoryStore> store = std::make_shared<TransferHistoryStore>();
  int notices = 0;
  // The callback holds this, so a History must stay where it was built and not be copied or moved.
  HistoryWriter writer{store, storage, dir / "transfer_history.json", [this] { ++notices; }};
  ManualClock clock;
  Names names;
};

TEST(SendRecord, AReadReceiptStampsOnceAndOnlyFromTheRecordsPeer) {
  History h;
  auto in = three_files();
  // This is the device a receipt has to come from; the calls below differ from it, or from the id,
  // one at a time.
  in.peer_device_id = "peer-dev";
  record_send_history(h.writer, in, h.names, h.clock);
  EXPECT_EQ(h.notices, 1);
  test::LogCapture logs;
  EXPECT_FALSE(on_transfer_seen(h.writer, "s1", "other-dev", h.clock));
  EXPECT_FALSE(on_transfer_seen(h.writer, "s1", "", h.clock));
  EXPECT_EQ(logs.with_message("dropping transfer-seen: not a send to the authenticated peer").size(), 2u);
  EXPECT_FALSE(on_transfer_seen(h.writer, "missing", "peer-dev", h.clock));
  // An id of 65 characters is over the length cap and is dropped with a line of its own, unlike
  // the id "missing", which is merely not found.
  EXPECT_FALSE(on_transfer_seen(h.writer, std::string(65, 's'), "peer-dev", h.clock));
  EXPECT_EQ(logs.with_message("dropping transfer-seen: transfer_id exceeds length cap").size(), 1u);
  EXPECT_TRUE(on_transfer_seen(h.writer, "s1", "peer-dev", h.clock));
  // Copies the stamp out while the store is locked, so it can be compared with the later value.
  const auto first = h.store->records.lock()->front().seen_at;
  ASSERT_TRUE(first);
  // The clock gives milliseconds and the stamp is in whole seconds.
  EXPECT_EQ(*first, h.clock.unix_now_ms() / 1000);
  // A second receipt later changes nothing and writes nothing.
  h.clock.set_unix_ms(h.clock.unix_now_ms() + 60'000);
  // From here a write of the history would fail and log a line, so the absence of that line below
  // shows that none was tried.
  h.storage->fail_writes_of("transfer_history.json");
  EXPECT_FALSE(on_transfer_seen(h.writer, "s1", "peer-dev", h.clock));
  EXPECT_EQ(h.store->records.lock()->front().seen_at, first);
  // One notice came from recording the send and one from the first stamp; the refused receipts and
  // the repeated one added none.
  EXPECT_EQ(h.notices, 2);
  EXPECT_TRUE(logs.with_message("persist read receipt failed").empty());
}

TEST(SendRecord, AReceiptForAReceivedTransferIsDropped) {
  History h;
  TransferHistoryRecord recv;
  recv.id = "r1";
  recv.peer_device_id = "peer-dev";
  // The id and the device both match the receipt, so the direction is the only thing left to
  // refuse it.
  recv.direction = TransferDirection::Recv;
  // Put straight into the store, since record_send_history makes records of sends.
  h.store->records.lock()->push_back(recv);
  EXPECT_FALSE(on_transfer_seen(h.writer, "r1", "peer-dev", h.clock));
  EXPECT_FALSE(h.store->records.lock()->front().seen_at);
}

}  // namespace
}  // namespace pn::offers
