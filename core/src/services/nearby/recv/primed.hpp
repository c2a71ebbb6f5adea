#pragma once
// A control transport that first hands out messages a receive path already
// took off the wire (the one that decided what the session is, and what
// arrived while it waited), then reads the wire. Sends go straight through.

#include <deque>
#include <memory>
#include <vector>

#include "domain/named_mutex.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::nearby::recv {

class PrimedTransport final : public ControlTransport {
 public:
  PrimedTransport(ControlTransportHandle inner, std::deque<ControlMessage> queue)
      : inner_(std::move(inner)), queue_("primed queue lock", std::move(queue)) {}

  asio::awaitable<Status> send(const ControlMessage& message) override;
  asio::awaitable<Result<ControlMessage>> recv() override;
  bool is_ble() const override { return inner_->is_ble(); }
  bool is_sealed() const override { return inner_->is_sealed(); }
  bool is_lan() const override { return inner_->is_lan(); }
  std::optional<PeerAddr> peer_addr() const override { return inner_->peer_addr(); }
  bool kept_past_session() const override { return inner_->kept_past_session(); }
  void release_kept_links() override { inner_->release_kept_links(); }
  // Not forwarded: retiring the wrapper leaves the session's wire alone.
  // The primed lines first, then what the wire read in.
  std::vector<ControlMessage> take_unread() override;

  std::size_t queued();

 private:
  ControlTransportHandle inner_;
  Mutex<std::deque<ControlMessage>> queue_;
};

// The first message, then the buffered ones in their order.
std::shared_ptr<PrimedTransport> prime(ControlTransportHandle inner, ControlMessage first,
                                       std::vector<ControlMessage> buffered);

}  // namespace pn::nearby::recv
