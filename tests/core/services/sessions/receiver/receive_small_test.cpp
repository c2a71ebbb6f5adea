// The rate window, the peer names of a receive and the committed offset of
// a blocked session.
#include <gtest/gtest.h>

#include "core/services/sessions/receiver/receiver_fixture.hpp"
#include "services/sessions/receiver/blocked_offset.hpp"
#include "services/sessions/receiver/peer_names.hpp"
#include "services/sessions/receiver/rate_window.hpp"

namespace pn {
namespace {

// Checks three receiver helpers on plain values: a window that turns time and byte totals into a
// rate, the choice of the two names shown for a sender, and the largest offset found over the file
// keys of a record. The window cases depend on their order, because a sample changes what later
// ones return. The offset case grows one record and one map, which its lookup reads by reference.
TEST(RateWindow, SamplesSpanningLessThanAQuarterSecondKeepTheLastRate) {
  struct Step {
    std::int64_t ms;
    std::uint64_t bytes;
    std::uint64_t rate;
  };
  const Step steps[] = {
      {0, 0, 0},           {100, 1000, 0},        {300, 3000, 10'000},  // 3000 bytes over 300 ms
      {3300, 6000, 1000},  // samples more than 3 s old are gone: 3000 bytes over 3000 ms
      {8400, 9000, 0},     // after a 5 s pause only the new sample counts: previous rate stays
      {8700, 12000, 10'000},
      {8800, 11000, 0},    // bytes went backwards: start over
  };
  sessions::RateWindow w;
  std::vector<std::uint64_t> got;
  for (const auto& s : steps) got.push_back(w.sample(s.ms, s.bytes));
  EXPECT_EQ(got[0], 0u);
  EXPECT_EQ(got[1], 0u);
  EXPECT_EQ(got[2], 10'000u);
  EXPECT_EQ(got[3], 1000u);
  EXPECT_EQ(got[4], got[3]);
  // Measured from the sample at 8400 alone: 3000 bytes over 300 ms is 10'000 bytes per second.
  EXPECT_EQ(got[5], 10'000u);
  EXPECT_EQ(got[6], 0u);
}

TEST(RateWindow, AHugeDeltaSaturates) {
  sessions::RateWindow w;
  w.sample(0, 0);
  // Scaling the delta to a second would overflow 64 bits, so it is held at the maximum before the
  // division by 1000 ms.
  EXPECT_EQ(w.sample(1000, ~0ull), ~0ull / 1000);
}

TEST(PeerNames, FriendsNameTheirAccountAndHandle) {
  IncomingNearbySession s;
  s.sender_name = "Laptop";
  s.friend_handle = "@bob";
  // The handle is set but does not count without an account id.
  EXPECT_EQ(sessions::peer_names(s, "fallback"), (sessions::PeerNames{"fallback", "Laptop"}));
  s.friend_account_id = "acct";
  EXPECT_EQ(sessions::peer_names(s, "fallback"), (sessions::PeerNames{"acct", "@bob"}));
  s.friend_handle.reset();
  EXPECT_EQ(sessions::peer_names(s, std::nullopt), (sessions::PeerNames{"acct", "Laptop"}));
  s.friend_account_id.reset();
  EXPECT_EQ(sessions::peer_names(s, std::nullopt), (sessions::PeerNames{std::nullopt, "Laptop"}));
}

TEST(BlockedOffset, TheLargestSealedOffsetOverWellFormedKeys) {
  sessions::ReceiveSessionRecord record;
  record.session_id = test::id16(9);
  std::map<std::array<std::uint8_t, 16>, std::uint64_t> wire;
  auto lookup = [&](const std::array<std::uint8_t, 16>& session, const std::array<std::uint8_t, 16>& file)
      -> std::optional<transfer::BlockProgress> {
    EXPECT_EQ(session, test::id16(9));
    auto it = wire.find(file);
    if (it == wire.end()) return std::nullopt;
    return transfer::BlockProgress{0, it->second, 0, 0};
  };
  EXPECT_EQ(sessions::largest_committed_offset(lookup, record), 0u);
  {
    auto sizes = record.file_sizes.lock();
    (*sizes)[test::hex16(1)] = 1;
    (*sizes)[test::hex16(2)] = 1;
    (*sizes)["abc"] = 1;
    (*sizes)[std::string(30, '0')] = 1;
  }
  // Neither well-formed key has progress yet, and the two short keys cannot spell a 16-byte id,
  // which takes 32 hex digits.
  EXPECT_EQ(sessions::largest_committed_offset(lookup, record), 0u);
  wire[test::id16(1)] = 4'194'324;
  wire[test::id16(2)] = 20;
  EXPECT_EQ(sessions::largest_committed_offset(lookup, record), 4'194'324u);
  // Separates the maximum from a sum, which would give 4'195'324, and from the last value read.
  wire[test::id16(2)] = 1000;
  EXPECT_EQ(sessions::largest_committed_offset(lookup, record), 4'194'324u);
}

}  // namespace
}  // namespace pn
