/*
 * Performs one step of a wait that the caller repeats: a call either sleeps a second and returns
 * success, or returns the error that ends the wait. The caller keeps `deadline` between calls and
 * must leave it alive, since the coroutine holds it by reference across the sleep.
 */
#include "services/sessions/sender/unknown.hpp"

#include <chrono>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::sessions {

namespace {
}

boost::asio::awaitable<Status> await_delivery_resolution(std::optional<std::int64_t>& deadline,
                                                         std::shared_ptr<SenderSession> session, PnError failure) {
  const std::string short_id = session->session_id_text().substr(0, 8);
  if (!deadline) {
    std::int64_t budget = kDeliveryBudgetMs;
    std::optional<std::string> peer = session->fields().lock()->peer_device_id;
    // Only a definite "not known" cuts the budget to 0, and the same call then fails without
    // sleeping. With no peer id, no hook or no answer, the full 120 s stands.
    if (peer && session->device_hook()) {
      // A peer the device list no longer knows will not come back to answer.
      if (auto known = session->device_hook()(*peer); known && !*known) budget = 0;
    }
    log::info(log_targets::svc_sessions,
              {{"session", short_id}, {"reason", failure.message()}, {"budget_s", std::to_string(budget / 1000)}},
              "the control wire died after this file's upload finished — delivery is unknown");
    deadline = session->clock().monotonic_ms() + budget;
  }
  // Comes before the deadline test, so a cancelled session reports its cancellation even when the
  // budget is spent.
  if (auto ok = session->check_not_cancelled(); !ok) co_return ok;
  if (session->clock().monotonic_ms() < *deadline) {
    co_await session->clock().sleep_for(std::chrono::seconds{1});
    co_return Status{};
  }
  obs::metrics::increment(metric::kSessionsDeliveryUnconfirmed);
  log::warn(log_targets::svc_sessions, {{"session", short_id}, {"reason", failure.message()}},
            "no control wire resolved this delivery — it was never confirmed");
  co_return fail(session_failure_text(fmt::format("delivery unconfirmed: {}", failure.message())));
}

}  // namespace pn::sessions
