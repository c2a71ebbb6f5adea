#include "services/enroll/held_receive.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace pn::enroll {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

HeldReceive::HeldReceive(std::shared_ptr<EnrollWire> wire, asio::any_io_executor executor)
    : wire_(std::move(wire)), executor_(std::move(executor)) {}

HeldReceive::~HeldReceive() {
  if (running_) running_->cancel();
}

void HeldReceive::start() {
  {
    auto slot = state_->slot.lock();
    if (slot->running || slot->result) return;
    slot->running = true;
  }
  // The receive holds the wire: it may outlive this holder until it notices the cancel.
  auto receive = [](std::shared_ptr<EnrollWire> wire) -> asio::awaitable<Result<EnrollWireMessage>> {
    co_return co_await wire->recv();
  };
  running_ = async_runtime::spawn_detached(executor_, receive(wire_), [state = state_](Result<EnrollWireMessage> got) {
    {
      auto slot = state->slot.lock();
      slot->result = std::move(got);
      slot->running = false;
    }
    state->arrived.notify_all();
  });
}

std::optional<Result<EnrollWireMessage>> HeldReceive::take() {
  auto slot = state_->slot.lock();
  return std::exchange(slot->result, std::nullopt);
}

asio::awaitable<bool> wait_for_any(std::vector<Armed> armed, Clock& clock, std::int64_t deadline_ms) {
  auto wakeup = std::make_shared<async_runtime::Wakeup>(co_await asio::this_coro::executor);
  for (const auto& [notify, ticket] : armed) notify->subscribe(ticket, wakeup);
  auto woken = wakeup->wait();
  auto timer = clock.sleep_until(deadline_ms);
  auto raced = co_await (std::move(woken) || std::move(timer));
  co_return raced.index() == 0 && std::get<0>(raced);
}

asio::awaitable<void> wait_for_any(std::vector<Armed> armed) {
  auto wakeup = std::make_shared<async_runtime::Wakeup>(co_await asio::this_coro::executor);
  for (const auto& [notify, ticket] : armed) notify->subscribe(ticket, wakeup);
  (void)co_await wakeup->wait();
}

}  // namespace pn::enroll
