#pragma once
// The settings as the page and the tools read and change them: what the
// session hands out instead of the service.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "session/settings/download_dir_setting.hpp"
#include "session/settings/history_records.hpp"
#include "session/settings/presence_setting.hpp"
#include "transfer/history_store.hpp"

namespace pn::settings {

class SettingsVerbs : public PresenceSetting, public DownloadDirSetting, public HistoryRecords {
 public:
  // ---- app settings
  virtual AppPrefs app_settings() = 0;
  virtual bool read_receipts_enabled() = 0;
  virtual std::optional<std::uint32_t> auto_lock_minutes() = 0;
  virtual bool app_pin_is_set() = 0;
  // Applies `change` under "app settings lock", writes the whole record,
  // then notifies. Io "write app settings: {}" leaves the change in memory
  // and sends no notification.
  virtual Status update_app_settings(const std::function<void(AppPrefs&)>& change, bool notify = true) = 0;
  virtual Status set_read_receipts(bool on) = 0;
  // InvalidArgument "auto-lock window must be 1..=1440 minutes, got {}".
  virtual Status set_auto_lock_minutes(std::optional<std::uint32_t> minutes) = 0;
  // A fresh PIN record (failures and lock time 0), or none to clear it.
  virtual Status set_app_pin(std::optional<PinRecord> pin) = 0;
  // A fresh record for the PIN text (its length checked, a new salt); the
  // derivation runs before any lock.
  virtual Status set_app_pin_text(const std::string& pin) = 0;
  // A PIN verification's change of the failure count and lock time:
  // written without a notification; a failed write is logged as a warning
  // and does not change the verification's outcome.
  virtual void record_pin_verification(const std::function<void(PinRecord&)>& change) = 0;
  // Checks a PIN against the stored tag, the attempt counted and stored
  // before the check (a failed store only logged); true on a match, which
  // clears the counters. InvalidArgument "app-pin-not-set: no app PIN on
  // this device" and "app-pin-locked: retry in {}s" count nothing.
  virtual Result<bool> verify_app_pin(std::string_view pin) = 0;
  virtual Status set_presence_online(bool on) = 0;

  // ---- download directory
  // Creates the directory first; Io "create download dir: {}" leaves the old one.
  virtual Status set_download_dir(const std::filesystem::path& dir, std::uint8_t flag) = 0;

  // ---- transfer history retention
  virtual std::optional<std::uint32_t> auto_delete_days() = 0;
  // InvalidArgument "auto-delete window must be 1..=3650 days, got {}";
  // stores retention_prefs.json, notifies, then sweeps the history.
  virtual Status set_auto_delete_days(std::optional<std::uint32_t> days) = 0;
  // The records that ended before the window go (none without a window),
  // the history is written and the page told; a failed write is logged and
  // leaves the records in memory as swept.
  virtual void sweep_history() = 0;

  // ---- transfer history
  // Every record goes; an empty history writes and tells nothing.
  virtual Status clear_history() = 0;
  // The records of that id go (InvalidArgument "no transfer record {}").
  virtual Status delete_history_record(const std::string& id) = 0;
  // Marks a received record seen once: the record as marked, or none when
  // it already was (or went meanwhile). InvalidArgument "no transfer record
  // {}" and "mark_transfer_seen: only a RECEIVED transfer can be marked seen".
  virtual Result<std::optional<TransferHistoryRecord>> mark_history_seen(const std::string& id) = 0;
};

}  // namespace pn::settings
