#include "transports/awdl_mux/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pn::awdl_mux {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes with_length(std::uint32_t length, std::size_t size, std::uint8_t op, std::uint16_t lane = 7) {
  Bytes m(size, 0xAB);
  m[0] = std::uint8_t(length >> 24), m[1] = std::uint8_t(length >> 16), m[2] = std::uint8_t(length >> 8);
  m[3] = std::uint8_t(length);
  if (size > 5) m[4] = std::uint8_t(lane >> 8), m[5] = std::uint8_t(lane);
  if (size > 6) m[6] = op;
  return m;
}

TEST(LaneFrame, EncodesTheKnownVectors) {
  const std::uint8_t one[] = {1};
  EXPECT_EQ(encode_lane_frame(1, LaneOp::Open, one), (Bytes{0, 0, 0, 4, 0, 1, 0, 1}));
  EXPECT_EQ(encode_lane_frame(0x1234, LaneOp::Close, {}), (Bytes{0, 0, 0, 3, 0x12, 0x34, 2}));
}

TEST(LaneFrame, RejectionsInTheirOrder) {
  struct Case {
    std::string name;
    Bytes message;
    std::string_view why;
  };
  Bytes short_open = with_length(3, 7, 0);
  Bytes open_kind_2 = with_length(4, 8, 0);
  open_kind_2[7] = 2;
  Bytes open_kind_255 = with_length(4, 8, 0);
  open_kind_255[7] = 255;
  const std::vector<Case> cases = {
      {"empty", {}, "lane frame is shorter than its header"},
      {"six bytes", {0, 0, 0, 2, 0, 1}, "lane frame is shorter than its header"},
      {"prefix says one more", with_length(5, 8, 1), "lane frame length prefix disagrees with the frame"},
      {"prefix says one less", with_length(3, 8, 1), "lane frame length prefix disagrees with the frame"},
      // Agreement is judged before the ceiling.
      {"70000 bytes saying 16", with_length(16, 70000, 1), "lane frame length prefix disagrees with the frame"},
      {"one over the ceiling", with_length(65540, 65544, 1), "lane frame is over the body ceiling"},
      {"open with no kind", short_open, "lane open names no known endpoint kind"},
      {"open of kind 2", open_kind_2, "lane open names no known endpoint kind"},
      {"open of kind 255", open_kind_255, "lane open names no known endpoint kind"},
      {"op 3", with_length(3, 7, 3), "unknown lane op"},
      {"op 255", with_length(3, 7, 255), "unknown lane op"},
  };
  for (const auto& c : cases) {
    auto got = decode_lane_frame(c.message);
    auto* r = std::get_if<LaneReject>(&got);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->why, c.why) << c.name;
  }
}

TEST(LaneFrame, AcceptedFramesDecodeByTheirOp) {
  // Data of exactly the ceiling: 65536 body bytes, 65543 in all.
  auto full = decode_lane_frame(with_length(65539, 65543, 1, 0));
  auto* d = std::get_if<LaneData>(&full);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->lane, 0);  // lane 0 is valid on the wire
  EXPECT_EQ(d->body.size(), 65536u);
  EXPECT_EQ(d->body.front(), 0xAB);

  auto empty = decode_lane_frame(with_length(3, 7, 1, 9));
  ASSERT_TRUE(std::holds_alternative<LaneData>(empty));
  EXPECT_TRUE(std::get<LaneData>(empty).body.empty());

  Bytes open = with_length(6, 10, 0, 0xFFFF);
  open[7] = 1, open[8] = 9, open[9] = 9;  // bytes past the kind are ignored
  auto o = decode_lane_frame(open);
  ASSERT_TRUE(std::holds_alternative<LaneOpen>(o));
  EXPECT_EQ(std::get<LaneOpen>(o).lane, 0xFFFF);
  EXPECT_EQ(std::get<LaneOpen>(o).kind, EndpointKind::Data);

  auto c = decode_lane_frame(with_length(8, 12, 2, 0x1234));  // a close's body is ignored
  ASSERT_TRUE(std::holds_alternative<LaneClose>(c));
  EXPECT_EQ(std::get<LaneClose>(c).lane, 0x1234);

  for (std::uint16_t lane : {0, 1, 0x8000, 0xFFFF}) {
    const std::uint8_t kind[] = {0};
    auto round = decode_lane_frame(encode_lane_frame(lane, LaneOp::Open, kind));
    ASSERT_TRUE(std::holds_alternative<LaneOpen>(round));
    EXPECT_EQ(std::get<LaneOpen>(round).lane, lane);
    EXPECT_EQ(std::get<LaneOpen>(round).kind, EndpointKind::Control);
  }
}

}  // namespace
}  // namespace pn::awdl_mux
