// The presence ping's answer read member by member: every shape problem
// falls back to its default, the friend device lists, and the bounded LAN
// candidate map.
#include "wires/server_api/ops_presence.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "wires/server_api/lenient.hpp"

namespace pn::server_api {
namespace {

PresencePing read(const std::string& body) {
  auto doc = lenient::document(body);
  EXPECT_TRUE(doc) << body;
  return doc ? ops::read_presence_ping(*doc) : PresencePing{};
}

TEST(PresencePingAnswer, TopLevelMembersAndTheirDefaults) {
  for (const std::string& body : {"{}", "[]", "null", R"({"pending_offers":{},"online_devices":"x","lan_candidates":[]})"}) {
    const auto p = read(body);
    EXPECT_FALSE(p.roster_version) << body;
    EXPECT_TRUE(p.pending_offers.empty() && p.friend_presence.empty() && p.mailbox_notify.empty()) << body;
    EXPECT_TRUE(p.friend_requests.empty() && p.sent_receipts.empty() && p.lan_candidates.empty()) << body;
    EXPECT_FALSE(p.online_devices) << body;
  }
  EXPECT_EQ(read(R"({"online_devices":[]})").online_devices, std::vector<std::string>{});
  EXPECT_EQ(read(R"({"online_devices":["a",1,"b"]})").online_devices, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read(R"({"friend_requests":["a",3,null,"b"]})").friend_requests, (std::vector<std::string>{"a", "b"}));

  const struct {
    const char* value;
    std::optional<std::int64_t> version;
  } versions[] = {{"7", 7}, {"-3", -3}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
                  {"18446744073709551615", std::nullopt}, {"7.0", std::nullopt}, {"7e0", std::nullopt},
                  {"\"7\"", std::nullopt}, {"true", std::nullopt}};
  for (const auto& v : versions)
    EXPECT_EQ(read(std::string(R"({"roster_version":)") + v.value + "}").roster_version, v.version) << v.value;

  EXPECT_EQ(lenient::document("{").error().kind, ServerApiError::Kind::Decode);
}

TEST(PresencePingAnswer, ListElementsAreKeptWhateverTheirShape) {
  const auto p = read(R"({"pending_offers":[
      {"offer_id":5,"sealed_payload":"not base64!","total_size":1.5,"from_account":"acc"},
      {"offer_id":"o1","sealed_payload":"AQID","routing":{"via":[1]},"total_size":4096},
      {"sealed_payload":"AQI"},
      "junk"],
    "mailbox_notify":[{"item_id":"m","from_account":"f","size_bytes":-2},7],
    "sent_receipts":[{"item_id":"i","state":"claimed"},{}]})");
  ASSERT_EQ(p.pending_offers.size(), 4u);
  const auto& bad = p.pending_offers[0];
  EXPECT_EQ(bad.offer_id, "");
  EXPECT_TRUE(bad.sealed_payload.empty());
  EXPECT_TRUE(bad.routing.is_null());
  EXPECT_EQ(bad.total_size, 0);
  EXPECT_EQ(bad.from_account, "acc");
  const auto& good = p.pending_offers[1];
  EXPECT_EQ(good.offer_id, "o1");
  EXPECT_EQ(good.sealed_payload, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(good.routing.dump(), R"({"via":[1]})");
  EXPECT_EQ(good.total_size, 4096);
  EXPECT_TRUE(p.pending_offers[2].sealed_payload.empty());  // padding missing
  EXPECT_EQ(p.pending_offers[3].offer_id, "");
  ASSERT_EQ(p.mailbox_notify.size(), 2u);
  EXPECT_EQ(p.mailbox_notify[0].size_bytes, -2);
  EXPECT_EQ(p.mailbox_notify[1].item_id, "");
  ASSERT_EQ(p.sent_receipts.size(), 2u);
  EXPECT_EQ(p.sent_receipts[0].state, "claimed");
}

TEST(PresencePingAnswer, FriendDevicesComeFromDevicesFirst) {
  const auto p = read(R"({"friend_presence":[
      {"account":"a","online":true,"devices":[{"device_id":"d1","online":true},{"device_id":2,"online":true},
          {"device_id":"d3","online":false},{"device_id":"","online":true},"x"],"online_devices":["ignored"]},
      {"account":"b","online":"yes","online_devices":["e1",4]},
      {"account":"c"},
      3]})");
  ASSERT_EQ(p.friend_presence.size(), 4u);
  EXPECT_TRUE(p.friend_presence[0].online);
  EXPECT_EQ(p.friend_presence[0].online_devices, (std::vector<std::string>{"d1", ""}));
  EXPECT_FALSE(p.friend_presence[1].online);
  EXPECT_EQ(p.friend_presence[1].online_devices, std::vector<std::string>{"e1"});
  EXPECT_FALSE(p.friend_presence[2].online_devices);
  EXPECT_FALSE(p.friend_presence[3].online_devices);
  EXPECT_EQ(p.friend_presence[3].account, "");
}

TEST(PresencePingAnswer, LanCandidatesAreNamedByDeviceIdsAndBounded) {
  auto id = [](int i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", i);
    return std::string(buf);
  };
  const std::string one = encoding::base64_encode(std::vector<std::uint8_t>{9});
  nlohmann::ordered_json c = nlohmann::ordered_json::object();
  c[std::string(64, 'A')] = one;  // upper case: not a device id, not counted
  c[id(1)] = encoding::base64_encode(std::vector<std::uint8_t>(257, 1));  // counted, dropped
  c[id(2)] = encoding::base64_encode(std::vector<std::uint8_t>(256, 2));
  c[id(3)] = "";
  c[id(4)] = 5;
  c[id(5)] = "AQI";
  // 600 well-named members in all, written from the largest name down:
  // only the 512 smallest are looked at.
  for (int i = 600; i >= 6; --i) c[id(i)] = one;
  const auto p = read(nlohmann::ordered_json{{"lan_candidates", c}}.dump());
  EXPECT_FALSE(p.lan_candidates.contains(std::string(64, 'A')));
  EXPECT_FALSE(p.lan_candidates.contains(id(1)));
  EXPECT_EQ(p.lan_candidates.at(id(2)).size(), 256u);
  EXPECT_FALSE(p.lan_candidates.contains(id(3)) || p.lan_candidates.contains(id(4)) || p.lan_candidates.contains(id(5)));
  EXPECT_TRUE(p.lan_candidates.contains(id(512)));
  EXPECT_FALSE(p.lan_candidates.contains(id(513)));
  EXPECT_EQ(p.lan_candidates.size(), 512u - 5u + 1u);
}

}  // namespace
}  // namespace pn::server_api
