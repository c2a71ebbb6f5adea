/*
 * Checks how contact fields that arrive by sync are merged into a held store. Each test fills a
 * store by hand, passes merge_synced_contacts a set of named incoming fields, and then looks at
 * the store, at the returned changed flag and unfriended list, and at the captured log. A field
 * that is refused leaves the held one as it was and does not stop the others. Of the refusals
 * tried here, a new key for a current friend is the one that logs a warning.
 */
#include "services/friends/contact_sync.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "support/log_capture.hpp"

namespace pn {
namespace {

using J = nlohmann::ordered_json;

J contact(const char* level, std::uint8_t key, const char* handle = "") {
  std::array<std::uint8_t, 32> pub{};
  pub.fill(key);
  J v{{"level", level}, {"pubkey", encoding::base64_encode(pub)}};
  if (*handle) v["handle"] = handle;
  return v;
}

TEST(ContactSync, TheEdgeCases) {
  struct Case {
    const char* what;
    std::optional<VersionedField> held;
    VersionedField incoming;
    bool merged;  // the incoming value is what the store holds after
    bool warned;
  };
  const std::string name = "contact.acct";
  // The jump is the incoming revision less the held one, and a name not held counts from 0. So
  // 1,000,005 - 5 = 1,000,000 passes, 1,000,006 - 5 is one too many, and so is 1,000,001 for a new
  // name.
  const Case cases[] = {
      {"a friend with another key", VersionedField{contact("friend", 1), 1, 1, "a"},
       {contact("friend", 2), 2, 2, "b"}, false, true},
      {"a blocked contact with another key", VersionedField{contact("blocked", 1), 1, 1, "a"},
       {contact("friend", 2), 2, 2, "b"}, true, false},
      {"a removed friend with another key", VersionedField{contact("removed", 1), 1, 1, "a"},
       {contact("friend", 2), 2, 2, "b"}, true, false},
      {"a jump of exactly 1,000,000", VersionedField{contact("friend", 1), 5, 1, "a"},
       {contact("blocked", 1), 1'000'005, 2, "b"}, true, false},
      {"a jump of 1,000,001", VersionedField{contact("friend", 1), 5, 1, "a"},
       {contact("blocked", 1), 1'000'006, 2, "b"}, false, false},
      {"a new name past the jump", std::nullopt, {contact("friend", 1), 1'000'001, 2, "b"}, false, false},
      {"an undecodable value", std::nullopt, {J("x"), 1, 2, "b"}, false, false},
  };
  for (const auto& c : cases) {
    ContactStore store;
    if (c.held) store.fields[name] = *c.held;
    // Made anew for each case, so a warning from an earlier row is not counted again.
    test::LogCapture logs;
    auto out = merge_synced_contacts(store, {{name, c.incoming}});
    const bool holds_incoming = store.fields.contains(name) && store.fields.at(name) == c.incoming;
    EXPECT_EQ(holds_incoming, c.merged) << c.what;
    EXPECT_EQ(out.changed, c.merged) << c.what;
    auto warn = logs.with_message("dropping conflicting synced contact field");
    EXPECT_EQ(warn.size(), c.warned ? 1u : 0u) << c.what;
    if (c.warned)
      EXPECT_EQ(warn[0].field("error"), "pin mismatch for account acct: refusing to re-pin friend identity");
  }
}

TEST(ContactSync, AFullStoreRefusesNewNamesAndAFriendKeepsItsHandle) {
  ContactStore store;
  for (std::size_t i = 0; i < kContactFieldCap; ++i) store.fields[fmt::format("contact.f{:04}", i)] = {contact("friend", 1), 1, 1, "a"};
  store.fields["contact.f0000"] = {contact("friend", 1, "ann@x"), 1, 1, "a"};
  auto out = merge_synced_contacts(store, {{"contact.new", {contact("friend", 3), 1, 1, "b"}},
                                           {"contact.f0000", {contact("friend", 1), 2, 1, "b"}},
                                           {"contact.f0001", {contact("removed", 1), 2, 1, "b"}}});
  EXPECT_FALSE(store.fields.contains("contact.new"));
  // The incoming record has no handle, so the held one is carried over while the revision still
  // moves to 2. Taking the value as it came would lose the name.
  EXPECT_EQ(store.fields.at("contact.f0000").value["handle"], "ann@x");
  EXPECT_EQ(store.fields.at("contact.f0000").rev, 2u);
  EXPECT_TRUE(out.changed);
  // These are account ids, without the contact. prefix of the field names.
  EXPECT_EQ(out.unfriended, std::vector<std::string>{"f0001"});
}

}  // namespace
}  // namespace pn
