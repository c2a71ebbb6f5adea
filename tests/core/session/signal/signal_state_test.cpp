// The signalling service's own state, built from a fake context alone with
// no session: the deferred foreground kick, the foreground edge's debounce,
// the same-account online set and the client the session's verbs read.
#include <gtest/gtest.h>

#include "session/signal/signal_service.hpp"
#include "support/fake_peers.hpp"
#include "support/log_capture.hpp"

namespace pn::signal_service {
namespace {

using namespace std::chrono_literals;

struct FakeContext final : SignalContext {
  std::optional<std::string> url;
  bool identity_present = false;
  int reconciles = 0;
  std::vector<std::string> dropped;

  bool alive() override { return true; }
  std::optional<SignalIdentity> identity() override { return std::nullopt; }
  bool has_identity() override { return identity_present; }
  std::optional<std::string> signal_url() override { return url; }
  std::optional<std::string> server_base_url() override { return std::nullopt; }
  void store_signal_url(const std::string& u) override { url = u; }
  void set_server_presence(const std::string&, bool) override {}
  void reconcile_same_account_presence() override { ++reconciles; }
  void drop_server_lanes(std::string_view reason) override { dropped.emplace_back(reason); }
  bool foreground() override { return true; }
  bool peer_transfer_in_flight() override { return false; }
  std::shared_ptr<SessionOwner> owner() override { return nullptr; }
  control::SealSaltAdv salt_advert_for_peer(const std::string&) override { return {}; }
};

struct View final : SignalClient {
  bool up = true;
  bool registered() const override { return up; }
};

class SignalState : public ::testing::Test {
 protected:
  SignalState() { service->bind(context); }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeContext> context = std::make_shared<FakeContext>();
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<SignalService> service =
      std::make_shared<SignalService>(clock, *SafeRuntime::build(), &crypto::os_random(), peers, peers);
};

TEST_F(SignalState, AKickWithNoServerIsDeferredOnceAndOnlyThen) {
  test::LogCapture logs;
  EXPECT_FALSE(service->take_deferred_kick());
  service->kick();
  service->kick();
  EXPECT_EQ(logs.with_message("WS kick deferred — no signal server configured yet (replayed on set_server_url)").size(),
            2u);
  EXPECT_TRUE(service->take_deferred_kick());
  EXPECT_FALSE(service->take_deferred_kick());
  // A server but no account: skipped, not deferred.
  context->url = "ws://127.0.0.1:1/ws";
  service->kick();
  EXPECT_EQ(logs.with_message("WS kick skipped — no account on this device, nothing to register").size(), 1u);
  EXPECT_FALSE(service->take_deferred_kick());
}

TEST_F(SignalState, ARepeatedForegroundEdgeIsActedOnOncePerFiveSeconds) {
  // Milliseconds since the first edge, whether the edge changed, acted on.
  const std::tuple<std::int64_t, bool, bool> steps[] = {
      {0, false, true},     {4'999, false, false}, {4'999, true, true},
      {9'998, false, false}, {9'999, false, true},  {9'999, false, false},
  };
  std::int64_t at = 0;
  for (const auto& [t, changed, acted] : steps) {
    clock->advance(std::chrono::milliseconds(t - at));
    at = t;
    EXPECT_EQ(service->take_foreground_edge(changed), acted) << t << (changed ? " changed" : "");
  }
}

TEST_F(SignalState, TheOnlineSetFollowsEachPushUnderItsCeilingAndTheStopClearsIt) {
  EXPECT_FALSE(service->same_account_online().has_value());
  service->apply_same_account_online({"b", "a", "b"});
  EXPECT_EQ(service->same_account_online(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(context->reconciles, 1);
  service->apply_same_account_online({});
  EXPECT_EQ(service->same_account_online(), std::set<std::string>{});
  test::LogCapture logs;
  service->apply_same_account_online(std::vector<std::string>(kMaxOnlineSet + 1, "x"));
  EXPECT_EQ(service->same_account_online(), std::set<std::string>{});
  EXPECT_EQ(context->reconciles, 2);
  EXPECT_EQ(logs.with_message("device_presence online set exceeds the roster ceiling — frame ignored").size(), 1u);

  // The client the verbs read counts only while registered.
  auto view = std::make_shared<View>();
  service->publish_client(view);
  EXPECT_EQ(service->signal_client(), view);
  view->up = false;
  EXPECT_EQ(service->signal_client(), nullptr);
  view->up = true;

  service->stop();
  EXPECT_EQ(service->signal_client(), nullptr);
  EXPECT_FALSE(service->same_account_online().has_value());
  EXPECT_EQ(context->dropped, (std::vector<std::string>{"registration dropped"}));
}

}  // namespace
}  // namespace pn::signal_service
