// The receive idle watch in virtual time, and the offer answer payload.
#include "services/sessions/outbound/offer_answer.hpp"

#include <gtest/gtest.h>

#include "core/services/sessions/outbound/rig.hpp"
#include "support/log_capture.hpp"

namespace pn::outbound {
namespace {

using namespace std::chrono_literals;

// Captured log lines are selected by this text, so it has to match the logged message exactly, or
// the cases that expect a warning find none.
constexpr std::string_view kIdleLine =
    "candidate exchange idle — this side has not written its candidates reply; the sender is about to give up";

TEST(IdleWatch, WarnsOnceOnlyWhenTheReplyIsLate) {
  struct Case {
    std::optional<std::chrono::milliseconds> reply_at;
    std::size_t warnings;
  };
  // The replies fall on either side of the 15 s mark. The one at 16 s comes after the warning has
  // gone out, so it still counts one.
  for (const Case c : {Case{14s, 0}, Case{std::nullopt, 1}, Case{16s, 1}}) {
    test::OutboundRig rig;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    pn::test::LogCapture logs;
    boost::asio::co_spawn(rig.ctx, idle_watch(rig.clock, "s", "p", "Lan", flag), boost::asio::detached);
    // Lets the watch start and take its first reading at time zero, before the clock moves.
    rig.settle();
    for (int ms = 0; ms < 30'000; ms += 1000) {
      // Stored before the advance, so a reply at 14 s is visible when the clock reaches 15 s. Only
      // whole seconds below 30 can match here. Running to 30 s leaves room for a repeated warning
      // to show up.
      if (c.reply_at && ms == c.reply_at->count()) flag->store(true);
      rig.clock->advance(1000ms);
      rig.settle();
    }
    const auto lines = logs.with_message(kIdleLine);
    ASSERT_EQ(lines.size(), c.warnings);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].field("idle_s"), "15");
    }
  }
}

TEST(OfferAnswer, PayloadTable) {
  struct Case {
    std::string status;
    std::optional<std::uint8_t> answer;
    std::optional<std::string> path, reason;
  };
  // The answer alone picks the path: 0, 1 and 2 have names, while 255 and no answer give none. The
  // reason follows the status and is set for declined only.
  const std::vector<Case> cases = {
      {"declined", 1, "peer-wifi", "transfer"},
      {"accepted", std::nullopt, std::nullopt, std::nullopt},
      {"accepted", 0, "lan-direct", std::nullopt},
      {"accepted", 2, "server-p2p", std::nullopt},
      {"declined", 255, std::nullopt, "transfer"},
  };
  for (const auto& c : cases) {
    std::string key_seen;
    // The lookup records its key, which proves that the answer is fetched by offer id.
    const auto out = build_offer_answer("offer-1", c.status, [&](const std::string& key) {
      key_seen = key;
      return c.answer;
    });
    EXPECT_EQ(key_seen, "offer-1");
    EXPECT_EQ(out.offer_id, "offer-1");
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.path, c.path);
    EXPECT_EQ(out.reason, c.reason);
  }
}

}  // namespace
}  // namespace pn::outbound
