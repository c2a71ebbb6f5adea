#pragma once
// Two in-memory PlatformLinks joined back to back: what one sends, the other
// receives, whole and in order. Closing either end ends both directions.
// A test may hold one end raw to speak lane frames itself.

#include <atomic>
#include <memory>

#include "platform/async_runtime/bounded_queue.hpp"
#include "transports/platform_stream/platform_link.hpp"

namespace pn::test {

class MemoryLink final : public transports::PlatformLink {
 public:
  using Queue = async_runtime::BoundedQueue<transports::LinkFrame>;
  MemoryLink(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out) : in_(std::move(in)), out_(std::move(out)) {}

  boost::asio::awaitable<Result<void>> send_frame(transports::LinkFrame frame) override;
  boost::asio::awaitable<Result<std::optional<transports::LinkFrame>>> recv_frame() override;
  void close() override;

  // From now on every send fails (a link that broke under the sender).
  void fail_sends() { failing_ = true; }
  std::size_t frames_sent() const { return sent_.load(); }

 private:
  std::shared_ptr<Queue> in_;
  std::shared_ptr<Queue> out_;
  std::atomic<bool> failing_{false};
  std::atomic<std::size_t> sent_{0};
};

struct LinkPair {
  std::shared_ptr<MemoryLink> a;
  std::shared_ptr<MemoryLink> b;
};

LinkPair make_link_pair(std::size_t depth = 64);

}  // namespace pn::test
