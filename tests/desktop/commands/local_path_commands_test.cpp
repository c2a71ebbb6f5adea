#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/peer_wifi/registry.hpp"
#include "support/harness.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

TEST(LocalPathCommands, AnswerWithoutACoreAndWithoutAnAdapter) {
  Harness h;
  EXPECT_EQ(h.call("peer_wifi_capabilities").value.dump(),
            R"({"can_host_ap":false,"can_join_ap":false,"join_needs_prompt":false,"host_keeps_sta":false,)"
            R"("join_keeps_sta":false,"awdl":false})");
  EXPECT_EQ(h.call("local_path_offers", R"({"deviceId":"d"})").value.dump(),
            R"({"offers":[],"peer_adjacent":false,"blocked_locally":false})");
}

TEST(LocalPathCommands, AConsentTakesOneAnswerWhileItsWaiterWaits) {
  Harness h;
  const auto answer = [&](const char* id, bool accept) {
    return h.call("respond_peer_wifi_consent", fmt::format(R"({{"sessionId":"{}","accept":{}}})", id, accept)).value;
  };
  EXPECT_EQ(answer("nobody", true), Json(false));
  auto waiting = platform::peer_wifi::add_pending_consent("s1");
  EXPECT_EQ(answer("S1", true), Json(false));  // byte for byte
  EXPECT_EQ(answer("s1", true), Json(true));
  EXPECT_EQ(waiting->answer(), true);
  EXPECT_EQ(answer("s1", false), Json(false));
  // A waiter that stopped waiting takes no answer.
  (void)platform::peer_wifi::add_pending_consent("s2");
  EXPECT_EQ(answer("s2", true), Json(false));
}

}  // namespace
}  // namespace pn::desktop
