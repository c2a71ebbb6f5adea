#pragma once
// This device's own settings as a service of the core session: the app
// settings (app_settings.json, rewritten whole after every change), the
// download directory with its flag, and the auto-delete window of the
// transfer history (retention_prefs.json) with the sweep it sets off.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/record.hpp"
#include "domain/record/stores.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "session/settings/settings_verbs.hpp"
#include "transfer/history_store.hpp"

namespace pn::settings {

inline constexpr std::string_view kAppSettingsFile = "app_settings.json";
inline constexpr std::string_view kRetentionPrefsFile = "retention_prefs.json";
inline constexpr std::uint32_t kMaxAutoLockMinutes = 1440;
inline constexpr std::uint32_t kMaxAutoDeleteDays = 3650;

// retention_prefs.json.
struct RetentionPrefs {
  std::optional<std::uint32_t> auto_delete_days;
  friend bool operator==(const RetentionPrefs&, const RetentionPrefs&) = default;
};

// The window a retention_prefs.json text holds: `auto_delete_days` once, or an
// array of that one value, a whole number from 1 to 2^32-1; anything else,
// 0 and null included, is off.
std::optional<std::uint32_t> retention_days_from(std::string_view text);

// What the settings ask of the session around them.
class SettingsContext {
 public:
  virtual ~SettingsContext() = default;
  // A setter's change is on disk: the page hears of it.
  virtual void settings_changed() = 0;
  // Presence was switched and stored: on re-arms it, off stops the
  // heartbeat and the signalling client on the caller's thread.
  virtual void presence_switched(bool on) = 0;
  // A sweep took records out of the transfer history: the page hears of it.
  virtual void history_changed() = 0;
};

class SettingsService final : public SettingsVerbs {
 public:
  // The download directory starts as the data directory, where both files
  // live; the window sweeps `history`, written to its file in the storage.
  SettingsService(std::shared_ptr<SettingsContext> context, std::shared_ptr<StorageBackend> storage,
                  std::filesystem::path data_dir, std::shared_ptr<TransferHistoryStore> history,
                  std::shared_ptr<Clock> clock);
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  // Reads both files; a missing or malformed one gives the defaults.
  void start();
  // Nothing is notified after it; the values stay readable.
  void async_stop();

  // ---- app settings
  AppPrefs app_settings() override { return *app_settings_.lock(); }
  bool presence_online() override { return app_settings_.lock()->presence_online; }
  bool read_receipts_enabled() override { return app_settings_.lock()->read_receipts; }
  std::optional<std::uint32_t> auto_lock_minutes() override { return app_settings_.lock()->auto_lock_minutes; }
  bool app_pin_is_set() override { return app_settings_.lock()->pin.has_value(); }
  Status update_app_settings(const std::function<void(AppPrefs&)>& change, bool notify = true) override;
  Status set_read_receipts(bool on) override;
  Status set_auto_lock_minutes(std::optional<std::uint32_t> minutes) override;
  Status set_app_pin(std::optional<PinRecord> pin) override;
  Status set_app_pin_text(const std::string& pin) override;
  void record_pin_verification(const std::function<void(PinRecord&)>& change) override;
  Result<bool> verify_app_pin(std::string_view pin) override;
  Status set_presence_online(bool on) override;

  // ---- download directory
  std::pair<std::filesystem::path, std::uint8_t> download_dir() override { return *download_dir_.lock(); }
  Status set_download_dir(const std::filesystem::path& dir, std::uint8_t flag) override;

  // ---- transfer history retention
  std::optional<std::uint32_t> auto_delete_days() override { return *auto_delete_days_.lock(); }
  Status set_auto_delete_days(std::optional<std::uint32_t> days) override;
  void sweep_history() override;

  // ---- transfer history
  Status clear_history() override;
  Status delete_history_record(const std::string& id) override;
  Status upsert_history_record(TransferHistoryRecord record) override;
  std::optional<TransferHistoryRecord> find_history_record(const std::string& id) override;
  Result<std::optional<TransferHistoryRecord>> mark_history_seen(const std::string& id) override;

 private:
  std::shared_ptr<SettingsContext> context();

  Mutex<std::shared_ptr<SettingsContext>> context_{"settings context lock"};
  const std::shared_ptr<StorageBackend> storage_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<TransferHistoryStore> history_;
  const std::shared_ptr<Clock> clock_;
  Mutex<AppPrefs> app_settings_{"app settings lock"};
  // Held from the copy of the record to its rename, so writes land in the
  // order of their copies.
  Mutex<std::monostate> app_settings_write_{"app settings write lock"};
  Mutex<std::pair<std::filesystem::path, std::uint8_t>> download_dir_{"download dir lock"};
  Mutex<std::optional<std::uint32_t>> auto_delete_days_{"auto delete days lock"};
  // One setter of the window at a time, from its file write to its value in
  // memory: what the file says is what the core uses.
  Mutex<std::monostate> retention_write_{"retention write lock"};
};

}  // namespace pn::settings

namespace pn::record {
template <>
struct Describe<settings::RetentionPrefs> {
  static constexpr auto record = make_record<settings::RetentionPrefs>(
      "RetentionPrefs", defaulted("auto_delete_days", &settings::RetentionPrefs::auto_delete_days));
};
}  // namespace pn::record
