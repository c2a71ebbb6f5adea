/*
 * Checks how a line is cut into BLE frames and put together again. Two helpers write frames byte
 * by byte, so the reader is also tested on input that build_frames would not produce. Reassembly
 * keeps its state from one feed to the next, so tests use a fresh one per case unless that
 * carry-over is what they examine.
 */
#include "wires/ble/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pn::wires::ble {
namespace {

// Layout: id in two bytes, low byte first, a zero sequence number in two, the last flag, then
// length and crc in four bytes each, low byte first. That makes 13 bytes before the payload.
// Length and crc come from the caller, so a test can make them disagree with the payload.
Frame first_frame(std::uint16_t id, bool last, std::uint32_t len, std::uint32_t crc, std::string_view payload) {
  Frame f{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), 0, 0, static_cast<std::uint8_t>(last)};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Later frames carry only the five-byte header. The last flag is a raw byte here, so values other
// than 0 and 1 can be sent.
Frame later_frame(std::uint16_t id, std::uint16_t seq, std::uint8_t last, std::string_view payload) {
  Frame f{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(seq >> 8), last};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Gives an empty text when the frame is accepted, whether or not it completes a message.
std::string fed_error(Reassembly& r, const Frame& f) {
  auto got = r.feed(f);
  return got ? "" : got.error().message();
}

TEST(BleFrames, TheCrcIsZlibsAndBudgetsFollowTheMtu) {
  EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926U);
  EXPECT_EQ(crc32(std::string_view("")), 0U);
  // The budget is the MTU less 3, held between 20 and 509: 185 gives 182, while 517 would give 514
  // and is capped.
  for (auto [mtu, budget] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 20}, {1, 20}, {23, 20}, {185, 182}, {517, 509}, {600, 509}})
    EXPECT_EQ(initial_frame_budget(mtu), budget) << mtu;
  // The smaller of the two values counts, again less 3 and at least 20, but the cap here is 514.
  EXPECT_EQ(advertised_frame_budget(247, 185), 182U);
  EXPECT_EQ(advertised_frame_budget(1000, 600), 514U);
  EXPECT_EQ(advertised_frame_budget(10, 600), 20U);
}

TEST(BleFrames, LinesAreCutToTheBudget) {
  struct Case {
    std::size_t bytes;
    std::uint32_t budget;
    std::vector<std::size_t> sizes;
  };
  // The first frame spends 13 bytes on its header and later ones 5. At a budget of 20, 30 bytes
  // split into 7, 15 and 8, giving frames of 20, 20 and 13; 8 bytes leave one over for a second
  // frame of 6.
  for (const auto& c : std::vector<Case>{{0, 20, {13}},
                                         {7, 20, {20}},
                                         {8, 20, {20, 6}},
                                         {30, 20, {20, 20, 13}},
                                         {5, 10, {14, 9}},  // a budget under the header still moves a byte
                                         {2, 3, {14, 6}}}) {
    const std::string line(c.bytes, 'x');
    const auto frames = build_frames(9, line, c.budget);
    std::vector<std::size_t> sizes;
    for (const auto& f : frames) sizes.push_back(f.size());
    EXPECT_EQ(sizes, c.sizes) << c.bytes << " at " << c.budget;
    EXPECT_EQ(frames.back()[4], 1);
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i][4], 0);
    Reassembly r;
    std::optional<std::string> back;
    for (const auto& f : frames) {
      auto got = r.feed(f);
      ASSERT_TRUE(got) << got.error().display();
      // The inner optional is filled only by the frame that completes the message.
      if (*got) back = **got;
    }
    EXPECT_EQ(back, line);
  }
  const auto empty = build_frames(0, "", 20);
  // An empty line still takes one frame, or the reader would never learn of it.
  EXPECT_EQ(empty[0], first_frame(0, true, 0, 0, ""));
}

TEST(BleFrames, TheReaderRefusesEachMalformedFrameWithItsText) {
  const std::string hello = "hello";
  const auto crc = crc32(std::string_view(hello));
  struct Case {
    std::vector<Frame> before;
    Frame frame;
    std::string error;
  };
  // Each case breaks one rule and keeps the others. Frame(12, 0) with parentheses is twelve zero
  // bytes, one short of the first header. The 0xff message has a correct length and crc, so only
  // the text check can refuse it.
  const std::vector<Case> cases{
      {{}, Frame{1, 0, 0, 0}, "ble frame too short: 4 < 5"},
      {{}, Frame(12, 0), "ble first frame too short for integrity prefix: 12 < 13"},
      {{}, later_frame(1, 1, 1, "x"), "ble first frame seq must be 0, got 1"},
      {{first_frame(1, false, 5, crc, "he")}, later_frame(1, 2, 1, "llo"), "ble frame seq gap: expected 1, got 2"},
      {{first_frame(1, false, 5, crc, "he")}, later_frame(2, 1, 1, "llo"), "ble frame msg_id changed mid-message"},
      {{}, first_frame(1, true, 6, crc, hello), "ble message length mismatch: expected 6, got 5"},
      {{}, first_frame(1, true, 5, 0xabcd, hello),
       fmt::format("ble message crc mismatch: expected 0x0000abcd, got {:#010x} (len 5)", crc)},
      {{}, first_frame(1, true, 1, crc32(std::string_view("\xff")), "\xff"),
       "ble message not utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    Reassembly r;
    // These must be accepted, otherwise the error compared below could come from the wrong frame.
    for (const auto& f : c.before) ASSERT_TRUE(r.feed(f));
    EXPECT_EQ(fed_error(r, c.frame), c.error);
  }
}

TEST(BleFrames, AGapKeepsTheMessageButANewFirstFrameDropsIt) {
  const std::string line = "0123456789";
  const auto crc = crc32(std::string_view(line));
  Reassembly r;
  ASSERT_TRUE(r.feed(first_frame(4, false, 10, crc, "01")));
  ASSERT_TRUE(r.feed(later_frame(4, 1, 0, "23")));
  // The refused frame does not move the expected number, so frame 2 is still welcome and the
  // message can be finished.
  EXPECT_EQ(fed_error(r, later_frame(4, 3, 0, "67")), "ble frame seq gap: expected 2, got 3");
  ASSERT_TRUE(r.feed(later_frame(4, 2, 7, "45")));  // a last value of 7 is not last
  ASSERT_TRUE(r.feed(later_frame(4, 3, 0, "67")));
  auto done = r.feed(later_frame(4, 4, 1, "89"));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, line);

  // Frame 1 of message 5 is lost: message 6 still arrives, message 5 is gone.
  ASSERT_TRUE(r.feed(first_frame(5, false, 10, crc, "01")));
  ASSERT_TRUE(r.feed(later_frame(5, 2, 1, "")).error().message().starts_with("ble frame seq gap"));
  auto next = r.feed(first_frame(6, true, 5, crc32(std::string_view("after")), "after"));
  ASSERT_TRUE(next && *next) << (next ? "" : next.error().display());
  // A frame with number 0 starts afresh, so one lost frame costs its own message and not the next.
  EXPECT_EQ(**next, "after");
  EXPECT_FALSE(r.in_progress());
}

TEST(BleFrames, TheSizeCapHoldsAtExactlySixtyFourKibibytes) {
  // At a budget of 509 the first frame carries 496 bytes and later ones up to 504, so both sizes
  // take 131 frames and differ only in a single byte.
  for (std::size_t size : {std::size_t{65'536}, std::size_t{65'537}}) {
    const std::string line(size, 'a');
    const auto frames = build_frames(1, line, 509);
    Reassembly r;
    std::optional<std::string> back;
    std::string error;
    for (const auto& f : frames) {
      auto got = r.feed(f);
      if (!got) {
        error = got.error().message();
        break;
      }
      if (*got) back = **got;
    }
    if (size == 65'536) {
      EXPECT_EQ(back, line);
    } else {
      EXPECT_EQ(error, "ble message exceeds max size: 65537 > 65536");
      EXPECT_FALSE(r.in_progress());
      // Unlike after a gap, the message has been dropped, so a continuing frame is judged as the
      // start of a new one.
      EXPECT_EQ(fed_error(r, later_frame(1, 200, 1, "x")), "ble first frame seq must be 0, got 200");
    }
  }
}

}  // namespace
}  // namespace pn::wires::ble
