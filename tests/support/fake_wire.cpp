#include "support/fake_wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace pn::test {

namespace {
asio::awaitable<bool> cancelled_now() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}
}  // namespace

FakeWire::FakeWire(std::shared_ptr<Clock> clock, asio::any_io_executor ex, Traits traits)
    : clock_(std::move(clock)), ex_(std::move(ex)), traits_(traits) {}

void FakeWire::set_send_mode(SendMode mode, std::optional<PnError> error) {
  auto s = state_.lock();
  s->mode = mode;
  s->send_error = std::move(error);
}

void FakeWire::set_delivery_delay(std::chrono::milliseconds delay) { state_.lock()->delay = delay; }

void FakeWire::release_hung_sends() { released_.notify_all(); }

void FakeWire::push_incoming(ControlMessage message) {
  state_.lock()->incoming.emplace_back(std::move(message));
  incoming_changed_.notify_all();
}

void FakeWire::push_incoming_error(PnError error) {
  state_.lock()->incoming.emplace_back(fail(std::move(error)));
  incoming_changed_.notify_all();
}

void FakeWire::close() {
  state_.lock()->closed = true;
  incoming_changed_.notify_all();
}

std::vector<ControlMessage> FakeWire::take_unread() {
  std::vector<ControlMessage> lines;
  auto s = state_.lock();
  while (!s->incoming.empty() && s->incoming.front()) {
    lines.push_back(std::move(*s->incoming.front()));
    s->incoming.pop_front();
  }
  return lines;
}

bool FakeWire::closed() const { return state_.lock()->closed; }

void FakeWire::deliver(ControlMessage message) {
  std::chrono::milliseconds delay{0};
  {
    auto s = state_.lock();
    if (s->closed) return;
    s->delivered.push_back(message);
    delay = s->delay;
  }
  auto peer = peer_.lock();
  if (!peer) return;
  if (delay.count() == 0) {
    peer->push_incoming(std::move(message));
    return;
  }
  asio::co_spawn(ex_, deliver_later(clock_, peer, std::move(message), delay), asio::detached);
}

asio::awaitable<void> FakeWire::deliver_later(std::shared_ptr<Clock> clock, std::weak_ptr<FakeWire> peer,
                                              ControlMessage message, std::chrono::milliseconds delay) {
  if (!co_await clock->sleep_for(delay)) co_return;
  if (auto p = peer.lock()) p->push_incoming(std::move(message));
}

asio::awaitable<Status> FakeWire::send(const ControlMessage& message) {
  const auto self = shared_from_this();
  SendMode mode;
  std::optional<PnError> error;
  {
    auto s = state_.lock();
    ++s->sends_started;
    mode = s->mode;
    error = s->send_error;
    if (s->closed) co_return fail(PnError::transport("fake wire closed"));
  }
  switch (mode) {
    case SendMode::Deliver: deliver(message); co_return Status{};
    case SendMode::Drop: co_return Status{};
    case SendMode::Fail: co_return fail(error.value_or(PnError::transport("fake wire send failed")));
    case SendMode::Hang: {
      const auto ticket = released_.arm();
      if (!co_await released_.wait(ticket)) {
        ++state_.lock()->sends_cancelled;
        co_return fail(PnError::cancelled());
      }
      deliver(message);
      co_return Status{};
    }
    case SendMode::HangIgnoringCancel: {
      co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) { return asio::cancellation_type::none; });
      const auto ticket = released_.arm();
      co_await released_.wait(ticket);
      if (closed()) co_return fail(PnError::transport("fake wire closed"));
      deliver(message);
      co_return Status{};
    }
  }
  co_return Status{};
}

asio::awaitable<Result<ControlMessage>> FakeWire::recv() {
  const auto self = shared_from_this();
  ++state_.lock()->receives_started;
  for (;;) {
    const auto ticket = incoming_changed_.arm();
    {
      auto s = state_.lock();
      if (s->closed) co_return fail(PnError::transport("fake wire closed"));
      if (!s->incoming.empty()) {
        auto next = std::move(s->incoming.front());
        s->incoming.pop_front();
        co_return next;
      }
    }
    const bool woken = co_await incoming_changed_.wait(ticket);
    if (woken) continue;
    const bool cancelled = co_await cancelled_now();
    if (cancelled) {
      ++state_.lock()->receives_cancelled;
      co_return fail(PnError::cancelled());
    }
  }
}

std::vector<ControlMessage> FakeWire::delivered() const { return state_.lock()->delivered; }
std::size_t FakeWire::queued_incoming() const { return state_.lock()->incoming.size(); }
std::size_t FakeWire::sends_started() const { return state_.lock()->sends_started; }
std::size_t FakeWire::sends_cancelled() const { return state_.lock()->sends_cancelled; }
std::size_t FakeWire::receives_started() const { return state_.lock()->receives_started; }
std::size_t FakeWire::receives_cancelled() const { return state_.lock()->receives_cancelled; }

std::pair<std::shared_ptr<FakeWire>, std::shared_ptr<FakeWire>> make_fake_link(std::shared_ptr<Clock> clock,
                                                                                asio::any_io_executor ex,
                                                                                FakeWire::Traits a,
                                                                                FakeWire::Traits b) {
  auto end_a = std::make_shared<FakeWire>(clock, ex, a);
  auto end_b = std::make_shared<FakeWire>(clock, ex, b);
  end_a->peer_ = end_b;
  end_b->peer_ = end_a;
  return {end_a, end_b};
}

}  // namespace pn::test
