#include "services/sessions/sender/recv_deadline.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace pn::sessions {

boost::asio::awaitable<Result<std::optional<ControlMessage>>> recv_until(Clock& clock, ControlTransportHandle control,
                                                                         std::int64_t deadline_ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Out = std::optional<ControlMessage>;
  if (clock.monotonic_ms() >= deadline_ms) co_return Out{};
  auto recv = recv_boxed(control);
  auto timer = clock.sleep_until(deadline_ms);
  auto race = std::move(recv) || std::move(timer);
  std::variant<Result<ControlMessage>, bool> first = co_await std::move(race);
  if (first.index() == 1) {
    if (!std::get<1>(first)) co_return fail(PnError::cancelled());
    co_return Out{};
  }
  auto& got = std::get<0>(first);
  if (!got) co_return fail(got.error());
  co_return Out(std::move(*got));
}

}  // namespace pn::sessions
