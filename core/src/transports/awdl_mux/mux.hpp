#pragma once
// AwdlMux: the byte bridge. One lane session at a time, serving (the peer's
// lanes reach this device's LAN control listener and data plane) or dialing
// (two loopback listeners stand in for the peer; a LAN client presents the
// bridge's dial token first and its connection becomes a lane).

#include <memory>
#include <span>

#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/awdl/byte_bridge.hpp"
#include "transports/awdl_mux/dial_auth.hpp"
#include "transports/awdl_mux/session.hpp"
#include "transports/platform_stream/platform_link.hpp"

namespace pn::awdl_mux {

inline constexpr std::chrono::seconds kAdmissionLimit{5};

class AwdlMux final : public platform::awdl::ByteBridge {
 public:
  // `explicit_link` empty: the link is the platform stream slot's.
  AwdlMux(std::weak_ptr<SafeRuntime> rt, boost::asio::ip::tcp::endpoint control, boost::asio::ip::tcp::endpoint data,
          std::shared_ptr<transports::PlatformLink> explicit_link = nullptr);
  ~AwdlMux() override;

  bool has_platform_link() override;
  boost::asio::awaitable<Result<platform::awdl::BridgeDialInfo>> open_dialing_bridge() override;
  boost::asio::awaitable<Result<void>> open_serving_bridge() override;
  void close_bridge() override;

  // The session in the slot (torn down or not), for the snapshot and tests.
  std::shared_ptr<AwdlMuxShared> session();

 private:
  Result<std::shared_ptr<transports::PlatformLink>> lookup_platform_link();
  void install(std::shared_ptr<AwdlMuxShared> s);

  std::weak_ptr<SafeRuntime> rt_;
  boost::asio::ip::tcp::endpoint control_;
  boost::asio::ip::tcp::endpoint data_;
  std::shared_ptr<transports::PlatformLink> explicit_link_;
  Mutex<std::shared_ptr<AwdlMuxShared>> session_{"awdl mux session"};
};

// All 16 byte pairs are combined before the answer is known.
bool tokens_match(const DialToken& expected, std::span<const std::uint8_t, 16> got);

}  // namespace pn::awdl_mux
