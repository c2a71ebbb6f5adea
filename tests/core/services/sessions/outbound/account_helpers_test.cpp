// The share-list, roster and saved-group answers.
#include "services/sessions/outbound/account_helpers.hpp"

#include <gtest/gtest.h>

#include <unordered_map>

namespace pn::outbound {
namespace {

TEST(AccountHelpers, UnexpiredShares) {
  const std::uint64_t now = 1'000'000;
  const std::vector<ShareInfo> store = {
      {"a", {"x"}, {1}, now, false},                   // expires now: left out
      {"b", {"x", "y", "z"}, {7}, now + 1, false},     // sizes padded with zeros
      {"c", {"x"}, {5, 6}, now + 50, true},            // revoked but unexpired; surplus size cut
  };
  // The answer does not follow the store's order: c, which ends at now + 50, comes before b, which
  // ends at now + 1.
  const auto got = unexpired_shares(store, now);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].share_id, "c");
  EXPECT_EQ(got[0].sizes, (std::vector<std::uint64_t>{5}));
  EXPECT_TRUE(got[0].revoked);
  EXPECT_EQ(got[1].share_id, "b");
  EXPECT_EQ(got[1].sizes, (std::vector<std::uint64_t>{7, 0, 0}));
  EXPECT_EQ(store[1].sizes, (std::vector<std::uint64_t>{7}));  // the store keeps its own
  EXPECT_TRUE(unexpired_shares({}, now).empty());
}

// An empty map and a map with just our own id both give false; one differing key is enough for
// true. Ids are compared whole.
TEST(AccountHelpers, HasOtherDevice) {
  const std::string me = "abcdef";
  std::unordered_map<std::string, int> only_me{{me, 1}};
  EXPECT_FALSE(has_other_device(only_me, me));
  EXPECT_FALSE(has_other_device(std::unordered_map<std::string, int>{}, me));
  EXPECT_TRUE(has_other_device(std::unordered_map<std::string, int>{{me, 1}, {"other", 2}}, me));
  EXPECT_TRUE(has_other_device(std::unordered_map<std::string, int>{{"abc", 1}}, me));  // a prefix is another id
}

struct G {
  std::string id;
};

TEST(AccountHelpers, FirstLiveGroup) {
  std::map<std::string, VersionedField> fields;
  // "group" has no dot and "groupx.1" has another prefix. Neither counts as a group field, so
  // neither may reach the lookup.
  for (const char* k : {"group", "groupx.1", "group.removed", "group.live", "group.Alive", "group.alive"}) fields[k] = {};
  std::vector<std::string> looked;
  // Writes down each id it is asked for, so the test can see how far the search went. The id
  // arrives without its "group." prefix.
  auto lookup = [&](const std::map<std::string, VersionedField>&, std::string_view id) -> std::optional<G> {
    looked.emplace_back(id);
    if (id == "removed") return std::nullopt;
    return G{std::string(id)};
  };
  const auto g = first_live_group<G>(fields, lookup);
  ASSERT_TRUE(g);
  // Byte order: "group.Alive" sorts before "group.alive", "group.live" and "group.removed".
  EXPECT_EQ(g->id, "Alive");
  // The search ends at the first group found: three more ids were left and none was looked up.
  EXPECT_EQ(looked, (std::vector<std::string>{"Alive"}));
  // Of the fields with the right prefix just "group.removed" stays. Its lookup gives nullopt,
  // which is passed over, and the search ends empty.
  fields.erase("group.Alive");
  fields.erase("group.alive");
  fields.erase("group.live");
  looked.clear();
  EXPECT_FALSE(first_live_group<G>(fields, lookup));
  EXPECT_EQ(looked, (std::vector<std::string>{"removed"}));
}

}  // namespace
}  // namespace pn::outbound
