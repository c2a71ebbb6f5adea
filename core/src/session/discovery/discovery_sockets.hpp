#pragma once
// Device discovery's sockets as another service opens one of its own.

#include <cstdint>
#include <memory>

#include "domain/pn_error.hpp"

namespace pn::lan_discovery {
class DiscoverySocket;
}

namespace pn::discovery {

class DiscoverySockets {
 public:
  virtual ~DiscoverySockets() = default;
  // A discovery socket of its own on `port`, over this device's local
  // addresses; a refused group join fails the open.
  virtual Result<std::shared_ptr<lan_discovery::DiscoverySocket>> open_socket(std::uint16_t port) = 0;
};

}  // namespace pn::discovery
