#pragma once
// The byte bridge the peer Wi-Fi service's awdl lane carries the LAN control
// channel and the data plane over, and the process-wide slot the core puts
// its bridge in when it opens (a later open replaces it).

#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"

namespace pn::platform::awdl {

struct BridgeDialInfo {
  boost::asio::ip::tcp::endpoint control;
  boost::asio::ip::tcp::endpoint data;
  std::array<std::uint8_t, 16> token{};
};

class ByteBridge {
 public:
  virtual ~ByteBridge() = default;
  virtual bool has_platform_link() = 0;
  virtual boost::asio::awaitable<Result<BridgeDialInfo>> open_dialing_bridge() = 0;
  virtual boost::asio::awaitable<Result<void>> open_serving_bridge() = 0;
  virtual void close_bridge() = 0;
};

// Behind "awdl registry lock"; the old bridge is dropped after the lock is released.
void set_bridge(std::shared_ptr<ByteBridge> bridge);
std::shared_ptr<ByteBridge> bridge();

}  // namespace pn::platform::awdl
