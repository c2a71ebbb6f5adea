/*
 * Checks how a nearby announce is written to JSON and which datagrams are accepted as one. Most
 * tests start from base(), a valid announce, change it, pass the text through read_text and look
 * at whether an advert comes back and what it holds. A fault in a required field refuses the whole
 * announce, whereas a badly formed token string is dropped and the rest stands.
 */
#include "services/discovery/nearby/announce.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pn::nearby {
namespace {

const std::string kId(64, 'a');
const std::string kFp = std::string(62, 'b') + "01";
const std::string kOwnFp(64, 'c');

// Returns a fresh object on each call, so one case's edit cannot leak into the next. It has no
// token members, which shows that both may be absent.
nlohmann::ordered_json base() {
  return {{"alias", "Desk"},
          {"deviceType", "desktop"},
          {"fingerprint", kFp},
          {"protocol", "https"},
          {"port", 53317},
          {"announce", true},
          {"nearby", true},
          {"pelNearby", {{"v", 1}, {"deviceId", kId}, {"type", "desktop"}, {"controlAddr", "10.0.0.5:9"}}}};
}

// Tests go on using the result after the temporary text has been destroyed, so the advert must own
// its strings and not point into the datagram.
std::optional<NearbyAdvert> read_text(const std::string& text, const std::string& own = kOwnFp) {
  return NearbyAdvert::read(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), own);
}

TEST(NearbyAnnounce, WritesEightMembersInOrderAndReadsItBack) {
  NearbyAdvert a;
  a.alias = "Desk \"one\"";
  a.device_type = "desktop";
  a.fingerprint = kFp;
  a.pel = {1, kId, "desktop", "192.168.1.2:53318"};
  // Protocol, port and the two flags were not set above, so their values in the text come from
  // NearbyAdvert itself.
  const auto text = a.to_json();
  EXPECT_EQ(text, "{\"alias\":\"Desk \\\"one\\\"\",\"deviceType\":\"desktop\",\"fingerprint\":\"" + kFp +
                      "\",\"protocol\":\"https\",\"port\":53317,\"announce\":true,\"nearby\":true,\"pelNearby\":{\"v\":1,"
                      "\"deviceId\":\"" + kId + "\",\"type\":\"desktop\",\"controlAddr\":\"192.168.1.2:53318\"}}");
  // An empty token list is left out, never written as null or [].
  a.friend_tokens = std::vector<std::string>{};
  EXPECT_EQ(a.to_json(), text);
  a.identity_token = "0123456789abcdef";
  a.friend_tokens = std::vector<std::string>{"00112233445566ff"};
  const auto with = a.to_json();
  EXPECT_TRUE(with.ends_with(",\"identityToken\":\"0123456789abcdef\",\"friendTokens\":[\"00112233445566ff\"]}"));
  auto back = read_text(with);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->alias, a.alias);
  EXPECT_EQ(back->pel.device_id, kId);
  EXPECT_EQ(back->identity_token, a.identity_token);
  EXPECT_EQ(back->friend_tokens, a.friend_tokens);
}

TEST(NearbyAnnounce, ReadingRules) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    bool accepted;
  };
  // Each case makes one edit, so a refusal points to one rule. The length limits are inclusive:
  // 128 bytes for the alias, 32 for the type. Unknown members are ignored, yet cert and nonceTs
  // are refused by name.
  const std::vector<Case> cases = {
      {"as written", [](auto&) {}, true},
      {"plain LocalSend v2 announce", [](auto& j) { j.erase("nearby"); j.erase("pelNearby"); j["version"] = "2.0"; }, false},
      {"nearby false", [](auto& j) { j["nearby"] = false; }, false},
      {"cert inside pelNearby", [](auto& j) { j["pelNearby"]["cert"] = "x"; }, false},
      {"top-level nonceTs", [](auto& j) { j["nonceTs"] = 5; }, false},
      {"upper-case device id", [](auto& j) { j["pelNearby"]["deviceId"] = std::string(64, 'A'); }, false},
      {"63-character fingerprint", [](auto& j) { j["fingerprint"] = std::string(63, 'b'); }, false},
      {"own fingerprint (the group's echo)", [](auto& j) { j["fingerprint"] = kOwnFp; }, false},
      {"alias of 128 bytes", [](auto& j) { j["alias"] = std::string(128, 'x'); }, true},
      {"alias of 129 bytes", [](auto& j) { j["alias"] = std::string(129, 'x'); }, false},
      {"type of 32 bytes", [](auto& j) { j["pelNearby"]["type"] = std::string(32, 't'); }, true},
      {"type of 33 bytes", [](auto& j) { j["pelNearby"]["type"] = std::string(33, 't'); }, false},
      {"port 70000", [](auto& j) { j["port"] = 70000; }, false},
      {"port 1", [](auto& j) { j["port"] = 1; }, true},
      {"port not an integer", [](auto& j) { j["port"] = 1.5; }, false},
      {"missing alias", [](auto& j) { j.erase("alias"); }, false},
      {"announce of the wrong type", [](auto& j) { j["announce"] = "yes"; }, false},
      {"announce false (not checked)", [](auto& j) { j["announce"] = false; }, true},
      {"unknown members at both levels", [](auto& j) { j["extra"] = 1; j["pelNearby"]["more"] = {1, 2}; }, true},
      {"a friend token that is not a string", [](auto& j) { j["friendTokens"] = {1}; }, false},
      {"identity token of the wrong type", [](auto& j) { j["identityToken"] = 7; }, false},
  };
  for (const auto& c : cases) {
    auto j = base();
    c.edit(j);
    EXPECT_EQ(read_text(j.dump()).has_value(), c.accepted) << c.name;
  }
}

TEST(NearbyAnnounce, LengthRepeatsAndTheArrayForm) {
  auto j = base();
  j["alias"] = "";
  const std::string text = j.dump();
  // Trailing spaces count towards the length: 4,096 bytes are accepted and 4,097 are not, although
  // the JSON value is the same.
  std::string padded = text + std::string(4096 - text.size(), ' ');
  EXPECT_TRUE(read_text(padded));
  EXPECT_FALSE(read_text(padded + " "));

  // A repeated member: the later value holds.
  std::string twice = text;
  // Placed just after the opening brace, so the original true comes later and holds. The next case
  // appends false at the end, where it wins.
  twice.insert(1, "\"nearby\":false,");
  EXPECT_TRUE(read_text(twice));
  std::string twice_bad = text.substr(0, text.size() - 1) + ",\"nearby\":false}";
  EXPECT_FALSE(read_text(twice_bad));
  EXPECT_FALSE(read_text(text + text));  // two values

  // Both the announce and its pelNearby are given by position. The outer type is desktop and the
  // inner one phone, so the check on pel.type shows which was read. The address "x" passes, so its
  // form is not checked.
  const std::string arr = "[\"A\",\"desktop\",\"" + kFp + "\",\"https\",53317,true,true,[1,\"" + kId +
                          "\",\"phone\",\"x\"],null,[\"00112233445566ff\"]]";
  auto a = read_text(arr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->alias, "A");
  EXPECT_EQ(a->pel.type, "phone");
  // Nine elements instead of ten. In the object form friendTokens may be left out, but here each
  // position must be filled, if only with null.
  EXPECT_FALSE(read_text("[\"A\",\"desktop\",\"" + kFp + "\",\"https\",53317,true,true,[1,\"" + kId +
                         "\",\"phone\",\"x\"],null]"));
}

TEST(NearbyAnnounce, TokensAreCleanedWhileTheAnnounceStands) {
  struct Case {
    nlohmann::ordered_json identity;
    std::optional<std::string> kept;
  };
  // A token is kept if it is exactly 16 lower-case hex digits. 15 digits, 17 digits or one capital
  // F lose the token but not the announce.
  for (const auto& c : std::vector<Case>{{nullptr, std::nullopt},
                                         {"0123456789abcdef", "0123456789abcdef"},
                                         {"0123456789abcde", std::nullopt},
                                         {"0123456789abcdef0", std::nullopt},
                                         {"0123456789abcdeF", std::nullopt}}) {
    auto j = base();
    j["identityToken"] = c.identity;
    auto a = read_text(j.dump());
    ASSERT_TRUE(a) << c.identity;
    EXPECT_EQ(a->identity_token, c.kept) << c.identity;
  }
  auto missing = read_text(base().dump());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->identity_token);

  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(fmt::format("{:016x}", i));
  many.insert(many.begin() + 1, std::string(32, 'a'));          // dropped, later ones still looked at
  many.insert(many.begin() + 2, std::string(120, 'e'));         // a sibling beacon's length
  many.insert(many.begin() + 3, std::string(16, 'G'));          // not hex
  auto j = base();
  j["friendTokens"] = many;
  auto a = read_text(j.dump());
  ASSERT_TRUE(a && a->friend_tokens);
  // The limit of 32 counts tokens kept, not tokens looked at. Number 0, the 120-character one and
  // numbers 1 to 30 make 32, so the last is 30; the two dropped entries use up no places.
  ASSERT_EQ(a->friend_tokens->size(), 32u);
  EXPECT_EQ((*a->friend_tokens)[0], many[0]);
  EXPECT_EQ((*a->friend_tokens)[1], std::string(120, 'e'));
  EXPECT_EQ((*a->friend_tokens)[2], many[4]);
  EXPECT_EQ(a->friend_tokens->back(), fmt::format("{:016x}", 30));
  // A list whose tokens are all dropped comes back empty, which differs from a list that was never
  // sent.
  j["friendTokens"] = {"short"};
  auto none = read_text(j.dump());
  ASSERT_TRUE(none && none->friend_tokens);
  EXPECT_TRUE(none->friend_tokens->empty());
}

}  // namespace
}  // namespace pn::nearby
