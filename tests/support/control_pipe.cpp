/*
 * Carries control messages between two in-memory ends. A sent message becomes a JSON line, is
 * noted in the sender's list and is pushed into the other end's bounded channel, where recv parses
 * it. The ends hold each other weakly, so the pair does not keep itself alive and a dropped end
 * turns up as a failed send.
 */
#include "support/control_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pn::test {

namespace {
// With no reader waiting, 1024 lines fit and the next send fails instead of suspending.
constexpr std::size_t kQueuedLines = 1024;
}

ControlPipeEnd::ControlPipeEnd(asio::any_io_executor ex, Wire wire) : wire_(std::move(wire)), incoming_(ex, kQueuedLines) {}

asio::awaitable<Status> ControlPipeEnd::send(const ControlMessage& message) {
  auto line = message.to_json();
  if (!line) co_return fail(line.error());
  {
    std::lock_guard lock(sent_mutex_);
    // Noted before delivery is tried, so sent_lines() also holds lines that did not arrive.
    sent_.push_back(*line);
  }
  auto peer = peer_.lock();
  if (!peer) co_return fail(ErrorKind::Transport, "control pipe: peer end gone");
  if (!peer->incoming_.try_send(boost::system::error_code{}, std::move(*line)))
    co_return fail(ErrorKind::Transport, "control pipe: peer end closed or full");
  co_return Status{};
}

asio::awaitable<Result<ControlMessage>> ControlPipeEnd::recv() {
  for (;;) {
    auto [ec, line] = co_await incoming_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::Transport, "control pipe closed");
    auto taken = take_received_line(line, "pn::test::control_pipe");
    if (!taken) co_return fail(taken.error());
    // An empty result is a skipped line; the loop goes on to the next one.
    if (*taken) co_return std::move(**taken);
  }
}

void ControlPipeEnd::inject_line(std::string line) { incoming_.try_send(boost::system::error_code{}, std::move(line)); }

void ControlPipeEnd::close_incoming() { incoming_.close(); }

std::vector<std::string> ControlPipeEnd::sent_lines() const {
  std::lock_guard lock(sent_mutex_);
  return sent_;
}

std::pair<std::shared_ptr<ControlPipeEnd>, std::shared_ptr<ControlPipeEnd>> make_control_pipe(
    asio::any_io_executor ex, ControlPipeEnd::Wire a, ControlPipeEnd::Wire b) {
  auto end_a = std::make_shared<ControlPipeEnd>(ex, std::move(a));
  auto end_b = std::make_shared<ControlPipeEnd>(ex, std::move(b));
  end_a->peer_ = end_b;
  end_b->peer_ = end_a;
  return {end_a, end_b};
}

}  // namespace pn::test
