#include "transfer/history_store.hpp"

#include <gtest/gtest.h>

namespace pn {
namespace {

TransferHistoryRecord rec(std::string id, std::int64_t ended_at) {
  TransferHistoryRecord r;
  r.id = std::move(id);
  r.ended_at = ended_at;
  return r;
}

TEST(TransferHistoryStore, TheFiveHundredAndFirstRecordEvictsTheEarliestEnded) {
  std::vector<TransferHistoryRecord> records;
  for (int i = 0; i < 500; ++i) transfer_history::upsert(records, rec(fmt::format("r{}", i), 1000 + (i * 7) % 500));
  ASSERT_EQ(records.size(), 500u);
  // r0 ended at 1000, the smallest; r1 at 1007 ... and one other shares nothing.
  transfer_history::upsert(records, rec("new", 5000));
  ASSERT_EQ(records.size(), 500u);
  EXPECT_EQ(records.front().id, "r1");
  EXPECT_EQ(records.back().id, "new");
  // Replacing an id keeps its place and evicts nothing.
  auto replaced = rec("r250", 1);
  replaced.peer_device_id = "changed";
  transfer_history::upsert(records, replaced);
  ASSERT_EQ(records.size(), 500u);
  EXPECT_EQ(records[249].id, "r250");
  EXPECT_EQ(records[249].peer_device_id, "changed");
  // Ties go to the first in store order: r250 now ends first of all.
  transfer_history::upsert(records, rec("newer", 6000));
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](auto& r) { return r.id == "r250"; }), 0);
  EXPECT_EQ(records.size(), 500u);
}

TEST(TransferHistoryStore, AnEmptyStoreIsWrittenAsAnEmptyList) {
  EXPECT_EQ(transfer_history::write_json({}), R"({"records":[]})");
}

}  // namespace
}  // namespace pn
