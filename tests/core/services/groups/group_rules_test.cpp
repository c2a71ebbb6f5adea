// The group rules without I/O: the merge of the server's list (repeats,
// the live-group cap, unchanged lists, tombstones), the member check and
// the group batch reference.
#include "services/groups/group_rules.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <set>

namespace pn::groups {
namespace {

using server_api::GroupEntry;

const std::string kWriter(64, 'd');

GroupEntry entry(std::string id, std::vector<std::string> members, std::string name = "n") {
  return GroupEntry{std::move(id), std::move(name), "owner", 100, std::move(members)};
}

// Pads to 32 lowercase hex digits, one of the two id widths a batch reference accepts.
std::string gid(int i) { return fmt::format("{:032x}", i); }

std::map<std::string, std::uint64_t> revs(const GroupStore& s) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [k, f] : s.fields) out[k] = f.rev;
  return out;
}

// The order of the two steps shows in the second row: once the empty entry is gone the two a's are
// neighbours, and one is dropped. Comparing first would store a, a, b. Repeats further apart stay,
// as in a, b, a.
TEST(GroupMerge, MembersAreBoundedThenRepeatsOfTheOneBeforeDropped) {
  struct Case {
    std::vector<std::string> server;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {{"a", "a", "b", "a"}, {"a", "b", "a"}},
      // The empty and the 129-byte entries go before the repeat check.
      {{"a", "", "a", std::string(129, 'x'), "b"}, {"a", "b"}},
      {{std::string(128, 'y'), "y"}, {std::string(128, 'y'), "y"}},
  };
  for (const auto& c : cases) {
    GroupStore store;
    ASSERT_TRUE(merge_server_groups(store, {entry(gid(1), c.server)}, 50, kWriter));
    auto got = lookup_group_field(store.fields, gid(1));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->members, c.stored);
    EXPECT_EQ(store.fields.at("group." + gid(1)).writer, kWriter);
    EXPECT_EQ(store.fields.at("group." + gid(1)).ts, 50);
  }
}

TEST(GroupMerge, WithManyLiveGroupsNewOnesAreSkippedAndKnownOnesStillUpdated) {
  GroupStore store;
  std::vector<GroupEntry> first;
  for (int i = 0; i < 128; ++i) first.push_back(entry(gid(i), {"a"}));
  ASSERT_TRUE(merge_server_groups(store, first, 10, kWriter));
  ASSERT_EQ(list_live_groups(store).size(), 128u);

  // The same 128 (the first renamed, the last dropped) and two new ones.
  std::vector<GroupEntry> second(first.begin(), first.end() - 1);
  second[0].name = "renamed";
  second.push_back(entry(gid(500), {"a"}));
  second.push_back(entry(gid(501), {"a"}));
  store.dirty.clear();
  // The cap of 128 is counted with the dropped group still live, so neither new id gets in. The
  // list itself holds 129 entries, 127 known and two new, and the known ones are updated all the
  // same.
  ASSERT_TRUE(merge_server_groups(store, second, 20, kWriter));
  EXPECT_FALSE(store.fields.contains("group." + gid(500)));
  EXPECT_FALSE(store.fields.contains("group." + gid(501)));
  EXPECT_EQ(lookup_group_field(store.fields, gid(0))->name, "renamed");
  EXPECT_EQ(store.fields.at("group." + gid(0)).rev, 2u);
  // The dropped group is a tombstone, and its place is free only next time.
  EXPECT_FALSE(lookup_group_field(store.fields, gid(127)));
  EXPECT_EQ(store.fields.at("group." + gid(127)).rev, 2u);
  // The 126 groups that came back unchanged are not marked.
  EXPECT_EQ(store.dirty, (std::set<std::string>{"group." + gid(0), "group." + gid(127)}));

  // Now 127 are live, so the first new id in the list takes the last place and the second is
  // refused.
  ASSERT_TRUE(merge_server_groups(store, second, 30, kWriter));
  EXPECT_TRUE(lookup_group_field(store.fields, gid(500)));
  EXPECT_FALSE(store.fields.contains("group." + gid(501)));
}

TEST(GroupMerge, AnUnchangedListTouchesNothingAndATombstoneComesBackAtTheNextRevision) {
  GroupStore store;
  const std::vector<GroupEntry> list = {entry(gid(1), {"a"}, std::string(300, 'n')), entry(gid(2), {"b"})};
  ASSERT_TRUE(merge_server_groups(store, list, 10, kWriter));
  EXPECT_EQ(lookup_group_field(store.fields, gid(1))->name, std::string(256, 'n'));
  const auto before = store.fields;
  store.dirty.clear();
  // The server still sends the 300-byte name while the store holds 256 bytes of it. The comparison
  // has to be made with the shortened name, or each refresh would raise the revision for nothing.
  EXPECT_FALSE(merge_server_groups(store, list, 20, kWriter));
  EXPECT_EQ(store.fields, before);
  EXPECT_TRUE(store.dirty.empty());

  ASSERT_TRUE(merge_server_groups(store, {list[1]}, 30, kWriter));
  const auto& tomb = store.fields.at("group." + gid(1));
  EXPECT_EQ(tomb.rev, 2u);
  EXPECT_EQ(tomb.value.dump(), R"({"created_at":0,"members":[],"name":"","owner":"","removed":true})");
  EXPECT_EQ(list_live_groups(store).size(), 1u);
  // A second refresh without it leaves the tombstone alone.
  EXPECT_FALSE(merge_server_groups(store, {list[1]}, 40, kWriter));
  // Group 1 has gone from 1 to 2 as a tombstone and reaches 3 on its return. Group 2 was in each
  // list unchanged and is still at 1.
  ASSERT_TRUE(merge_server_groups(store, list, 50, kWriter));
  EXPECT_EQ(store.fields.at("group." + gid(1)).rev, 3u);
  EXPECT_EQ(revs(store).at("group." + gid(2)), 1u);
}

TEST(GroupStoreFields, LookupSkipsRemovedAndNonObjectsAndWritesRaiseTheRevision) {
  GroupStore store;
  set_group_field(store, "b", to_json(GroupRecord{"b", "bee", {"m"}, "o", 7, false}), 1, kWriter);
  set_group_field(store, "a", to_json(GroupRecord{"a", "ay", {}, "", 0, true}), 1, kWriter);
  // This name shares the first letters but not the dot, so the listing has to match the whole
  // prefix. The array below has a proper name and is skipped for not being an object. With a
  // removed, b alone is left.
  store.fields.emplace("grouping", VersionedField{nlohmann::ordered_json::object(), 1, 1, kWriter});
  store.fields.emplace("group.c", VersionedField{nlohmann::ordered_json::array(), 1, 1, kWriter});
  const auto live = list_live_groups(store);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, "b");
  EXPECT_EQ(store.fields.at("group.b").value.dump(),
            R"({"created_at":7,"members":["m"],"name":"bee","owner":"o","removed":false})");
  store.dirty.clear();
  // Writing back the record just read still raises the revision and marks the key: this function
  // does not compare. Sparing unchanged groups is the merge's work.
  set_group_field(store, "b", to_json(live[0]), 2, kWriter);
  EXPECT_EQ(store.fields.at("group.b").rev, 2u);
  EXPECT_TRUE(store.dirty.contains("group.b"));
}

TEST(GroupMembers, TheCheckKeepsFirstSeenOrderStopsAtAStrangerAndCountsLast) {
  const auto friends_only = [](const std::string& id) { return id != "y" && id != "stranger"; };
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back(fmt::format("f{}", i));
  std::vector<std::string> with_y = many;
  // y stands at index 150, past the 128th member, in a list that is over the cap as well. The
  // answer names y, so the walk does not stop at the cap and the count is looked at afterwards.
  with_y.insert(with_y.begin() + 150, "y");
  std::vector<std::string> friends129(many.begin(), many.begin() + 129);

  auto ok = validate_members({"x", "z", "x"}, {}, friends_only);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(ok));
  EXPECT_EQ(std::get<0>(ok), (std::vector<std::string>{"x", "z"}));

  auto stranger = validate_members(with_y, {}, friends_only);
  ASSERT_TRUE(std::holds_alternative<GroupError>(stranger));
  EXPECT_EQ(std::get<1>(stranger).display(), "account y is not a friend");
  EXPECT_EQ(std::get<1>(stranger).to_pn_error().kind(), ErrorKind::InvalidArgument);

  // One already in the group passes without being a friend.
  auto kept = validate_members({"y", "x"}, {"y"}, friends_only);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(kept));

  auto full = validate_members(friends129, {}, friends_only);
  ASSERT_TRUE(std::holds_alternative<GroupError>(full));
  EXPECT_EQ(std::get<1>(full).display(), "too many group members (max 128)");
  friends129.pop_back();
  EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(validate_members(friends129, {}, friends_only)));
}

// A predictable source: next carries on between calls, so the first eight-byte fill gets a0 to a7
// and the second a8 to af. calls counts failed fills too.
struct CountingRandom final : crypto::RandomSource {
  int calls = 0;
  std::optional<std::string> failure;
  std::uint8_t next = 0xa0;
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    for (auto& b : out) b = next++;
    return {};
  }
};

TEST(GroupBatchRef, ReferencesOfBothWidthsAndRefusedIds) {
  CountingRandom random;
  auto long_ref = make_batch_ref(std::string(32, 'a'), random);
  ASSERT_TRUE(long_ref);
  // 2 for the g and colon, 32 for the id, 1 for the second colon and 16 hex digits for eight
  // random bytes make 51; a 16-digit id makes 35.
  EXPECT_EQ(long_ref->size(), 51u);
  EXPECT_EQ(*long_ref, "g:" + std::string(32, 'a') + ":a0a1a2a3a4a5a6a7");
  auto short_ref = make_batch_ref("0123456789abcdef", random);
  ASSERT_TRUE(short_ref);
  EXPECT_EQ(short_ref->size(), 35u);
  EXPECT_TRUE(short_ref->starts_with("g:0123456789abcdef:"));
  // The offsets skip what stands before the random part: 2 + 16 + 1 = 19 and 2 + 32 + 1 = 35.
  EXPECT_NE(short_ref->substr(19), long_ref->substr(35));

  for (const std::string& bad : {std::string("0123456789ABCDEF"), std::string(20, 'a'), std::string(),
                                std::string(31, 'a') + "g", std::string(33, 'a')}) {
    // The count must stand still: a bad id is refused before random bytes are drawn.
    const int before = random.calls;
    auto r = make_batch_ref(bad, random);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "group batch_ref: group id must be lowercase hex of the group-id width");
    EXPECT_EQ(random.calls, before);
  }
  random.failure = "no entropy";
  // The id is valid, so the failure of the source is what gets reported, with its text at the end.
  auto r = make_batch_ref(std::string(16, 'f'), random);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "csprng group batch_ref: no entropy");
}

}  // namespace
}  // namespace pn::groups
