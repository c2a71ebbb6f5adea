/*
 * Frames handed to deliver wait in a bounded queue until recv_frame takes them, while send_frame
 * goes straight to the peer. The queue has two owners: a sending pointer behind a mutex, which
 * close empties, and a receiving pointer that stays. Frames queued before a close can therefore
 * still be received.
 */
#include "transports/platform_stream/platform_stream.hpp"


namespace pn::transports {

namespace asio = boost::asio;

PlatformStream::PlatformStream(asio::any_io_executor ex, std::shared_ptr<PlatformPeerStream> peer)
    : peer_(std::move(peer)), rx_lock_(ex) {
  inbound_rx_ = std::make_shared<Queue>(kInboundCapacity);
  *inbound_tx_.lock() = inbound_rx_;
}

asio::awaitable<Result<void>> PlatformStream::send_frame(LinkFrame frame) { co_return peer_->send(std::move(frame)); }

asio::awaitable<Result<std::optional<LinkFrame>>> PlatformStream::recv_frame() {
  auto guard = co_await rx_lock_.lock();
  if (!guard) co_return std::optional<LinkFrame>{};
  co_return co_await inbound_rx_->receive();  // nothing once closed and drained
}

void PlatformStream::close() {
  std::shared_ptr<Queue> tx;
  {
    auto g = inbound_tx_.lock();
    tx = std::move(*g);
  }
  if (tx) tx->close_sending();
  peer_->close();
}

asio::awaitable<bool> PlatformStream::deliver(LinkFrame frame) {
  // Copied out so the mutex is released before the co_await, which may wait long for room.
  std::shared_ptr<Queue> tx = *inbound_tx_.lock();
  if (!tx) co_return false;
  co_return co_await tx->send(std::move(frame));
}

namespace {
Mutex<std::shared_ptr<PlatformStream>>& slot() {
  static auto* s = new Mutex<std::shared_ptr<PlatformStream>>("platform stream slot");
  return *s;
}
}  // namespace

void set_platform_stream(std::shared_ptr<PlatformStream> stream) {
  // Outlives the lock's scope, so a replaced stream is never destroyed under the slot's mutex.
  std::shared_ptr<PlatformStream> old;
  {
    auto g = slot().lock();
    old = std::exchange(*g, std::move(stream));
  }
}

std::shared_ptr<PlatformStream> platform_stream() { return *slot().lock(); }

}  // namespace pn::transports
