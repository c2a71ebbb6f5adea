/*
 * Decides how a discovery loop goes on after a transport error: a short pause while the streak is
 * below the budget, then a growing backoff followed by re-creating the socket. The FaultTracker
 * carries streak and backoff from one call to the next, and the outcome tells the caller to
 * continue, stop or give up with an error. Both waits go through sleep_unless_stopped, so a stop
 * request or an edge change cuts them short.
 */
#include "services/discovery/engine/service/fault.hpp"

#include <algorithm>

#include "obs/log/log.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"

namespace pn::discovery {

// Sleeps in slices of at most 100 ms and looks at the stop flag and edge between them; 250 ms
// becomes 100, 100 and 50. A changed edge value counts as Elapsed, so the caller retries early. An
// empty probe turns that check off. The reference arguments must outlive the awaited call.
boost::asio::awaitable<SleepResult> sleep_unless_stopped(Clock& clock, std::chrono::milliseconds d,
                                                         const StopFlag& stop, const EdgeProbe& edge) {
  const auto slice = std::min(d, std::chrono::milliseconds(100));
  const std::uint64_t noted = edge ? edge() : 0;
  auto remaining = d;
  for (;;) {
    if (remaining.count() <= 0) co_return stop->load() ? SleepResult::Stopped : SleepResult::Elapsed;
    if (stop->load()) co_return SleepResult::Stopped;
    if (edge && edge() != noted) co_return SleepResult::Elapsed;
    const auto step = std::min(slice, remaining);
    if (!co_await clock.sleep_for(step)) co_return SleepResult::Stopped;
    remaining -= step;
  }
}

// Matches on the start of the message text, so rewording these errors in the transport changes
// which failures end discovery and which are retried.
bool is_fatal_socket_error(const PnError& e) {
  const auto& m = e.message();
  return m.starts_with("create udp socket") || m.starts_with("set reuse_address") || m.starts_with("bind udp");
}

boost::asio::awaitable<FaultOutcome> handle_transport_fault(Clock& clock, PnError error,
                                                            lan_discovery::DiscoveryTransport& transport,
                                                            const StopFlag& stop, FaultTracker& tracker,
                                                            std::string_view operation, const EdgeProbe& edge) {
  ++tracker.streak;
  if (tracker.streak < kTransientBudget) {
    pn::log::warn(kTarget,
                  {{"streak", std::to_string(tracker.streak)}, {"budget", std::to_string(kTransientBudget)}},
                  "{} failed (transient): {}", operation, error.display());
    if (co_await sleep_unless_stopped(clock, kTransientPause, stop, edge) == SleepResult::Stopped)
      co_return FaultStop{};
    co_return FaultContinue{};
  }
  obs::metrics::increment(metric::kDiscoveryTransportDegraded);
  pn::log::warn(kTarget,
                {{"streak", std::to_string(tracker.streak)}, {"backoff_ms", std::to_string(tracker.backoff.count())}},
                "{}: transport DEGRADED — backing off, then re-creating the discovery socket (discovery keeps "
                "running): {}",
                operation, error.display());
  if (co_await sleep_unless_stopped(clock, tracker.backoff, stop, edge) == SleepResult::Stopped)
    co_return FaultStop{};
  tracker.backoff = std::min(tracker.backoff * 2, kMaxBackoff);
  auto r = transport.recreate();
  if (r) {
    // Cleared only on success. After a failed re-creation the streak stays at or over the budget,
    // so the next fault goes straight to the longer backoff.
    tracker.streak = 0;
    pn::log::warn(kTarget, "{}: discovery socket re-created — resuming", operation);
    co_return FaultContinue{};
  }
  if (is_fatal_socket_error(r.error())) co_return r.error();
  pn::log::warn(kTarget, "{}: socket re-create failed (no usable network yet) — will retry: {}", operation,
                r.error().display());
  co_return FaultContinue{};
}

}  // namespace pn::discovery
