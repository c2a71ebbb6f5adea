// The peers service over the stores where its books live.
#include "session/wiring/store_books.hpp"

#include <gtest/gtest.h>

#include "platform/clock/clock.hpp"
#include "services/pairing/pairing_service.hpp"
#include "session/peers/peers_service.hpp"

namespace pn::peers {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

tcp::endpoint endpoint_at(const char* ip, std::uint16_t port) { return {make_address(ip), port}; }

// Over the pairing service's own books: the addresses its pairings verified
// or announces gave, and the BLE links it remembered, both ways, held weakly.
TEST(PeersOverPairing, TheVerifiedAddressesAndTheBleLinksAreThePairingServicesOwn) {
  auto pairing = std::make_shared<PairingService>(system_clock(), nullptr);
  StoreBooksParts parts;
  parts.pairing = pairing;
  auto peers = make_peers_service(std::move(parts));

  pairing->record_peer_addr("verified", endpoint_at("10.0.0.9", 4000), 5);
  pairing->record_peer_addr("announced", endpoint_at("10.0.0.10", 4000), std::nullopt);
  pairing->remember_conn_peer("conn-1", "ble-dev");
  pairing->remember_ble_handle("ble-dev", "conn-1");

  struct Case {
    const char* ip;
    std::optional<std::string> device;
  };
  const Case cases[] = {
      {"10.0.0.9", "verified"},
      {"::ffff:10.0.0.9", "verified"},  // a dual-stack socket's view of the same host
      {"10.0.0.10", std::nullopt},       // only announced: nothing proved it
      {"10.0.0.11", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peers->verified_at(make_address(c.ip)), c.device) << c.ip;
  EXPECT_EQ(peers->ble_handle("ble-dev"), "conn-1");
  EXPECT_EQ(peers->ble_conn_peer("conn-1"), "ble-dev");
  // Each book is looked up its own way round.
  EXPECT_EQ(peers->ble_handle("conn-1"), std::nullopt);
  EXPECT_EQ(peers->ble_conn_peer("ble-dev"), std::nullopt);

  // An announced address goes only when it is the one that failed.
  pairing->remember_unverified("announced", endpoint_at("10.0.0.12", 4000));
  peers->forget_announced("announced", endpoint_at("10.0.0.13", 4000));
  EXPECT_EQ(pairing->unverified_addr("announced"), endpoint_at("10.0.0.12", 4000));
  peers->forget_announced("announced", endpoint_at("10.0.0.12", 4000));
  EXPECT_EQ(pairing->unverified_addr("announced"), std::nullopt);

  pairing.reset();
  EXPECT_EQ(peers->ble_handle("ble-dev"), std::nullopt);
  EXPECT_EQ(peers->verified_at(make_address("10.0.0.9")), std::nullopt);
}

}  // namespace
}  // namespace pn::peers
