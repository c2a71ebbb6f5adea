#pragma once
// Time limits on waiting for a peer's next control message.

#include <chrono>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/pn_error.hpp"
#include "domain/session_error.hpp"
#include "platform/clock/clock.hpp"

namespace pn::sessions {

inline constexpr std::string_view kRecvTimedOut = "control recv timed out waiting for peer (silent peer / stalled link)";

// The next message (or the transport's error) when it comes within `limit`;
// else Transport with kRecvTimedOut. The receive is cancelled when the limit
// passes. `recv` is the transport's receive of one message; its value type
// must be default-constructible.
template <class T>
boost::asio::awaitable<Result<T>> recv_control_with_timeout(Clock& clock, boost::asio::awaitable<Result<T>> recv,
                                                            std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto timer = clock.sleep_for(limit);
  auto race = std::move(recv) || std::move(timer);
  std::variant<Result<T>, bool> first = co_await std::move(race);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  if (!std::get<1>(first)) co_return fail(PnError::cancelled());
  co_return fail(PnError::from_session_error(SessionError::of(SessionError::Kind::Transport, std::string(kRecvTimedOut))));
}

}  // namespace pn::sessions
