// Transfer history retention: records older than the auto-delete window go.
#include "runtime/core_session/retention.hpp"

#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn {

namespace {
constexpr std::string_view kHistoryTarget = "pn::svc::transfer_history";
}

std::optional<std::uint32_t> CoreSession::auto_delete_days() { return *auto_delete_days_.lock(); }

Status CoreSession::set_auto_delete_days(std::optional<std::uint32_t> days) {
  if (days && (*days < 1 || *days > kMaxAutoDeleteDays))
    return fail(ErrorKind::InvalidArgument, "auto-delete window must be 1..={} days, got {}", kMaxAutoDeleteDays, *days);
  *auto_delete_days_.lock() = days;
  const std::string text = record::write(RetentionPrefs{days});
  if (auto r = storage_->write_atomic(storage_->join(kRetentionPrefsFile), text); !r)
    return fail(ErrorKind::Io, "write retention prefs: {}", r.error().message());
  notify_settings_changed();
  sweep_transfer_history();
  return {};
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
