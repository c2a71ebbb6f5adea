#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/wire/control/session_messages.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "services/pairing/pairing_service.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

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

// A send whose ladder found no path to the device is on record for it;
// without a relay route open then there is nothing to offer instead.
TEST(LocalPathCommands, ASendThatFoundNoLocalPathIsOnRecord) {
  pn::test::SessionFixture f;
  Harness h;
  auto core = f.open();
  *h.state().session.lock() = core;
  const std::string peer(64, 'a');
  core->pairing->insert_record(peer, PairingRecord{});
  const std::string ask = fmt::format(R"({{"deviceId":"{}"}})", peer);
  EXPECT_EQ(h.call("local_path_offers", ask).value.dump(),
            R"({"offers":[],"peer_adjacent":false,"blocked_locally":false})");

  control::NearbyFileDesc file{std::string(32, '1'), "a.txt", 1, std::string(64, '2'), std::string(64, '3'),
                               {std::string(64, '4')}, 4096};
  auto sent = core->runtime().block_on(core->open_nearby_send_session(peer, {file}, nullptr));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::PeerNoApplicableRung) << sent.error().display();
  EXPECT_EQ(h.call("local_path_offers", ask).value.dump(),
            R"({"offers":[],"peer_adjacent":false,"blocked_locally":true})");
  EXPECT_EQ(h.call("local_path_offers", R"({"deviceId":"other"})").value.dump(),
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
