// A friend's keys read strictly (positional forms included), and the
// device access list read leniently.
#include "wires/server_api/ops_friend_keys.hpp"

#include <gtest/gtest.h>

#include "wires/server_api/lenient.hpp"

namespace pn::server_api {
namespace {

constexpr const char* kPayload =
    R"({"account_id":"a","device_id":"d","device_pubkey":"AA==","enrolled_at":1,"name":"n","type":"desktop","v":1})";

std::string keys(const std::string& devices, const std::string& tail) {
  return R"({"account_pubkey":"K","roster_version":-2,"devices":[)" + devices + R"(],"revocations":[])" + tail + "}";
}

TEST(FriendKeysAnswer, StrictReadOfTheKeys) {
  const std::string cert = std::string(R"({"payload":)") + kPayload + R"(,"sig":"c2ln"})";
  const std::string positional = std::string("[") + kPayload + R"(,"c2ln"])";
  const std::string field = R"({"field":"x25519.pub","value":{"k":[1]},"writer":"d","ts":5})";
  for (const std::string& ok : {keys(cert, ""), keys(positional, ""), keys(cert, R"(,"x25519_fields":[])"),
                               keys(cert, R"(,"anything":null)"), keys(cert, R"(,"x25519_fields":[)" + field + "]")}) {
    auto got = ops::read_keys(ok);
    ASSERT_TRUE(got) << ok << ": " << got.error().display();
    EXPECT_EQ(got->roster_version, -2);
    ASSERT_EQ(got->devices.size(), 1u);
    EXPECT_EQ(got->devices[0].sig, "c2ln");
    EXPECT_EQ(got->devices[0].payload.type, "desktop");
  }
  auto with_field = ops::read_keys(keys(cert, R"(,"x25519_fields":[)" + field + "]"));
  EXPECT_EQ(with_field->x25519_fields.at(0).value.dump(), R"({"k":[1]})");

  const std::string no_v = std::string(R"({"payload":)") + std::string(kPayload).substr(0, std::string(kPayload).size() - 7) +
                           R"(},"sig":"c2ln"})";
  const std::string fraction = std::string(R"({"payload":)") +
                               std::string(kPayload).replace(std::string(kPayload).find("\"enrolled_at\":1"), 15,
                                                             "\"enrolled_at\":1.5") +
                               R"(,"sig":"c2ln"})";
  const struct {
    std::string body;
    const char* names;  // part of the reader's text
  } bad[] = {
      {R"({"account_pubkey":"K","roster_version":1,"devices":[]})", "revocations"},
      {keys(cert, R"(,"x25519_fields":null)"), "invalid type: null"},
      {keys(no_v, ""), "`v`"},
      {keys(fraction, ""), "i64"},
      {keys("[" + std::string(kPayload) + "]", ""), "DeviceCert"},
      {keys(cert, R"(,"roster_version":3)"), "roster_version"},
  };
  for (const auto& b : bad) {
    auto got = ops::read_keys(b.body);
    ASSERT_FALSE(got) << b.body;
    EXPECT_EQ(got.error().kind, ServerApiError::Kind::Decode);
    EXPECT_NE(got.error().message.find(b.names), std::string::npos) << got.error().message;
  }
}

TEST(FriendKeysAnswer, DeviceAccessListIsLenient) {
  auto acl = [](const std::string& body) { return ops::read_device_acl(*lenient::document(body)); };
  EXPECT_EQ(acl(R"({"device_ids":["a",1,"b"]})"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(acl(R"({"device_ids":"a"})").empty());
  EXPECT_TRUE(acl(R"({})").empty());
  EXPECT_TRUE(acl(R"([["a"]])").empty());
}

}  // namespace
}  // namespace pn::server_api
