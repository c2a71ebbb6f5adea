/*
 * Races one control receive against a sleep until the deadline, turning a timeout into an empty
 * success and a transport error into a failure.
 */
#include "services/sessions/sender/recv_deadline.hpp"

#include "services/sessions/timeouts.hpp"

namespace pn::sessions {

boost::asio::awaitable<Result<std::optional<ControlMessage>>> recv_until(Clock& clock, ControlTransportHandle control,
                                                                         std::int64_t deadline_ms) {
  using Out = std::optional<ControlMessage>;
  // A deadline already reached, even exactly, returns nothing without starting a receive.
  if (clock.monotonic_ms() >= deadline_ms) co_return Out{};
  auto recv = recv_boxed(control);
  auto timer = clock.sleep_until(deadline_ms);
  auto race = race_recv<ControlMessage>(std::move(recv), std::move(timer));
  RecvRace<ControlMessage> first = co_await std::move(race);
  if (!first.got) {
    // Neither a message nor a timeout means the race was cancelled.
    if (!first.timed_out) co_return fail(PnError::cancelled());
    co_return Out{};
  }
  auto& got = *first.got;
  if (!got) co_return fail(got.error());
  co_return Out(std::move(*got));
}

}  // namespace pn::sessions
