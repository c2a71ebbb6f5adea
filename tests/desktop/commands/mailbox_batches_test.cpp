// The mailbox listing as batches: first-seen order, the first item's sender
// and total, the group id read from the key, and consent asked for a batch
// holding any item of another account.
#include "commands/mailbox_batches.hpp"

#include <gtest/gtest.h>

namespace pn::desktop::commands {
namespace {

const std::string kOwn(64, 'a'), kFriend(64, 'f');

server_api::MailboxItem item(std::string id, std::optional<std::string> ref, std::string from = kFriend,
                             std::optional<std::int64_t> total = std::nullopt) {
  server_api::MailboxItem i;
  i.item_id = std::move(id);
  i.from_account = std::move(from);
  i.size_bytes = 10;
  i.block_size = 4;
  i.block_count = 3;
  i.expires_at = -5;
  i.batch_ref = std::move(ref);
  i.batch_total = total;
  return i;
}

std::vector<std::vector<std::string>> shape(const std::vector<MailboxBatch>& batches) {
  std::vector<std::vector<std::string>> out;
  for (const auto& b : batches) {
    std::vector<std::string> row{b.batch_ref};
    for (const auto& i : b.items) row.push_back(i.item_id);
    out.push_back(std::move(row));
  }
  return out;
}

TEST(MailboxBatches, BatchesComeInFirstSeenOrderWithTheirItemsInListingOrder) {
  auto got = group_mailbox_batches({item("A", std::nullopt), item("B", "r1", kOwn, 2), item("C", std::nullopt),
                                    item("D", "r1", kFriend, 9), item("E", ""), item("F", ""), item("G", "A")},
                                   kOwn);
  // G's reference equals A's id: they share A's batch.
  EXPECT_EQ(shape(got), (std::vector<std::vector<std::string>>{
                            {"A", "A", "G"}, {"r1", "B", "D"}, {"C", "C"}, {"", "E", "F"}}));
  // The first item's sender and total; each item keeps its own sender.
  EXPECT_EQ(got[1].from_account, kOwn);
  EXPECT_EQ(got[1].batch_total, 2);
  EXPECT_EQ(got[1].items[1].from_account, kFriend);
  EXPECT_TRUE(group_mailbox_batches({}, kOwn).empty());
}

TEST(MailboxBatches, ConsentIsAskedWhenAnyItemIsFromAnotherAccount) {
  struct Row {
    std::vector<std::string> senders;
    bool pending;
  };
  const Row rows[] = {
      {{kOwn}, false},
      {{kOwn, kOwn}, false},
      {{kFriend}, true},
      {{""}, true},
      // A foreign item behind an own device's first item still asks.
      {{kOwn, kFriend}, true},
      {{kFriend, kOwn}, true},
  };
  for (const auto& row : rows) {
    std::vector<server_api::MailboxItem> items;
    for (std::size_t i = 0; i < row.senders.size(); ++i) items.push_back(item(std::to_string(i), "r", row.senders[i]));
    auto got = group_mailbox_batches(std::move(items), kOwn);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pending_consent, row.pending) << testing::PrintToString(row.senders);
  }
}

TEST(MailboxBatches, TheGroupIdOfABatchKey) {
  const std::string id32(32, 'c');
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"g:0123456789abcdef:00ff", "0123456789abcdef"},
      {"g:" + id32 + ":ab", id32},
      {"g:0123456789ABCDEF:00ff", std::nullopt},
      {"g:0123456789abcdef:", std::nullopt},
      {"g:0123456789abcdef", std::nullopt},
      {"g:0123456789abcdef:ab:cd", std::nullopt},
      {"g:abc:0123456789abcdef:00", std::nullopt},
      {"g:0123456789abcde:00", std::nullopt},
      {"g:0123456789abcdef:0G", std::nullopt},
      {"G:0123456789abcdef:00", std::nullopt},
      {"g:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [key, want] : rows) EXPECT_EQ(batch_group_id(key), want) << key;
  // An item without a reference whose id has the form gets the group id too.
  auto got = group_mailbox_batches({item("g:0123456789abcdef:01", std::nullopt)}, kOwn);
  EXPECT_EQ(got.at(0).group_id, "0123456789abcdef");
}

TEST(MailboxBatches, TheJsonKeepsEveryMemberInOrder) {
  auto got = mailbox_batches_json(group_mailbox_batches({item("A", std::nullopt, kOwn)}, kOwn));
  EXPECT_EQ(got.dump(), R"([{"batch_ref":"A","from_account":")" + kOwn + R"(","items":[{"item_id":"A","from_account":")" +
                            kOwn + R"(","size":10,"expires_at":-5}],"batch_total":null,"pending_consent":false,"group_id":null}])");
}

}  // namespace
}  // namespace pn::desktop::commands
