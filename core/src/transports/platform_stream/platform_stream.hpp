#pragma once
// The adaptor that turns a platform's peer stream (send answers at once)
// into a PlatformLink, and the process-wide slot a platform registers it in.
// No Linux code fills the slot; tests and a future platform do.

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/async_mutex.hpp"
#include "platform/async_runtime/bounded_queue.hpp"
#include "transports/platform_stream/platform_link.hpp"

namespace pn::transports {

class PlatformPeerStream {
 public:
  virtual ~PlatformPeerStream() = default;
  virtual Result<void> send(LinkFrame frame) = 0;
  virtual void close() = 0;
};

class PlatformStream final : public PlatformLink {
 public:
  // Frames the platform may have delivered and nobody received yet.
  static constexpr std::size_t kInboundCapacity = 256;

  PlatformStream(boost::asio::any_io_executor ex, std::shared_ptr<PlatformPeerStream> peer);

  boost::asio::awaitable<Result<void>> send_frame(LinkFrame frame) override;
  boost::asio::awaitable<Result<std::optional<LinkFrame>>> recv_frame() override;
  void close() override;

  // The platform's delivery of one received frame; waits for room. False once closed.
  boost::asio::awaitable<bool> deliver(LinkFrame frame);

 private:
  using Queue = async_runtime::BoundedQueue<LinkFrame>;
  std::shared_ptr<PlatformPeerStream> peer_;
  Mutex<std::shared_ptr<Queue>> inbound_tx_{"platform stream lock"};
  std::shared_ptr<Queue> inbound_rx_;
  async_runtime::AsyncMutex rx_lock_;
};

// Behind "platform stream slot"; nullptr empties it.
void set_platform_stream(std::shared_ptr<PlatformStream> stream);
std::shared_ptr<PlatformStream> platform_stream();

}  // namespace pn::transports
