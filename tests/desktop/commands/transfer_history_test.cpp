/*
 * Runs list_transfer_history and register_transfer_offer_listener by name through a Harness,
 * against a core session opened by SessionFixture. The listing tests push records straight into
 * the core's transfer_history and compare the JSON that the command answers. The session has to be
 * put into the harness state before a call, because both commands answer an error while that slot
 * is empty. The last test goes the other way, from a notice raised in the core through the
 * registered listener to an event recorded by the app.
 */
#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

TransferHistoryRecord history_record(std::string id, std::string peer, std::int64_t started, std::int64_t ended) {
  TransferHistoryRecord r;
  r.id = std::move(id);
  r.peer_device_id = std::move(peer);
  r.started_at = started;
  r.ended_at = ended;
  return r;
}

// Reduces a listing to its ids, so that a test can compare order and selection in one expression.
// It expects an array of objects that each hold a string "id".
std::vector<std::string> ids(const Json& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v["id"].get<std::string>());
  return out;
}

struct HistoryFixture {
  HistoryFixture() {
    *h.state().session.lock() = core;
    // This guard is held until the constructor body ends, so the tests can lock the records again
    // afterwards.
    auto records = core->transfer_history->records.lock();
    records->push_back(history_record("a", "peer-1", 10, 100));
    records->push_back(history_record("b", "peer-2", 20, 100));  // same end, later start: before a
    records->push_back(history_record("c", "peer-1", 5, 300));
    records->push_back(history_record("d", "peer-1", 10, 100));  // equal to a in both keys: after it
  }
  // Declaration order matters: core is opened from f, so f has to be constructed first, and the
  // constructor body then needs both core and h.
  pn::test::SessionFixture f;
  std::shared_ptr<CoreSession> core = f.open();
  Harness h;
};

TEST(TransferHistoryListing, NewestFirstAndFilteredByPeerExactly) {
  HistoryFixture x;
  // The later end comes first, then the later start, then insertion order: c ended at 300; b, a
  // and d ended at 100, where b started at 20 and the other two at 10.
  EXPECT_EQ(ids(x.h.call("list_transfer_history").value), (std::vector<std::string>{"c", "b", "a", "d"}));
  EXPECT_EQ(ids(x.h.call("list_transfer_history", R"({"peer":null})").value),
            (std::vector<std::string>{"c", "b", "a", "d"}));
  EXPECT_EQ(ids(x.h.call("list_transfer_history", R"({"peer":"peer-1"})").value),
            (std::vector<std::string>{"c", "a", "d"}));
  // The comparison is case-sensitive, and a peer without records gives an empty array, not an
  // error.
  EXPECT_EQ(x.h.call("list_transfer_history", R"({"peer":"PEER-1"})").value, Json::array());
  // A peer of the wrong type fails the call instead of being treated as no filter.
  auto bad = x.h.call("list_transfer_history", R"({"peer":7})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, Json("invalid args `peer` for command `list_transfer_history`: invalid type: integer `7`, "
                            "expected a string"));
}

TEST(TransferHistoryListing, EachRecordIsFlattenedIntoTheViewsMembersInOrder) {
  HistoryFixture x;
  // Ended at 400, against 399 for the second record, so this one is views[0].
  auto declined = history_record("e", "peer-3", 1, 400);
  declined.direction = TransferDirection::Send;
  // One status value holds both the kind and who ended the transfer. The view splits it: the side
  // lands in declined_by or cancelled_by according to the kind, and the other member is null.
  declined.status = {TransferStatus::Kind::Declined, EndedBy::Peer};
  declined.peer_account_id = "acct";
  // 18446744073709551615 is the largest unsigned 64-bit value; it would lose digits if the view
  // passed it through a double.
  declined.files = {{"a.txt", 3, 3, std::nullopt}, {"b.bin", 18446744073709551615u, 0, "/dl/b.bin"}};
  declined.total_bytes = 18446744073709551615u;
  declined.failure_code = 0x1801;
  declined.path_class = PathClass::ServerP2p;
  declined.seen_at = 401;
  declined.message_text = "hi \"you\"";
  auto cancelled = history_record("f", "peer-3", 1, 399);
  cancelled.status = {TransferStatus::Kind::Cancelled, EndedBy::Local};
  cancelled.failure_reason = "stopped";
  // Codes are written as four hex digits with leading zeros kept: 0x0001 becomes E-0001, as 0x1801
  // becomes E-1801.
  cancelled.failure_code = 0x0001;
  x.core->transfer_history->records.lock()->push_back(declined);
  x.core->transfer_history->records.lock()->push_back(cancelled);
  const Json views = x.h.call("list_transfer_history", R"({"peer":"peer-3"})").value;
  ASSERT_EQ(views.size(), 2u);
  // Comparing the dumped text, not parsed values, makes the order of the members part of the
  // check.
  EXPECT_EQ(views[0].dump(),
            R"({"id":"e","peer_device_id":"peer-3","peer_account_id":"acct","peer_display_name":null,"direction":"send",)"
            R"("files":[{"name":"a.txt","size":3,"bytes_done":3,"saved_path":null},)"
            R"({"name":"b.bin","size":18446744073709551615,"bytes_done":0,"saved_path":"/dl/b.bin"}],)"
            R"("total_bytes":18446744073709551615,"status":"declined","started_at":1,"ended_at":400,"failure_reason":null,)"
            R"("path_class":"server-p2p","seen_at":401,"message_text":"hi \"you\"","declined_by":"peer","cancelled_by":null,)"
            R"("failure_code":"E-1801"})");
  EXPECT_EQ(views[1].dump(),
            R"({"id":"f","peer_device_id":"peer-3","peer_account_id":null,"peer_display_name":null,"direction":"recv",)"
            R"("files":[],"total_bytes":0,"status":"cancelled","started_at":1,"ended_at":399,"failure_reason":"stopped",)"
            R"("path_class":null,"seen_at":null,"message_text":null,"declined_by":null,"cancelled_by":"local",)"
            R"("failure_code":"E-0001"})");
}

TEST(TransferHistoryListing, AnEmptyHistoryAnswersAnEmptyListAndNoCoreFails) {
  pn::test::SessionFixture f;
  Harness h;
  EXPECT_EQ(h.call("list_transfer_history").value,
            test::desktop_error("Internal", "core not initialised (call new_core first)"));
  *h.state().session.lock() = f.open();
  EXPECT_EQ(h.call("list_transfer_history").value, Json::array());
}

// The page learns of a finished send or receive only through the offer
// listener: without it, the Activity list never changes after start-up.
TEST(TransferHistoryListing, TheOfferListenerCarriesTheHistoryNotice) {
  pn::test::SessionFixture f;
  Harness h;
  EXPECT_EQ(h.call("register_transfer_offer_listener").value,
            test::desktop_error("Internal", "core not initialised (call new_core first)"));
  // The failed registration must leave the slot empty, not holding a listener without a core.
  EXPECT_EQ(*h.state().offer_listener.lock(), nullptr);
  auto core = f.open();
  *h.state().session.lock() = core;
  ASSERT_EQ(h.call("register_transfer_offer_listener").value, Json(nullptr));
  // Copied out of the slot so that the pointer can be compared after the second registration.
  auto first = *h.state().offer_listener.lock();
  ASSERT_NE(first, nullptr);
  // A second registration replaces the first; one notice, one event.
  ASSERT_EQ(h.call("register_transfer_offer_listener").value, Json(nullptr));
  EXPECT_NE(*h.state().offer_listener.lock(), first);
  core->notify_offer_listener_history_changed();
  std::vector<std::string> names;
  for (const auto& e : h.app->events()) names.push_back(e.name);
  EXPECT_EQ(names, std::vector<std::string>{"onTransferHistoryChanged"});
}

}  // namespace
}  // namespace pn::desktop
