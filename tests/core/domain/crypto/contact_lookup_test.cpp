#include "domain/crypto/contact_lookup.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"

namespace pn::contact_store {
namespace {

using J = nlohmann::ordered_json;
const std::string kId(64, 'c');

std::map<std::string, VersionedField> fields_with(J value) {
  std::map<std::string, VersionedField> m;
  m["contact." + kId] = VersionedField{std::move(value), 1, 2, "w"};
  return m;
}

J base() {
  return J{{"level", "friend"},
           {"pubkey", encoding::base64_encode(crypto::Bytes(32, 7))},
           {"handle", "ann"},
           {"created_at", 1'700'000'000},
           {"auto_accept", true},
           {"device_acl", J::array({"d1", "d2"})}};
}

TEST(ContactLookup, DecodesAFullRecord) {
  const auto fields = fields_with(base());
  auto r = get(fields, kId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->account_id, kId);
  EXPECT_EQ(r->level, ContactLevel::Friend);
  crypto::PublicKey32 sevens{};
  sevens.fill(7);
  EXPECT_EQ(r->account_key, sevens);
  EXPECT_EQ(r->handle, "ann");
  EXPECT_EQ(r->created_at, 1'700'000'000);
  EXPECT_TRUE(r->auto_accept);
  EXPECT_EQ(r->device_acl, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_FALSE(get(fields, std::string(64, 'd')));
}

TEST(ContactLookup, WhatReadsAsNothing) {
  struct Case {
    const char* name;
    J value;
  };
  auto with = [](const char* key, J v) {
    auto b = base();
    b[key] = std::move(v);
    return b;
  };
  const std::vector<Case> cases{
      {"not an object", J::array({1})},
      {"level with a capital", with("level", "Friend")},
      {"unknown level", with("level", "pending")},
      {"level not a text", with("level", 1)},
      {"no level", [] { auto b = base(); b.erase("level"); return b; }()},
      {"pubkey of 31 bytes", with("pubkey", encoding::base64_encode(crypto::Bytes(31, 7)))},
      {"pubkey not base64", with("pubkey", "***")},
  };
  for (const auto& c : cases) EXPECT_FALSE(get_raw(fields_with(c.value), kId)) << c.name;
}

TEST(ContactLookup, LenientMembersTakeTheirDefaults) {
  J v{{"level", "blocked"}, {"pubkey", 5}, {"handle", 9}, {"created_at", 1.5}, {"auto_accept", "yes"}, {"device_acl", "x"}};
  auto r = get(fields_with(v), kId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->level, ContactLevel::Blocked);
  EXPECT_EQ(r->account_key, crypto::PublicKey32{});  // a key that is not a text: all zero
  EXPECT_EQ(r->handle, "");
  EXPECT_EQ(r->created_at, 0);
  EXPECT_FALSE(r->auto_accept);
  EXPECT_TRUE(r->device_acl.empty());
  EXPECT_EQ(get(fields_with(J{{"level", "friend"}, {"created_at", 18446744073709551615ull}}), kId)->created_at, 0);
  EXPECT_EQ(get(fields_with(J{{"level", "friend"}, {"created_at", -3}}), kId)->created_at, -3);
}

TEST(ContactLookup, RemovedOnlyThroughGetRaw) {
  const auto fields = fields_with(J{{"level", "removed"}});
  EXPECT_FALSE(get(fields, kId));
  ASSERT_TRUE(get_raw(fields, kId));
  EXPECT_EQ(get_raw(fields, kId)->level, ContactLevel::Removed);
}

TEST(ContactLookup, AccessListAndHandleCaps) {
  J acl = J::array();
  acl.push_back("");
  acl.push_back(std::string(129, 'x'));
  acl.push_back(7);
  for (int i = 0; i < 300; ++i) acl.push_back(std::string(64, 'a') + std::to_string(i));
  auto r = get(fields_with(J{{"level", "friend"}, {"device_acl", acl}}), kId);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->device_acl.size(), 256u);
  EXPECT_EQ(r->device_acl.front(), std::string(64, 'a') + "0");
  EXPECT_EQ(r->device_acl.back(), std::string(64, 'a') + "255");
  acl = J::array({std::string(128, 'y')});
  EXPECT_EQ(get(fields_with(J{{"level", "friend"}, {"device_acl", acl}}), kId)->device_acl.size(), 1u);

  std::string two_byte;
  for (int i = 0; i < 65; ++i) two_byte += "\xc3\xa9";  // 130 bytes
  EXPECT_EQ(truncate_to_128(two_byte).size(), 128u);
  const std::string odd = "a" + two_byte;  // byte 128 falls inside a character
  EXPECT_EQ(truncate_to_128(odd), odd.substr(0, 127));
  EXPECT_EQ(get(fields_with(J{{"level", "friend"}, {"handle", odd}}), kId)->handle, odd.substr(0, 127));
  EXPECT_EQ(truncate_to_128(std::string(128, 'h')), std::string(128, 'h'));
}

}  // namespace
}  // namespace pn::contact_store
