#pragma once
// The addresses the account adverts also go to by unicast, picked from the
// unified rows, the LAN address book's fresh entries and what announces
// named; and the same as a source the advert loops ask at every tick.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "services/discovery/engine/service/loops.hpp"
#include "session/discovery/device_discovery.hpp"

namespace pn::discovery {

inline constexpr std::size_t kUnicastTargetCap = 8;

// The unicast advert targets from candidates in their order: only loopback,
// link-local, IPv6 unique-local and IPv4 private addresses, an IPv4 one
// (outside 127/8) only in this device's /24 when that is known, no repeats,
// at most 8.
std::vector<boost::asio::ip::address> select_unicast_targets(const std::vector<boost::asio::ip::address>& candidates,
                                                             const std::optional<boost::asio::ip::address_v4>& own);

class UnicastTargets final : public std::enable_shared_from_this<UnicastTargets> {
 public:
  UnicastTargets(std::shared_ptr<DeviceDiscoveryContext> context, std::shared_ptr<peers::Relations> relations,
                 std::shared_ptr<unified::UnifiedHub> hub, std::shared_ptr<lan_book::LanBookService> book,
                 std::shared_ptr<lan_discovery::LocalAddrSource> addrs);

  // At most 8: the LAN control addresses of paired and this account's rows
  // (with `dark`, friends' too), the book's fresh entries of related
  // devices, and what announces named for this account's or a paired
  // device; only those on this device's subnet.
  std::vector<boost::asio::ip::address> pick(bool dark);
  // A source holding these targets weakly: none once they are gone.
  std::shared_ptr<UnicastTargetSource> source(bool dark);

 private:
  const std::shared_ptr<DeviceDiscoveryContext> context_;
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<unified::UnifiedHub> hub_;
  const std::shared_ptr<lan_book::LanBookService> book_;
  const std::shared_ptr<lan_discovery::LocalAddrSource> addrs_;
};

}  // namespace pn::discovery
