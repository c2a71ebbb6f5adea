#pragma once
// The LAN candidate watcher of one control session: while the session's
// mirror holds a live LAN wire it paces a pair-state heartbeat; once it has
// none it re-probes the peer's LAN candidates with a growing back-off and
// puts the new connection into the mirror. The loop only sequences its
// hooks (lan_watch.hpp builds them); it holds the mirror weakly and ends
// when the mirror is gone or refuses the new wire.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/control/engine/mirror.hpp"

namespace pn::control {

inline constexpr std::chrono::milliseconds kLanWatchInitialBackoff{2'000};
inline constexpr std::chrono::milliseconds kLanWatchMaxBackoff{30'000};
inline constexpr std::chrono::milliseconds kLanUpInterval{5'000};

struct LanWatchHooks {
  // Probes the peer's candidates; the new LAN control connection or the probe's error.
  std::function<asio::awaitable<Result<ControlTransportHandle>>()> dial_lan_wire;
  std::function<void()> check_candidate_freshness;
  // One pair-state heartbeat over the session's sealed mirror; runs to its end.
  std::function<asio::awaitable<void>()> send_heartbeat;
  // The mirror took a new LAN wire.
  std::function<void()> on_lan_wire_restored;
};

// The watcher's task. `wakeup` (the core session's, shared by every watcher)
// may cut the longer part of a wait short.
asio::awaitable<void> run_lan_watcher(std::shared_ptr<Clock> clock, std::weak_ptr<MirrorEngine> mirror,
                                      LanWatchHooks hooks, std::shared_ptr<async_runtime::Notify> wakeup);

}  // namespace pn::control
