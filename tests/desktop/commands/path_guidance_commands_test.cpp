#include <mutex>

#include <gtest/gtest.h>

#include "session/path_guidance/path_guidance.hpp"
#include "services/sessions/guidance/state.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

struct GuidanceOpened {
  pn::test::SessionFixture f;
  Harness h;
  std::mutex steps_mutex;
  std::vector<GuidedStep> steps;
  // The opened session's registry, as its send and receive sides are handed it.
  std::shared_ptr<guidance::Registry> registry;

  GuidanceOpened() {
    auto core = f.open();
    registry = core->guidance->registry();
    *h.state().session.lock() = std::move(core);
  }
  // A negotiation followed by a recording sink, with these lanes on offer.
  std::string negotiation(std::string key, std::vector<Lane> offered) {
    registry->begin_negotiation(key, std::string("peer"), [this](const std::string&, const GuidedStep& s) {
      std::lock_guard l(steps_mutex);
      steps.push_back(s);
    });
    registry->set_offered_lanes(key, std::move(offered));
    return key;
  }
  Reply choose(const std::string& key, std::string_view path, bool consent) {
    return h.call("choose_transfer_path", R"({"sessionId":")" + key + R"(","path":")" + std::string(path) +
                                              R"(","consentInternet":)" + (consent ? "true" : "false") + "}");
  }
  Reply by_id(std::string_view command, const std::string& key) {
    return h.call(command, R"({"sessionId":")" + key + R"("})");
  }
  std::vector<GuidedStep> raised() {
    std::lock_guard l(steps_mutex);
    return steps;
  }
};

TEST(PathGuidanceCommands, UnknownPathNamesFailBeforeTheRegistry) {
  GuidanceOpened o;
  const std::string key = "a1000000000000000000000000000001";
  for (auto path : {"LAN-direct", "lan_direct", "", "relay", "server-p2p "}) {
    auto r = o.choose(key, path, false);
    ASSERT_FALSE(r.ok) << path;
    EXPECT_EQ(r.value, test::desktop_error("InvalidArgument", "choose_transfer_path: unknown path " + std::string(path)));
  }
  // Without a negotiation each answer names the session; none creates one.
  const std::string no_transfer = "no transfer " + key + " is waiting on a path choice";
  for (auto r : {o.choose(key, "lan-direct", true), o.by_id("retry_transfer", key), o.by_id("decline_transfer", key)}) {
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "InvalidArgument");
    EXPECT_EQ(r.value["message"], no_transfer);
    EXPECT_EQ(r.value["errorCode"], "E-1001");
  }
  EXPECT_FALSE(o.registry->view(key));
}

TEST(PathGuidanceCommands, ChoosingKeepsToTheOfferedLanesAndConsentOnceGiven) {
  GuidanceOpened o;
  const auto only_lan = o.negotiation("a1000000000000000000000000000002", {Lane::LanDirect});
  auto refused = o.choose(only_lan, "peer-wifi", false);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"],
            "path PeerWifi is not one this pair can use for transfer " + only_lan);
  EXPECT_FALSE(o.registry->view(only_lan)->decided_lane);
  ASSERT_TRUE(o.choose(only_lan, "lan-direct", false).ok);
  EXPECT_EQ(o.registry->view(only_lan)->decided_lane, Lane::LanDirect);

  const auto open = o.negotiation("a1000000000000000000000000000003", {});
  for (auto [path, lane] : {std::pair{"lan-direct", Lane::LanDirect}, {"peer-wifi", Lane::PeerWifi},
                            {"server-p2p", Lane::ServerP2p}}) {
    ASSERT_TRUE(o.choose(open, path, false).ok) << path;
    EXPECT_EQ(o.registry->view(open)->decided_lane, lane);
  }
  o.registry->note_heal_attempt(open);
  ASSERT_TRUE(o.choose(open, "server-p2p", true).ok);
  auto v = *o.registry->view(open);
  EXPECT_TRUE(v.internet_consent);
  EXPECT_EQ(v.heal_attempts, 0u);
  // Consent stays; the same lane again without consent writes nothing.
  o.registry->note_heal_attempt(open);
  ASSERT_TRUE(o.choose(open, "server-p2p", false).ok);
  v = *o.registry->view(open);
  EXPECT_TRUE(v.internet_consent);
  EXPECT_EQ(v.heal_attempts, 1u);
}

TEST(PathGuidanceCommands, RetryNeedsTheHeldSessionAndDeclineReportsItsLane) {
  GuidanceOpened o;
  const auto held = o.negotiation("a1000000000000000000000000000004", {Lane::LanDirect, Lane::PeerWifi});
  auto gone = o.by_id("retry_transfer", held);
  ASSERT_FALSE(gone.ok);
  EXPECT_EQ(gone.value["message"], "transfer " + held + " cannot resume: the peer's session is gone");
  EXPECT_FALSE(o.registry->view(held)->retry_requested);
  o.registry->note_reported_lane(held, Lane::LanDirect, "lan");
  o.registry->note_heal_attempt(held);
  ASSERT_TRUE(o.by_id("retry_transfer", held).ok);
  EXPECT_TRUE(o.registry->view(held)->retry_requested);
  EXPECT_EQ(o.registry->view(held)->heal_attempts, 0u);

  // The lane a decline is about: the pick, else the lowest offered, else server-p2p.
  const std::pair<std::vector<Lane>, Lane> cases[] = {
      {{Lane::ServerP2p, Lane::PeerWifi}, Lane::PeerWifi},
      {{}, Lane::ServerP2p},
  };
  int n = 5;
  for (const auto& [offered, lane] : cases) {
    const auto key = o.negotiation("a100000000000000000000000000000" + std::to_string(n++), offered);
    const auto before = o.raised().size();
    ASSERT_TRUE(o.by_id("decline_transfer", key).ok);
    EXPECT_EQ(o.registry->view(key)->declined, guidance::DeclineSide::Local);
    auto steps = o.raised();
    ASSERT_EQ(steps.size(), before + 1);
    EXPECT_EQ(steps.back().action, GuidedAction::Decline);
    EXPECT_EQ(steps.back().lane, lane);
  }
  ASSERT_TRUE(o.choose(held, "peer-wifi", false).ok);
  ASSERT_TRUE(o.by_id("decline_transfer", held).ok);
  EXPECT_EQ(o.raised().back().lane, Lane::PeerWifi);
}

TEST(PathGuidanceCommands, TheSessionHoldsTheRegistryTheSidesWriteTo) {
  GuidanceOpened o;
  const auto key = o.negotiation("a1000000000000000000000000000009", {Lane::ServerP2p});
  auto core = *o.h.state().session.lock();
  ASSERT_TRUE(core->guidance->choose(key, Lane::ServerP2p, true));
  EXPECT_EQ(o.registry->answer_of(key), static_cast<std::uint8_t>(Lane::ServerP2p));
  EXPECT_EQ(core->guidance->view(key)->internet_consent, true);
}

}  // namespace
}  // namespace pn::desktop
