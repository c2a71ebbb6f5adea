#pragma once
// Template verbs of CoreSession (included by core_session.hpp).

#include "domain/record/record.hpp"
#include "obs/log/log.hpp"

namespace pn {

inline constexpr std::string_view kAppSettingsFile = "app_settings.json";

template <class F>
Status CoreSession::update_app_settings(F&& change, bool notify) {
  std::string text;
  {
    auto order = app_settings_write_.lock();
    {
      auto prefs = app_settings_.lock();
      change(*prefs);
      text = record::write(*prefs);
    }
    if (auto r = storage_->write_atomic(storage_->join(kAppSettingsFile), text); !r)
      return fail(ErrorKind::Io, "write app settings: {}", r.error().message());
  }
  if (notify) notify_settings_changed();
  return {};
}

template <class F>
void CoreSession::record_pin_verification(F&& change) {
  auto r = update_app_settings(
      [&](AppPrefs& p) {
        if (p.pin) change(*p.pin);
      },
      false);
  if (!r) log::warn("pn::svc::settings", {{"error", r.error().display()}}, "persist app pin state failed");
}

template <class F>
Status CoreSession::change_transfer_history(F&& change, bool& changed) {
  return transfer_history->change_and_write(*storage_, storage_->join(kTransferHistoryFile), std::forward<F>(change),
                                            changed);
}

}  // namespace pn
