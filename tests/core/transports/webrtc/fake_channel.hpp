#pragma once
// A data channel in process: what is sent is recorded and, when a peer
// queue is attached, handed to it as the stack would; the buffered amount
// is the test's to set.

#include <functional>
#include <mutex>
#include <vector>

#include "transports/webrtc/channel.hpp"

namespace pn::test {

class FakeDataChannel final : public transports::webrtc::DataChannel {
 public:
  std::string label() const override { return std::string(transports::webrtc::kDataChannelLabel); }
  std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
    if (closed) return std::unexpected(std::string("channel closed"));
    sent.emplace_back(message.begin(), message.end());
    if (peer) {
      transports::webrtc::DcMessage m{true, sent.back()};
      // The tests size the peer's queue for all they send.
      if (!peer->try_push(m)) return std::unexpected(std::string("peer queue full"));
    }
    return {};
  }
  std::uint64_t buffered_amount() const override { return buffered; }
  void set_buffered_amount_low(std::uint64_t, std::function<void()> cb) override { on_low = std::move(cb); }
  void close() override { closed = true; }

  std::vector<std::vector<std::uint8_t>> sent;
  transports::webrtc::InboundSender* peer = nullptr;
  std::uint64_t buffered = 0;
  std::function<void()> on_low;
  bool closed = false;
};

}  // namespace pn::test
