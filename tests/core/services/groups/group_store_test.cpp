/*
 * Checks how a group's JSON becomes a record, how pulled fields merge into a store and what
 * reaches the disk. The record test feeds raw values to GroupRecord::from_value. The merge test
 * calls merge_synced_groups on one store again and again, so each call meets what the earlier ones
 * left. The persist test writes through a file storage in a temporary directory and compares the
 * bytes of groups.json.
 */
#include "services/groups/group_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/posix/file_storage.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

using J = nlohmann::ordered_json;

TEST(GroupRecord, TheRecordRulesCutAndSkip) {
  // The first four entries (empty, 129 bytes long, a number, a null) are skipped without using up
  // the cap of 128, so m0 to m127 are kept out of the 200 that follow.
  J members = J::array();
  members.push_back("");
  members.push_back(std::string(129, 'm'));
  members.push_back(3);
  members.push_back(nullptr);
  for (int i = 0; i < 200; ++i) members.push_back(fmt::format("m{}", i));
  // "é" is two bytes; the 256th byte falls inside it.
  const std::string split = std::string(255, 'a') + "\xC3\xA9";
  struct Case {
    J value;
    std::string name;
    std::size_t members;
    std::string owner;
    std::int64_t created_at;
  };
  // A long name is cut, but an owner of 129 bytes is dropped whole. A fractional created_at, or
  // one past the signed 64-bit maximum, becomes 0, while -7 is kept.
  const Case cases[] = {
      {{{"name", std::string(300, 'n')}}, std::string(256, 'n'), 0, "", 0},
      {{{"name", split}}, std::string(255, 'a'), 0, "", 0},
      {{{"name", 5}, {"members", members}}, "", 128, "", 0},
      {{{"owner", std::string(129, 'o')}, {"created_at", 1.5}}, "", 0, "", 0},
      {{{"owner", std::string(128, 'o')}, {"created_at", -7}}, "", 0, std::string(128, 'o'), -7},
      {{{"created_at", 9223372036854775808ull}}, "", 0, "", 0},
  };
  for (const auto& c : cases) {
    auto r = GroupRecord::from_value("g", c.value);
    ASSERT_TRUE(r) << c.value.dump();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->members.size(), c.members);
    EXPECT_EQ(r->owner, c.owner);
    EXPECT_EQ(r->created_at, c.created_at);
  }
  auto first = GroupRecord::from_value("g", {{"members", members}});
  EXPECT_EQ(first->members.front(), "m0");
  EXPECT_EQ(first->members.back(), "m127");
  for (const J& none : {J("text"), J(nullptr), J::array()}) EXPECT_FALSE(GroupRecord::from_value("g", none));
}

TEST(GroupStore, PulledGroupsMergeWithinTheCapsAndJump) {
  GroupStore store;
  store.fields["group.held"] = {J{{"name", "old"}}, 10, 1, "a"};
  // Each field is value, rev, ts, writer. A key not yet held takes a revision of 1'000'000 but not
  // one more. groupx lacks the dot after the prefix, so it is passed over without being reported.
  std::vector<std::pair<std::string, VersionedField>> entries = {
      {"group.held", {J{{"name", "new"}}, 11, 1, "b"}},
      {"group.jump", {J{{"name", "x"}}, 1'000'001, 1, "b"}},
      {"group.edge", {J{{"name", "y"}}, 1'000'000, 1, "b"}},
      {"group.dead", {J(nullptr), 1, 1, "b"}},
      {"groupx", {J{{"name", "z"}}, 1, 1, "b"}},
  };
  std::vector<std::string> unmergeable;
  EXPECT_TRUE(merge_synced_groups(store, entries, unmergeable));
  EXPECT_EQ(unmergeable, (std::vector<std::string>{"group.jump", "group.dead"}));
  EXPECT_EQ(store.fields.at("group.held").value["name"], "new");
  EXPECT_TRUE(store.fields.contains("group.edge"));
  EXPECT_FALSE(store.fields.contains("groupx"));
  EXPECT_TRUE(store.dirty.empty());

  // The same again changes nothing; a full store takes no new group.
  unmergeable.clear();
  EXPECT_FALSE(merge_synced_groups(store, {entries[0]}, unmergeable));
  // Two groups are already held, so the loop ends on the store's size, not on i.
  for (int i = 0; store.fields.size() < kGroupFieldCap; ++i) store.fields[fmt::format("group.f{}", i)] = {J::object(), 1, 1, "a"};
  EXPECT_FALSE(merge_synced_groups(store, {{"group.late", {J::object(), 1, 1, "a"}}}, unmergeable));
  EXPECT_EQ(unmergeable, std::vector<std::string>{"group.late"});
}

TEST(GroupStore, PersistWritesTheCompactFileAndStampsTheOwner) {
  test::TempDir dir;
  auto storage = std::make_shared<platform::posix::FileStorage>(dir.path());
  GroupStore loaded;
  loaded.owner_account = "kept";
  loaded.fields["group.b"] = {J{{"name", "B"}, {"members", {"x"}}}, 2, -3, "w2"};
  loaded.fields["group.a"] = {J{{"name", "A \"q\""}}, 1, 5, "w1"};
  GroupStoreCell cell(storage, loaded);
  // An empty account leaves the loaded owner in place.
  ASSERT_TRUE(cell.persist(""));
  auto read = [&] {
    std::ifstream in(dir.path() / "groups.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(),
            R"({"fields":{"group.a":{"value":{"name":"A \"q\""},"rev":1,"ts":5,"writer":"w1"},)"
            R"("group.b":{"value":{"name":"B","members":["x"]},"rev":2,"ts":-3,"writer":"w2"}},"owner_account":"kept"})");
  ASSERT_TRUE(cell.persist("acct"));
  EXPECT_TRUE(read().ends_with(R"("owner_account":"acct"})"));
}

}  // namespace
}  // namespace pn
