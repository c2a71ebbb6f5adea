#pragma once
// The awdl lane's platform side: the byte bridge the peer Wi-Fi service
// carries the LAN control channel and the data plane over, the platform's
// awdl link that brings the peer stream under it up, and the process-wide
// registry both are kept in ("awdl registry lock"; the core puts its bridge
// there when it opens, a later open replaces it, a platform registers its link).

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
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
  // The link-up check: a peer stream is there to carry lanes.
  virtual bool has_platform_link() = 0;
  virtual boost::asio::awaitable<Result<BridgeDialInfo>> open_dialing_bridge() = 0;
  virtual boost::asio::awaitable<Result<void>> open_serving_bridge() = 0;
  // The bridge's stop.
  virtual void close_bridge() = 0;
};

// The platform's peer-to-peer link of one attempt. Its calls return at once;
// the peer stream shows up later through the bridge's link-up check.
class AwdlLink {
 public:
  virtual ~AwdlLink() = default;
  // The attempt's two adoption tokens (32 lowercase hex each), this device's first.
  virtual void adopt_tokens(const std::string& local_token, const std::string& peer_token) = 0;
  // Starts bringing the link to the peer of the adopted tokens up.
  virtual void arm() = 0;
  // Lets the link go; nothing when none is up.
  virtual void release() = 0;
};

class AwdlRegistry {
 public:
  // The process's, created on first use and never destroyed (a bridge dropped
  // at exit would tear down on a runtime already gone).
  static AwdlRegistry& process();

  // Handles are copied out under the lock and called after it is released;
  // a replaced one is dropped after it too.
  void set_bridge(std::shared_ptr<ByteBridge> bridge);
  std::shared_ptr<ByteBridge> bridge();
  void set_link(std::shared_ptr<AwdlLink> link);
  std::shared_ptr<AwdlLink> link();

 private:
  struct Slots {
    std::shared_ptr<ByteBridge> bridge;
    std::shared_ptr<AwdlLink> link;
  };
  Mutex<Slots> slots_{"awdl registry lock"};
};

// The process registry's bridge.
void set_bridge(std::shared_ptr<ByteBridge> bridge);
std::shared_ptr<ByteBridge> bridge();

}  // namespace pn::platform::awdl
