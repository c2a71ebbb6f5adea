// The heartbeat's context over what the open gives it: the LAN address is
// the watched interface's, the account key is the key store's once an
// account exists, and the offer listener is whichever the slot holds now.
#include "session/signal/heartbeat_sources.hpp"

#include <gtest/gtest.h>

#include "identity/keystore/store.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::signal_service {
namespace {

struct Interface final : lan_discovery::LocalAddrSource {
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override { return addr; }
  std::optional<boost::asio::ip::address_v4> addr;
};

struct Page final : TransferOfferListener {
  void on_transfer_history_changed() override {}
  void on_settings_changed() override {}
};

TEST(HeartbeatSources, EachAnswerIsWhatItsSourceHoldsAtTheCall) {
  test::TempDir dir;
  auto device = test::Device::open(dir.path() / "data", dir.path() / "config");
  auto lan = std::make_shared<Interface>();
  auto slot = std::make_shared<OfferListenerSlot>("offer listener lock");
  HeartbeatSources sources(lan, device.identity, slot);

  EXPECT_FALSE(sources.lan_ipv4());
  lan->addr = boost::asio::ip::make_address_v4("192.168.7.20");
  EXPECT_EQ(sources.lan_ipv4(), lan->addr);

  EXPECT_FALSE(sources.account_key_material());
  device.join(test::seed_of(0x42).span());
  const auto key = sources.account_key_material();
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::ranges::equal(key->span(), test::seed_of(0x42).span()));

  EXPECT_EQ(sources.offer_listener(), nullptr);
  auto page = std::make_shared<Page>();
  *slot->lock() = page;
  EXPECT_EQ(sources.offer_listener(), page);
}

}  // namespace
}  // namespace pn::signal_service
