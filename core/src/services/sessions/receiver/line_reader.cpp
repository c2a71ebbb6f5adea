#include "services/sessions/receiver/line_reader.hpp"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pn::sessions {

namespace asio = boost::asio;

LineReader::LineReader(ControlTransportHandle transport, asio::any_io_executor ex)
    : transport_(std::move(transport)), ex_(ex), stop_(ex, asio::steady_timer::time_point::max()) {}

std::shared_ptr<LineReader> LineReader::start(ControlTransportHandle transport, asio::any_io_executor ex) {
  auto reader = std::make_shared<LineReader>(std::move(transport), ex);
  asio::co_spawn(ex, reader->run(), asio::detached);
  return reader;
}

std::optional<Result<ControlMessage>> LineReader::take() {
  {
    std::lock_guard lock(mu_);
    if (slot_) return std::exchange(slot_, std::nullopt);
    wanted_ = true;
  }
  asked_.notify_all();
  return std::nullopt;
}

void LineReader::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  asked_.notify_all();
  // Expired rather than cancelled: a wait that starts after this ends at once.
  asio::post(ex_, [self = shared_from_this()] { self->stop_.expires_at(asio::steady_timer::time_point::min()); });
}

asio::awaitable<void> LineReader::run() {
  using namespace asio::experimental::awaitable_operators;
  // The task keeps the reader (and through it the wire) while it runs.
  auto self = shared_from_this();
  for (;;) {
    // A line is read only once one is asked for: what the loop never asks
    // for stays on the wire when it ends.
    for (;;) {
      const auto ticket = asked_.arm();
      {
        std::lock_guard lock(mu_);
        if (stopped_) co_return;
        if (wanted_) break;
      }
      if (!co_await asked_.wait(ticket)) co_return;
    }
    // Only stop() cuts a receive short: what it brought is not wanted then.
    auto recv = recv_boxed(transport_);
    auto stop = stop_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(recv) || std::move(stop);
    auto first = co_await std::move(race);
    if (first.index() == 1) co_return;
    Result<ControlMessage> got = std::move(std::get<0>(first));
    const bool ended = !got;
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
      slot_ = std::move(got);
      wanted_ = false;
    }
    ready_.notify_all();
    if (ended) co_return;
  }
}

}  // namespace pn::sessions
