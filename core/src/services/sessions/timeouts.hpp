#pragma once
// Time limits on waiting for a peer's next control message.

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/pn_error.hpp"
#include "domain/session_error.hpp"
#include "platform/clock/clock.hpp"

namespace pn::sessions {

inline constexpr std::string_view kRecvTimedOut = "control recv timed out waiting for peer (silent peer / stalled link)";

// How a receive raced with a timer ended.
template <class T>
struct RecvRace {
  // The receive's result whenever it brought a message, also when the timer
  // ended first: the line is read by then and must not be dropped. Else the
  // receive's error when it ended first.
  std::optional<Result<T>> got;
  // When nothing was got: true once the time ran out, false when the wait
  // itself was cancelled.
  bool timed_out = false;
};

namespace detail {
template <class T>
boost::asio::awaitable<void> into_slot(boost::asio::awaitable<Result<T>> recv, std::optional<Result<T>>& slot) {
  auto got = co_await std::move(recv);
  slot.emplace(std::move(got));
}
}  // namespace detail

// Runs `recv` against `timer` (true when its time came); the one that ends
// first cancels the other, and the receive's message is kept either way.
template <class T>
boost::asio::awaitable<RecvRace<T>> race_recv(boost::asio::awaitable<Result<T>> recv,
                                              boost::asio::awaitable<bool> timer) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<Result<T>> got;
  // Both sides have ended when the race does, so `got` holds whatever the
  // receive brought, also when the timer came first.
  auto race = detail::into_slot<T>(std::move(recv), got) || std::move(timer);
  std::variant<std::monostate, bool> first = co_await std::move(race);
  RecvRace<T> out;
  if (first.index() == 0 || (got && *got)) {
    out.got = std::move(got);
  } else {
    out.timed_out = std::get<1>(first);
  }
  co_return out;
}

// The next message (or the transport's error) when it comes within `limit`;
// else Transport with kRecvTimedOut. The receive is cancelled when the limit
// passes; a message it brought as the limit passed is still returned.
// `recv` is the transport's receive of one message.
template <class T>
boost::asio::awaitable<Result<T>> recv_control_with_timeout(Clock& clock, boost::asio::awaitable<Result<T>> recv,
                                                            std::chrono::milliseconds limit) {
  auto timer = clock.sleep_for(limit);
  auto race = race_recv<T>(std::move(recv), std::move(timer));
  RecvRace<T> first = co_await std::move(race);
  if (first.got) co_return std::move(*first.got);
  if (!first.timed_out) co_return fail(PnError::cancelled());
  co_return fail(PnError::from_session_error(SessionError::of(SessionError::Kind::Transport, std::string(kRecvTimedOut))));
}

}  // namespace pn::sessions
