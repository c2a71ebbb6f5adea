// The awdl lane's adoption steps over a registry of fakes: which records may
// adopt at all, what the platform's link is handed, and the bridge's error
// as the attempt's failure.
#include "services/peer_wifi/awdl.hpp"

#include <gtest/gtest.h>

namespace pn::peer_wifi::awdl {
namespace {

const std::string kMine = "0123456789abcdef0123456789abcdef";
const std::string kTheirs = "fedcba9876543210fedcba9876543210";

struct Link final : platform::awdl::AwdlLink {
  std::vector<std::pair<std::string, std::string>> tokens;
  void adopt_tokens(const std::string& l, const std::string& p) override { tokens.emplace_back(l, p); }
  void arm() override {}
  void release() override {}
};

control::PeerWifiCapsAdv caps(std::optional<std::string> token) {
  control::PeerWifiCapsAdv c;
  c.awdl = true;
  c.awdl_token = std::move(token);
  return c;
}

TEST(AwdlAdoption, BothRecordsMustCarryATokenAndTheLinkGetsBothOwnFirst) {
  struct Case {
    std::optional<std::string> local, peer;
    bool adopts;
  };
  const std::vector<Case> cases = {
      {kMine, kTheirs, true}, {std::nullopt, kTheirs, false}, {kMine, std::nullopt, false},
      {std::nullopt, std::nullopt, false}};
  for (const auto& c : cases) {
    platform::awdl::AwdlRegistry registry;
    auto link = std::make_shared<Link>();
    registry.set_link(link);
    auto refused = adoption_token(registry, caps(c.local), caps(c.peer));
    if (c.adopts) {
      EXPECT_FALSE(refused);
      EXPECT_EQ(link->tokens, (std::vector<std::pair<std::string, std::string>>{{kMine, kTheirs}}));
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(error_text(*refused), "peer wi-fi awdl failed: this formation attempt carries no adoption token");
      EXPECT_TRUE(link->tokens.empty()) << "nothing is handed over without both tokens";
    }
  }
  // Without a registered link the tokens have nowhere to go, which is no refusal here.
  platform::awdl::AwdlRegistry empty;
  EXPECT_FALSE(adoption_token(empty, caps(kMine), caps(kTheirs)));
  EXPECT_FALSE(has_bridge(empty));
}

TEST(AwdlAdoption, ABridgeErrorIsTheAttemptsAwdlFailure) {
  EXPECT_EQ(error_text(display_error(PnError::transport("awdl: no platform link is registered"))),
            "peer wi-fi awdl failed: awdl: no platform link is registered");
  EXPECT_EQ(error_text(AwdlNoBridge{}),
            "apple-to-apple direct links (awdl) need a byte bridge, and none is registered");
}

}  // namespace
}  // namespace pn::peer_wifi::awdl
