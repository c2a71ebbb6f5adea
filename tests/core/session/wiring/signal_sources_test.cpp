// The signalling client's context over what the open gives it: this
// device's ids are the key store's once an account exists, the server
// lanes are the unified list's, and the lifecycle edge and the salt advert
// are the program's answers, passed through unchanged.
#include "session/wiring/signal_sources.hpp"

#include <gtest/gtest.h>

#include "identity/manager.hpp"
#include "services/discovery/unified/hub.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::signal_service {
namespace {

struct App final : AppSide {
  bool foreground() override { return front; }
  bool front = false;
};

struct Salts final : control::SaltAdverts {
  control::SealSaltAdv for_peer(const std::string& peer) override {
    asked.push_back(peer);
    return control::SealSaltAdv{"5a17", std::nullopt, std::nullopt};
  }
  std::vector<std::string> asked;
};

struct Rows final : UnifiedDeviceListener {
  void on_device_appeared(UnifiedDevice d) override { seen.push_back(std::move(d)); }
  void on_device_updated(UnifiedDevice d) override { seen.push_back(std::move(d)); }
  void on_device_lost(std::string) override {}
  std::vector<UnifiedDevice> seen;
};

TEST(SignalSources, TheIdsAreTheKeyStoresAndTheLanesTheUnifiedLists) {
  test::TempDir dir;
  auto clock = std::make_shared<ManualClock>(1'750'000'000'000);
  auto device = test::Device::open(dir.path() / "data", dir.path() / "config", clock);
  auto hub = std::make_shared<unified::UnifiedHub>(clock);
  auto rows = std::make_shared<Rows>();
  hub->set_listener(rows);
  auto app = std::make_shared<App>();
  auto salts = std::make_shared<Salts>();
  SignalSources sources(device.identity, hub, app, salts);

  EXPECT_FALSE(sources.identity());
  EXPECT_FALSE(sources.has_identity());
  device.join(test::seed_of(0x42).span());
  EXPECT_TRUE(sources.has_identity());
  const auto id = sources.identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->device_id, *device.identity->device_id());
  EXPECT_EQ(id->account_id, *device.identity->account_id());

  const std::string peer(64, 'b');
  sources.set_server_presence(peer, true);
  ASSERT_FALSE(rows->seen.empty());
  EXPECT_EQ(rows->seen.back().device_id, peer);
  EXPECT_TRUE(rows->seen.back().on_server);
  sources.drop_server_lanes("registration dropped");
  EXPECT_FALSE(rows->seen.back().on_server);

  EXPECT_FALSE(sources.foreground());
  app->front = true;
  EXPECT_TRUE(sources.foreground());
  EXPECT_EQ(sources.salt_advert_for_peer(peer).salt, "5a17");
  EXPECT_EQ(salts->asked, (std::vector<std::string>{peer}));
}

}  // namespace
}  // namespace pn::signal_service
