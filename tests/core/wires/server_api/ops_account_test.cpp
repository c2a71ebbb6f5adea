// The answers of the account and roster operations as the client reads
// them, and the payload text the account key signs.
#include "wires/server_api/ops_account.hpp"

#include <gtest/gtest.h>

#include "wires/server_api/paths.hpp"

namespace pn::server_api {
namespace {

using K = ServerApiError::Kind;

TEST(AccountOps, RosterVersionAndAccountAnswers) {
  const struct {
    const char* body;
    std::optional<std::uint64_t> version;  // nothing: Decode
  } cases[] = {
      {R"({"roster_version":7})", 7},
      {R"({"roster_version":7,"extra":[1]})", 7},
      {"[7]", 7},
      {R"({"roster_version":-1})", std::nullopt},
      {R"({"roster_version":1.5})", std::nullopt},
      {R"({"roster_version":"7"})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"roster_version":7,"roster_version":7})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ops::read_roster_version(c.body);
    if (c.version) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().display();
      EXPECT_EQ(*got, *c.version);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().kind, K::Decode) << c.body;
    }
  }
  auto missing = ops::read_roster_version("{}");
  EXPECT_NE(missing.error().message.find("missing field `roster_version`"), std::string::npos)
      << missing.error().message;
  // The array form's length error names the record with its member count.
  EXPECT_NE(ops::read_roster_version("[7,8]").error().message.find(
                "invalid length 2, expected struct RosterVersionResp with 1 element"),
            std::string::npos)
      << ops::read_roster_version("[7,8]").error().message;
  EXPECT_EQ(ops::read_roster_version("[7,8]").error().message.find("1 elements"), std::string::npos);
  EXPECT_EQ(*ops::read_account_resp(R"({"account_id":"ab"})"), "ab");
  EXPECT_EQ(ops::read_account_resp(R"({"account_id":null})").error().kind, K::Decode);
}

constexpr const char* kCert =
    R"({"payload":{"account_id":"a","device_id":"d","device_pubkey":"AA==","enrolled_at":-5,"name":"A","type":"desktop","v":1},"sig":"c2ln"})";
constexpr const char* kRevocation =
    R"({"payload":{"account_id":"a","device_id":"d","revoked_at":1,"roster_version":2,"v":1},"sig":"c2ln"})";

TEST(AccountOps, RosterAnswers) {
  auto with = [](std::string devices, std::string tail) {
    return R"({"version":3,"devices":[)" + devices + R"(],"revocations":[)" + kRevocation + "]" + tail + "}";
  };
  // Handles absent, null, or given; a handle without `primary` is not primary.
  for (const std::string& tail : {"", R"(,"handles":null)", R"(,"unknown":{"x":1})"}) {
    auto got = ops::read_roster(with(kCert, tail));
    ASSERT_TRUE(got) << tail << ": " << got.error().display();
    EXPECT_EQ(got->version, 3u);
    ASSERT_EQ(got->devices.size(), 1u);
    EXPECT_EQ(got->devices[0].payload.enrolled_at, -5);
    ASSERT_EQ(got->revocations.size(), 1u);
    EXPECT_EQ(got->revocations[0].payload.roster_version, 2);
    EXPECT_TRUE(got->handles.empty());
  }
  // Entries with members of other names, in the record or its payload, are
  // read with the members named.
  {
    std::string cert(kCert), revocation(kRevocation);
    cert.insert(cert.size() - 1, R"(,"issued_by":"server")");
    revocation.replace(revocation.find(R"("v":1)"), 5, R"("v":1,"reason":"lost")");
    revocation.insert(revocation.size() - 1, R"(,"seen":[1])");
    auto got = ops::read_roster(R"({"version":3,"devices":[)" + cert + R"(],"revocations":[)" + revocation + "]}");
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->revocations.size(), 1u);
    EXPECT_EQ(got->revocations[0].payload.device_id, "d");
    EXPECT_EQ(got->revocations[0].sig, "c2ln");
    EXPECT_EQ(got->devices.at(0).payload.name, "A");
  }
  auto handles = ops::read_roster(with("", R"(,"handles":[{"handle":"a@b","kind":"email"},["u","username",true]])"));
  ASSERT_TRUE(handles) << handles.error().display();
  ASSERT_EQ(handles->handles.size(), 2u);
  EXPECT_FALSE(handles->handles[0].primary);
  EXPECT_TRUE(handles->handles[1].primary);
  EXPECT_EQ(handles->handles[1].kind, "username");

  // One bad entry fails the whole answer.
  for (const std::string& bad :
       {with(R"({"payload":{"account_id":"a"},"sig":"c2ln"})", ""),
        with(std::string(kCert).replace(std::string(kCert).find("-5"), 2, "1.5"), ""),
        with(std::string(kCert).replace(std::string(kCert).find("-5"), 2, "9223372036854775808"), ""),
        with(kCert, R"(,"handles":[{"handle":"a@b"}])"), with(kCert, R"(,"handles":[{"handle":"a","kind":"e","primary":null}])"),
        std::string(R"({"version":3,"devices":[]})"), std::string(R"({"version":3,"devices":[],"revocations":[],"version":3})")}) {
    auto got = ops::read_roster(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, K::Decode) << bad;
  }
}

TEST(AccountOps, TheSignedPayloadTextListsItsMembersSortedWithoutSpaces) {
  server_contract::CertPayload p{"aa", "dd", "AA==", 1700000000, "A", "desktop", 1};
  EXPECT_EQ(server_contract::cert_payload_bytes(p),
            R"({"account_id":"aa","device_id":"dd","device_pubkey":"AA==","enrolled_at":1700000000,"name":"A","type":"desktop","v":1})");
}

TEST(ServerPaths, SegmentsAreFilledVerbatimOrRefused) {
  EXPECT_EQ(*fill_path("/api/v1/accounts/{}/devices/{}/revoke", {"a.b", "c-d_e~"}),
            "/api/v1/accounts/a.b/devices/c-d_e~/revoke");
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a?b", "a#b", "a%20", "a b", std::string("a\0b", 3),
                                std::string("a\x1f"), std::string("\x7f")}) {
    auto got = fill_path("/x/{}", {bad});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, K::BadRequest);
  }
  EXPECT_FALSE(fill_path("/x/{}/{}", {"a"}));
}

}  // namespace
}  // namespace pn::server_api
