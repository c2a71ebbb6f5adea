/*
 * Checks two small derivations: the account server's base address from the signalling URL, and the
 * status snapshot with its "server live" flag. Both are plain functions of their inputs, and a
 * manual clock supplies the time.
 */
#include "services/account_link/server_base.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pn::account_link {
namespace {

TEST(ServerBaseUrl, DerivesTheAccountServerFromTheSignallingUrl) {
  const struct {
    const char* signal;
    const char* base;
  } cases[] = {
      {"wss://signal.pellun.example:8443/ws?token=1#x", "https://signal.pellun.example:8443"},
      {"ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000"},
      {"https://pellun.example/api", "https://pellun.example"},
      {"http://[::1]:81?x", "http://[::1]:81"},
      {"wss://pellun.example", "https://pellun.example"},
      {"tcp://pellun.example/ws", "tcp://pellun.example/ws"},
      {"WSS://pellun.example/ws", "WSS://pellun.example/ws"},
  };
  for (const auto& c : cases) {
    const auto got = server_base_url(std::string(c.signal));
    ASSERT_TRUE(got) << c.signal;
    EXPECT_EQ(*got, c.base) << c.signal;
  }
  const auto none = server_base_url(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(none.error().message(), "no signal server configured; call set_signal_server");
}

TEST(LinkStatusSnapshot, TheServerIsLiveForSixtySecondsAfterAHeartbeat) {
  // The clock counts milliseconds and the heartbeat seconds; both start at the same moment. An age
  // of 60 seconds is still live, 61 is not.
  ManualClock clock(1'750'000'000'000);
  const std::int64_t beat = 1'750'000'000;
  LinkState link;
  link.registered = true;
  link.account_id = "acc";
  EXPECT_TRUE(link_status(link, 5, 6, beat, clock).server_live);
  clock.advance(std::chrono::seconds(60));
  const LinkStatus at60 = link_status(link, 5, 6, beat, clock);
  EXPECT_TRUE(at60.server_live);
  EXPECT_EQ(static_cast<const LinkState&>(at60), link);
  EXPECT_EQ(at60.last_server_contact_secs, 5);
  EXPECT_EQ(at60.last_friend_reconcile_secs, 6);
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(link_status(link, 5, 6, beat, clock).server_live);
  // No heartbeat yet.
  EXPECT_FALSE(link_status(link, 0, 0, 0, clock).server_live);
  // Saturating: a heartbeat time from far away never wraps into "live".
  EXPECT_FALSE(server_live(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()));
}

}  // namespace
}  // namespace pn::account_link
