/*
 * Serves reads from a locked queue until it is empty, then from the wrapped transport, while sends
 * bypass the queue. Since queued messages come out first, a reader sees one unbroken order across
 * both sources.
 */
#include "services/nearby/recv/primed.hpp"

namespace pn::nearby::recv {

asio::awaitable<Status> PrimedTransport::send(const ControlMessage& message) {
  auto op = inner_->send(message);
  co_return co_await std::move(op);
}

asio::awaitable<Result<ControlMessage>> PrimedTransport::recv() {
  std::optional<ControlMessage> next;
  {
    // The lock covers just the pop and is gone before the wire read below can suspend.
    auto q = queue_.lock();
    if (!q->empty()) {
      next = std::move(q->front());
      q->pop_front();
    }
  }
  if (next) co_return std::move(*next);
  auto op = inner_->recv();
  co_return co_await std::move(op);
}

std::vector<ControlMessage> PrimedTransport::take_unread() {
  std::vector<ControlMessage> lines;
  {
    auto q = queue_.lock();
    for (auto& m : *q) lines.push_back(std::move(m));
    // Emptied under the same lock, so a later recv cannot hand out these moved-from messages.
    q->clear();
  }
  for (auto& m : inner_->take_unread()) lines.push_back(std::move(m));
  return lines;
}

std::size_t PrimedTransport::queued() { return queue_.lock()->size(); }

std::shared_ptr<PrimedTransport> prime(ControlTransportHandle inner, ControlMessage first,
                                       std::vector<ControlMessage> buffered) {
  std::deque<ControlMessage> q;
  q.push_back(std::move(first));
  for (auto& m : buffered) q.push_back(std::move(m));
  return std::make_shared<PrimedTransport>(std::move(inner), std::move(q));
}

}  // namespace pn::nearby::recv
