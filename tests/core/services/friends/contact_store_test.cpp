// The contacts store's records: what a read takes of a field, and what each
// write (a record, a tombstone, a block, a pin) leaves in the fields and the
// dirty keys.
#include "services/friends/contact_store.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"

namespace pn {
namespace {

using J = nlohmann::ordered_json;
using friends::PinAsker;
using friends::PinOutcome;
using friends::ServiceError;

// Two of these keys match exactly when their arguments do. key(0) is the all-zero key, which is
// also what a record without a pubkey reads as.
std::array<std::uint8_t, 32> key(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return k;
}

const std::string kAcct = std::string(64, 'a');
const std::string kField = "contact." + kAcct;
const std::string kWriter = std::string(64, 'd');

// Puts a raw value straight into the fields, so a test can hold malformed ones too. dirty stays
// empty, so a dirty key seen later came from the call under test.
ContactStore with(const J& value, std::uint64_t rev = 1) {
  ContactStore s;
  s.fields[kField] = VersionedField{value, rev, 10, "w"};
  return s;
}

TEST(ContactStore, ReadsTakeOnlyWhatTheRulesAllow) {
  const std::string k32 = encoding::base64_encode(key(7));
  const std::string k31 = encoding::base64_encode(std::vector<std::uint8_t>(31, 7));
  const std::string k33 = encoding::base64_encode(std::vector<std::uint8_t>(33, 7));
  std::string euro200(126, 'x');
  euro200 += "\xE2\x82\xAC";  // bytes 127..129: a 3-byte character across the cut
  euro200 += "yy";
  J acl300 = J::array();
  for (int i = 0; i < 300; ++i) acl300.push_back(fmt::format("d{:03}", i));
  // The empty string, the 129-byte one and the number are skipped one by one; the 128-byte string
  // sits on the limit and stays. A bad entry does not cost the record its other entries.
  J mixed = J::array({"", std::string(129, 'z'), 5, "ok", std::string(128, 'q')});
  // A pubkey string that does not decode to 32 bytes makes the whole record unreadable, but a
  // pubkey of another type does not. Level names are matched with their case, so Friend is no
  // level.
  const struct {
    const char* what;
    J value;
    bool readable;
  } cases[] = {
      {"level in another case", J{{"level", "Friend"}}, false},
      {"no level", J{{"handle", "x"}}, false},
      {"not an object", J("friend"), false},
      {"31-byte key", J{{"level", "friend"}, {"pubkey", k31}}, false},
      {"33-byte key", J{{"level", "friend"}, {"pubkey", k33}}, false},
      {"key not base64", J{{"level", "friend"}, {"pubkey", "***"}}, false},
      {"key a number", J{{"level", "friend"}, {"pubkey", 5}}, true},
      {"plain friend", J{{"level", "friend"}, {"pubkey", k32}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(contact_store::get_raw(with(c.value), kAcct).has_value(), c.readable) << c.what;

  auto r = contact_store::get_raw(with(J{{"level", "blocked"}}), kAcct);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pubkey, key(0));

  auto h = contact_store::get(with(J{{"level", "friend"}, {"handle", std::string(200, 'h')}}), kAcct);
  EXPECT_EQ(h->handle, std::string(128, 'h'));
  auto cut = contact_store::get(with(J{{"level", "friend"}, {"handle", euro200}}), kAcct);
  // The limit is 128 bytes, which falls inside the 3-byte character. The cut moves back to where
  // that character starts and leaves 126 bytes, since a cut at 128 would give broken UTF-8.
  EXPECT_EQ(cut->handle, std::string(126, 'x'));

  auto a = contact_store::get(with(J{{"level", "friend"}, {"device_acl", acl300}}), kAcct);
  ASSERT_EQ(a->device_acl.size(), 256u);
  EXPECT_EQ(a->device_acl.back(), "d255");
  auto m = contact_store::get(with(J{{"level", "friend"}, {"device_acl", mixed}}), kAcct);
  EXPECT_EQ(m->device_acl, (std::vector<std::string>{"ok", std::string(128, 'q')}));

  // A created_at that is no signed 64-bit integer reads as 0: the fraction, the string, and 2^63,
  // which is one above the largest such value. The negative -7 fits and is kept.
  const struct {
    J created;
    std::int64_t read;
  } times[] = {{J(1.5), 0}, {J(std::uint64_t{1} << 63), 0}, {J(-7), -7}, {J(42), 42}, {J("9"), 0}};
  for (const auto& t : times)
    EXPECT_EQ(contact_store::get(with(J{{"level", "friend"}, {"created_at", t.created}}), kAcct)->created_at, t.read)
        << t.created.dump();

  // get hides a tombstone and get_raw returns it, so code that needs a removed contact's pinned
  // key has to use get_raw.
  EXPECT_FALSE(contact_store::get(with(J{{"level", "removed"}}), kAcct));
  EXPECT_TRUE(contact_store::get_raw(with(J{{"level", "removed"}}), kAcct));
}

TEST(ContactStore, ARecordIsWrittenInByteOrderAtTheNextRevision) {
  ContactStore s;
  ContactRecord r;
  r.account_id = kAcct;
  r.pubkey = key(3);
  r.handle = "bob";
  r.created_at = 1700;
  r.device_acl = {"x"};
  // With no field yet, the first merge writes revision 1 and the second 2, although the record is
  // the same both times: this call does not compare before it writes.
  friends::merge_contact_field(s, r, 99, kWriter);
  friends::merge_contact_field(s, r, 100, kWriter);
  const auto& f = s.fields.at(kField);
  EXPECT_EQ(f.rev, 2u);
  EXPECT_EQ(f.ts, 100);
  EXPECT_EQ(f.writer, kWriter);
  // An ordered_json prints members in the order they were inserted, so this text also fixes the
  // alphabetical order of the writer. The level and the flag were not set above and show the
  // record's defaults.
  EXPECT_EQ(f.value.dump(), R"({"auto_accept":false,"created_at":1700,"device_acl":["x"],"handle":"bob","level":"friend","pubkey":")" +
                                encoding::base64_encode(key(3)) + R"("})");
  // 32 bytes are ten groups of three with two left over: 10 * 4 + 4 = 44 characters, the last one
  // padding.
  EXPECT_EQ(encoding::base64_encode(key(3)).size(), 44u);
  EXPECT_EQ(s.dirty, std::set<std::string>{kField});
  EXPECT_EQ(record::write(s), R"({"fields":{")" + kField + R"(":{"value":)" + f.value.dump() +
                                  R"(,"rev":2,"ts":100,"writer":")" + kWriter + R"("}},"owner_account":""})");
}

TEST(ContactStore, TombstonesKeepTheKeyOrDeleteWhatCarriesNone) {
  const J friend7{{"level", "friend"}, {"pubkey", encoding::base64_encode(key(9))}, {"handle", "h"},
                  {"created_at", 5}, {"auto_accept", true}, {"device_acl", J::array({"d"})}};
  ContactStore s = with(friend7, 7);
  friends::tombstone_contact(s, kAcct, 50, kWriter);
  const auto& f = s.fields.at(kField);
  EXPECT_EQ(f.rev, 8u);
  // The pin and the creation time outlive the removal, while handle, flag and access list are
  // reset. get would return nothing here, hence get_raw.
  auto t = contact_store::get_raw(s, kAcct);
  EXPECT_EQ(t->level, ContactLevel::Removed);
  EXPECT_EQ(t->pubkey, key(9));
  EXPECT_EQ(t->created_at, 5);
  EXPECT_EQ(t->handle, "");
  EXPECT_FALSE(t->auto_accept);
  EXPECT_TRUE(t->device_acl.empty());

  // A second tombstone changes nothing, the dirty keys included.
  s.dirty.clear();
  // Copied after the clear, so the comparison fails if the second call marks the key dirty again,
  // raises the revision or takes over the time 60.
  const auto before = s;
  friends::tombstone_contact(s, kAcct, 60, kWriter);
  EXPECT_EQ(s, before);

  // An unknown level, a block without a pubkey and a non-object have no key to keep, so the field
  // is erased instead of becoming a tombstone. The dirty key is planted first to show that it goes
  // too; left behind, it would name a field that no longer exists.
  for (const J& gone : {J{{"level", "Friend"}}, J{{"level", "blocked"}}, J("x")}) {
    ContactStore g = with(gone);
    g.dirty.insert(kField);
    friends::tombstone_contact(g, kAcct, 1, kWriter);
    EXPECT_FALSE(g.fields.contains(kField)) << gone.dump();
    EXPECT_FALSE(g.dirty.contains(kField)) << gone.dump();
  }
  // With a pubkey the same block does become a tombstone: the key decides, not the level.
  ContactStore keyed = with(J{{"level", "blocked"}, {"pubkey", encoding::base64_encode(key(4))}});
  friends::tombstone_contact(keyed, kAcct, 1, kWriter);
  EXPECT_EQ(contact_store::get_raw(keyed, kAcct)->level, ContactLevel::Removed);
}

TEST(ContactStore, ABlockKeepsAFriendsRecordAndAStrangersStaysLocal) {
  ContactStore s;
  // There is no record to build on, so the block is written with the all-zero key and the call's
  // time as created_at. Its field is not marked dirty, unlike the friend's further down.
  friends::block_contact(s, kAcct, 77, kWriter);
  auto b = contact_store::get(s, kAcct);
  EXPECT_EQ(b->level, ContactLevel::Blocked);
  EXPECT_EQ(b->pubkey, key(0));
  EXPECT_EQ(b->created_at, 77);
  EXPECT_TRUE(s.dirty.empty());

  ContactStore f = with(J{{"level", "friend"}, {"pubkey", encoding::base64_encode(key(2))}, {"handle", "ann"},
                          {"created_at", 3}, {"auto_accept", true}, {"device_acl", J::array({"d1"})}});
  friends::block_contact(f, kAcct, 77, kWriter);
  auto fb = contact_store::get(f, kAcct);
  EXPECT_EQ(fb->level, ContactLevel::Blocked);
  EXPECT_EQ(fb->pubkey, key(2));
  EXPECT_EQ(fb->handle, "ann");
  EXPECT_TRUE(fb->auto_accept);
  EXPECT_EQ(fb->device_acl, std::vector<std::string>{"d1"});
  EXPECT_EQ(fb->created_at, 3);
  EXPECT_TRUE(f.dirty.contains(kField));
}

TEST(ContactStore, PinsTrustTheFirstKeyAndOnlyTheUserLiftsABlock) {
  const J friend5{{"level", "friend"}, {"pubkey", encoding::base64_encode(key(5))}, {"handle", "h"}};
  const J blocked5{{"level", "blocked"}, {"pubkey", encoding::base64_encode(key(5))}, {"handle", "h"},
                   {"auto_accept", true}, {"device_acl", J::array({"d"})}};
  // Each row sets either refused or outcome, and the loop relies on that when it dereferences
  // outcome. A friend without a pubkey counts as pinned to the all-zero key, so served key 6 is a
  // mismatch and not a first pin, whereas a tombstone's key 5 does give way to 6.
  const struct {
    const char* what;
    std::optional<J> held;
    std::uint8_t served;
    PinAsker asker;
    std::optional<ServiceError::Kind> refused;
    std::optional<PinOutcome> outcome;
    ContactLevel after;
  } cases[] = {
      {"a new friend", std::nullopt, 5, PinAsker::SelfHeal, std::nullopt, PinOutcome::Pinned, ContactLevel::Friend},
      {"the same key again", friend5, 5, PinAsker::SelfHeal, std::nullopt, PinOutcome::Pinned, ContactLevel::Friend},
      {"another key for a friend", friend5, 6, PinAsker::UserAccepted, ServiceError::Kind::PinMismatch, std::nullopt,
       ContactLevel::Friend},
      {"a zero pin for a friend", J{{"level", "friend"}}, 6, PinAsker::SelfHeal, ServiceError::Kind::PinMismatch,
       std::nullopt, ContactLevel::Friend},
      {"a block healed by the server", blocked5, 5, PinAsker::SelfHeal, std::nullopt, PinOutcome::KeptBlocked,
       ContactLevel::Blocked},
      {"a block under another key", blocked5, 6, PinAsker::SelfHeal, ServiceError::Kind::PinMismatch, std::nullopt,
       ContactLevel::Blocked},
      {"a block the user accepts under another key", blocked5, 6, PinAsker::UserAccepted,
       ServiceError::Kind::PinMismatch, std::nullopt, ContactLevel::Blocked},
      {"a block the user accepts", blocked5, 5, PinAsker::UserAccepted, std::nullopt, PinOutcome::Pinned,
       ContactLevel::Friend},
      {"a tombstone under another key", J{{"level", "removed"}, {"pubkey", encoding::base64_encode(key(5))}}, 6,
       PinAsker::SelfHeal, std::nullopt, PinOutcome::Pinned, ContactLevel::Friend},
  };
  for (const auto& c : cases) {
    ContactStore s;
    if (c.held) s = with(*c.held, 4);
    // The whole store is copied, so a refusal or a block kept as it is can be shown to leave
    // revision, time and dirty keys alone.
    const ContactStore before = s;
    auto got = friends::pin_friend_key(s, kAcct, key(c.served), 1000, kWriter, c.asker);
    if (c.refused) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().kind, *c.refused) << c.what;
      EXPECT_EQ(got.error().display(), "pin mismatch for account " + kAcct + ": refusing to re-pin friend identity");
      EXPECT_EQ(s, before) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, *c.outcome) << c.what;
    EXPECT_EQ(contact_store::get(s, kAcct)->level, c.after) << c.what;
    if (*got == PinOutcome::KeptBlocked) EXPECT_EQ(s, before) << c.what;
  }

  // The user's acceptance of a block keeps its handle, flag and list.
  ContactStore lifted = with(blocked5, 4);
  // Lifting takes both the held key and the user's request; the rows above show that either one
  // alone is not enough. The held field is written again, which moves its revision from 4 to 5.
  ASSERT_TRUE(friends::pin_friend_key(lifted, kAcct, key(5), 1000, kWriter, PinAsker::UserAccepted));
  auto r = contact_store::get(lifted, kAcct);
  EXPECT_EQ(r->handle, "h");
  EXPECT_TRUE(r->auto_accept);
  EXPECT_EQ(r->device_acl, std::vector<std::string>{"d"});
  EXPECT_EQ(lifted.fields.at(kField).rev, 5u);
}

TEST(ContactStore, AFullStoreRefusesANewPinButNotATombstonesAccount) {
  ContactStore s;
  for (std::size_t i = 0; i < kContactFieldCap; ++i)
    s.fields[fmt::format("contact.{:064}", i)] = VersionedField{J{{"level", "removed"}}, 1, 1, "w"};
  // Tombstones alone fill the store: the cap counts fields, not friends. kAcct is not among the
  // zero-padded numbers, so its pin would need a new field.
  auto refused = friends::pin_friend_key(s, kAcct, key(1), 5, kWriter, PinAsker::SelfHeal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "contact store full (max 2048)");
  EXPECT_EQ(refused.error().to_pn_error().kind(), ErrorKind::InvalidArgument);
  // The padded 7 names a field the loop made, so the pin replaces a tombstone and the count stays
  // at the cap.
  EXPECT_TRUE(friends::pin_friend_key(s, fmt::format("{:064}", 7), key(1), 5, kWriter, PinAsker::SelfHeal));
  EXPECT_EQ(s.fields.size(), kContactFieldCap);
}

TEST(ContactStore, AccessListsAndFriendChecksRefuseWhatIsNotAFriend) {
  // Two of the 300 ids are unusable, which leaves 298, and 256 after the cut; cutting before
  // dropping would leave 254. The repeats of dev are kept, or the list would shrink to one entry.
  std::vector<std::string> ids(300, "dev");
  ids[0] = "";
  ids[1] = std::string(129, 'x');
  for (const J& v : {J{{"level", "blocked"}}, J{{"level", "removed"}}}) {
    ContactStore s = with(v);
    auto refused = contact_store::set_device_acl(s, kAcct, ids, 1, kWriter);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "account " + kAcct + " is not a friend");
    EXPECT_EQ(refused.error().to_pn_error().kind(), ErrorKind::InvalidArgument);
    EXPECT_FALSE(contact_store::account_pubkey(s, kAcct));
  }
  ContactStore f = with(J{{"level", "friend"}}, 3);
  ASSERT_TRUE(contact_store::set_device_acl(f, kAcct, ids, 1, kWriter));
  EXPECT_EQ(contact_store::get(f, kAcct)->device_acl.size(), 256u);
  EXPECT_EQ(f.fields.at(kField).rev, 4u);
}

TEST(ContactStore, ServiceErrorsReadAndConvertAsTheUserSeesThem) {
  using K = ErrorKind;
  const struct {
    ServiceError e;
    const char* display;
    K kind;
    const char* message;
  } cases[] = {
      {ServiceError::pubkey_mismatch("aa", "bb"), "account id aa does not match served pubkey (got bb)", K::CertInvalid,
       "account id aa does not match served pubkey (got bb)"},
      {ServiceError::key_decode("account_pubkey is not base64"), "friend key decode error: account_pubkey is not base64",
       K::Protocol, "friend key decode: account_pubkey is not base64"},
      {ServiceError::pin_mismatch("aa"), "pin mismatch for account aa: refusing to re-pin friend identity",
       K::CertInvalid, "pin mismatch for account aa: refusing to re-pin friend identity"},
      {ServiceError::of_server(ServerApiError::of(ServerApiError::Kind::FriendNotFound, "no such friend")),
       "not found: no such friend", K::Internal, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    const PnError p = c.e.to_pn_error();
    // A null message marks the server row, whose kind is a filler that is not compared. A wrapped
    // server error has to convert just as to_pn_error converts it on its own. The other rows spell
    // out the message because it may differ from display, as the key decode row does.
    if (c.message) {
      EXPECT_EQ(p.kind(), c.kind) << c.display;
      EXPECT_EQ(p.message(), c.message);
    } else {
      EXPECT_EQ(p, to_pn_error(c.e.server));
    }
  }
}

}  // namespace
}  // namespace pn
