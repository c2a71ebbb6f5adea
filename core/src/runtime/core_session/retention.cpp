// Transfer history retention: records older than the auto-delete window go
// (the window is the settings service's).
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn {

namespace {
constexpr std::string_view kHistoryTarget = "pn::svc::transfer_history";
}

void CoreSession::sweep_transfer_history() {
  const auto days = auto_delete_days();
  if (!days) return;
  const std::int64_t cutoff = clock_->unix_now_ms() / 1000 - static_cast<std::int64_t>(*days) * 86'400;
  std::size_t pruned = 0;
  bool changed = false;
  auto r = change_transfer_history(
      [&](std::vector<TransferHistoryRecord>& records) {
        pruned = std::erase_if(records, [&](const TransferHistoryRecord& rec) { return rec.ended_at < cutoff; });
        return pruned > 0;
      },
      changed);
  if (!changed) return;
  if (!r) {
    log::warn(kHistoryTarget, {{"error", r.error().display()}}, "retention sweep persist failed");
    return;
  }
  notify_offer_listener_history_changed();
  log::debug(kHistoryTarget, {{"pruned", std::to_string(pruned)}, {"days", std::to_string(*days)}}, "retention sweep");
}

}  // namespace pn
