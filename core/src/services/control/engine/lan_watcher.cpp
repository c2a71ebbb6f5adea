#include "services/control/engine/lan_watcher.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace pn::control {

asio::awaitable<void> run_lan_watcher(std::shared_ptr<Clock> clock, std::weak_ptr<MirrorEngine> mirror,
                                      LanWatchHooks hooks, std::shared_ptr<async_runtime::Notify> wakeup) {
  using namespace asio::experimental::awaitable_operators;
  auto backoff = kLanWatchInitialBackoff;
  for (;;) {
    std::chrono::milliseconds interval;
    bool any_live = false;
    {
      auto engine = mirror.lock();
      if (!engine) co_return;
      const auto best = engine->best_live_kind();
      interval = best == ControlWireKind::Lan ? kLanUpInterval : backoff;
      any_live = best.has_value();
    }

    if (any_live) co_await hooks.send_heartbeat();

    // The first part of the wait is never cut short.
    const auto first = std::min(interval, kLanWatchInitialBackoff);
    if (!co_await clock->sleep_for(first)) co_return;
    if (interval > first) {
      const auto ticket = wakeup->arm();
      auto race = clock->sleep_for(interval - first) || wakeup->wait(ticket);
      co_await std::move(race);
    }

    {
      auto engine = mirror.lock();
      if (!engine) co_return;
      if (engine->best_live_kind() == ControlWireKind::Lan) {
        backoff = kLanWatchInitialBackoff;
        continue;
      }
    }

    hooks.check_candidate_freshness();
    auto dialed = co_await hooks.dial_lan_wire();

    auto engine = mirror.lock();
    if (!engine) co_return;  // a new transport, if any, is released here
    if (dialed) {
      if (!engine->replace_or_add_wire(ControlWireKind::Lan, std::move(*dialed))) co_return;
      hooks.on_lan_wire_restored();
      backoff = kLanWatchInitialBackoff;
    } else {
      // A failed probe is not reported; the peer is tried again later.
      backoff = std::min(backoff * 2, kLanWatchMaxBackoff);
    }
  }
}

}  // namespace pn::control
