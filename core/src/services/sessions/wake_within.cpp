#include "services/sessions/wake_within.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace pn::sessions {

namespace {

boost::asio::awaitable<void> wake_after(std::shared_ptr<Clock> clock, std::weak_ptr<async_runtime::Wakeup> wakeup,
                                        std::chrono::milliseconds bound) {
  auto sleep = clock->sleep_for(bound);
  if (!co_await std::move(sleep)) co_return;
  if (auto live = wakeup.lock()) live->wake();
}

}  // namespace

boost::asio::awaitable<bool> wait_woken_within(std::shared_ptr<Clock> clock,
                                               std::shared_ptr<async_runtime::Wakeup> wakeup,
                                               std::chrono::milliseconds bound) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, wake_after(std::move(clock), wakeup, bound), boost::asio::detached);
  auto woken = wakeup->wait();
  co_return co_await std::move(woken);
}

}  // namespace pn::sessions
