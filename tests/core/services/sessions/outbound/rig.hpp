#pragma once
// An io_context and a ManualClock for outbound tests: run an operation to its
// end in virtual time, a bounded number of clock steps.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/clock/clock.hpp"

namespace pn::outbound::test {

struct OutboundRig {
  boost::asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  void settle() {
    for (int i = 0; i < 10'000; ++i) {
      ctx.restart();
      if (ctx.poll() == 0) return;
    }
  }

  // Runs `op`, stepping the clock by `step` while it has not ended, at most
  // `steps` times; nothing when it did not end.
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> op, std::chrono::milliseconds step = std::chrono::milliseconds(500),
                       int steps = 20'000) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(ctx, std::move(op), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(v));
    });
    settle();
    for (int i = 0; i < steps && !*out; ++i) {
      clock->advance(step);
      settle();
    }
    return std::move(*out);
  }
};

// Runs an operation whose steps never wait on a timer to its end, on an
// io_context of its own; work it left behind stays unrun, as it would on a
// caller's thread.
template <class T>
T run_to_end(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  for (int i = 0; i < 100'000 && !out; ++i) io.run_one_for(std::chrono::milliseconds(10));
  if (!out) std::abort();  // the operation waited on something no step ends
  return std::move(*out);
}

}  // namespace pn::outbound::test
