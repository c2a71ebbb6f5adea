#include "wires/signal/frame.hpp"

#include <random>

#include <gtest/gtest.h>

namespace pn::signalling {
namespace {

TEST(SignalFrame, DecodeRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string long_account(129, 'a');
  const Case cases[] = {
      {R"({"v":1})", "signal frame decode: missing field `t`"},
      {R"({"t":"x"})", "signal frame decode: missing field `v`"},
      {R"({"v":2,"t":"x"})", "signal frame unsupported version v=2"},
      {R"({"v":-1,"t":"x"})", "signal frame unsupported version v=-1"},
      {R"({"v":1,"t":"send","to":"a","to":"b"})", "signal frame decode: duplicate field `to`"},
      {R"({"v":1,"t":"x"} x)", "signal frame decode: "},
      {R"({"v":1,"t":5})", "signal frame decode: invalid type"},
      {R"({"v":1,"t":"x","online":"yes"})", "signal frame decode: invalid type"},
      {R"([1,"x"])", "signal frame decode: invalid type"},
      {R"({"v":1,"t":"x","account":")" + long_account + "\"}", "signal frame account too long: 129 > 128"},
      {R"({"v":1,"t":"x","devices":[{"device_id":"d"}]})", "signal frame decode: missing field `online`"},
  };
  for (const auto& c : cases) {
    auto r = Frame::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.text << " -> " << r.error().message();
  }
}

// A bounded sweep of damaged frames: every one decodes or is refused as a
// Protocol error, and what decodes writes out again as a frame that decodes.
TEST(SignalFrame, DamagedFramesAreRefusedOrRoundTrip) {
  const std::string seeds[] = {
      R"({"v":1,"t":"deliver","from":"peer","payload":"AAECAw=="})",
      R"({"v":1,"t":"registered"})",
      R"({"v":1,"t":"device_presence","online_devices":["a","b"]})",
      R"({"v":1,"t":"friend_presence","account":"x","online":true,"devices":[{"device_id":"d","online":false}]})",
  };
  const std::string alphabet = "{}[]\",:0123456789abcdefvtnul \\\x01\xff";
  std::mt19937 gen(59);
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[round % 4];
    for (int k = 0; k <= round % 5; ++k) {
      const std::size_t at = gen() % (text.size() + 1);
      switch (gen() % 3) {
        case 0:
          if (at < text.size()) text.erase(at, 1 + gen() % 3);
          break;
        case 1:
          text.insert(at, 1, alphabet[gen() % alphabet.size()]);
          break;
        default:
          if (at < text.size()) text[at] = alphabet[gen() % alphabet.size()];
      }
    }
    auto f = Frame::from_json(text);
    if (!f) {
      EXPECT_EQ(f.error().kind(), ErrorKind::Protocol) << text;
      continue;
    }
    auto again = f->to_json();
    ASSERT_TRUE(again) << text;
    EXPECT_TRUE(Frame::from_json(*again)) << text << " -> " << *again;
  }
}

TEST(SignalFrame, DecodeAcceptsTheLenientParts) {
  auto minimal = Frame::from_json("  \n{\"v\":1,\"t\":\"registered\"}");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->t, "registered");
  EXPECT_FALSE(minimal->online_devices);

  auto unknown = Frame::from_json(R"({"v":1,"t":"x","extra":{"a":[1,{"b":null}]},"more":[1,2]})");
  ASSERT_TRUE(unknown) << unknown.error().message();

  auto account = Frame::from_json(R"({"v":1,"t":"x","account":")" + std::string(128, 'a') + "\"}");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->account.size(), 128u);

  auto nulls = Frame::from_json(R"({"v":1,"t":"device_presence","online_devices":null,"devices":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->online_devices);
  EXPECT_FALSE(nulls->devices);
  EXPECT_EQ(*nulls->to_json(), R"({"v":1,"t":"device_presence"})");

  auto empty = Frame::from_json(R"({"v":1,"t":"device_presence","online_devices":[]})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->online_devices);
  EXPECT_TRUE(empty->online_devices->empty());
  EXPECT_EQ(*empty->to_json(), R"({"v":1,"t":"device_presence","online_devices":[]})");
}

TEST(SignalFrame, WritesOnlyWhatIsSetInTableOrder) {
  EXPECT_EQ(*register_frame("d1").to_json(), R"({"v":1,"t":"register","device_id":"d1"})");
  EXPECT_EQ(*register_proof_frame("c2ln").to_json(), R"({"v":1,"t":"register_proof","sig":"c2ln"})");
  EXPECT_EQ(*relay_send_frame("p", "AA==").to_json(), R"({"v":1,"t":"send","to":"p","payload":"AA=="})");
  EXPECT_EQ(*friend_presence_sub_frame({"a", "b"}).to_json(), R"({"v":1,"t":"friend_presence_sub","accounts":["a","b"]})");

  Frame all;
  all.t = "x";
  all.count = 3;
  all.online = true;
  all.account = "acc\"q";
  all.devices = std::vector<DeviceState>{{"d", false}};
  all.status = "s";
  EXPECT_EQ(*all.to_json(),
            R"({"v":1,"t":"x","count":3,"account":"acc\"q","online":true,"devices":[{"device_id":"d","online":false}],"status":"s"})");
  auto back = Frame::from_json(*all.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(SignalFrame, RegisterMessageIsLabelThenNonce) {
  const std::uint8_t nonce[] = {0, 1, 0xff};
  const auto m = register_message(nonce);
  EXPECT_EQ(std::string(m.begin(), m.end() - 3), "pellun/ws-register/v1");
  EXPECT_EQ(m.size(), 21u + 3u);
  EXPECT_EQ(m.back(), 0xff);
  EXPECT_EQ(register_message({}).size(), 21u);
}

}  // namespace
}  // namespace pn::signalling
