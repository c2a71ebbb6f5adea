/*
 * Keeps the device's settings in memory, backed by small files in the data directory, and applies
 * the retention window to the transfer history. A start loads the files before anything is
 * changed; after that a setter typically changes the value, writes its file and then tells the
 * context. App settings share one path, update_app_settings, where a write lock keeps the files in
 * the order of the changes. History edits go through the shared store's change_and_write, whose
 * callback reports whether it altered anything. After the stop the context is gone, so changes are
 * still stored but nobody is told.
 */
#include "session/settings/settings_service.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "domain/crypto/encoding.hpp"
#include "domain/record/json_value.hpp"
#include "domain/record/store_file.hpp"
#include "obs/log/log.hpp"
#include "session/settings/app_pin.hpp"

namespace pn::settings {

namespace {
constexpr std::string_view kHistoryTarget = "pn::svc::transfer_history";
}

// Accepts an object with exactly one auto_delete_days or an array of one item:
// {"auto_delete_days":30} and [30] both give 30. A repeated key, a zero, a number above 32 bits or
// another kind of value gives nothing, which leaves the window off.
std::optional<std::uint32_t> retention_days_from(std::string_view text) {
  auto v = record::parse(text);
  if (!v) return std::nullopt;
  const record::Value* days = nullptr;
  if (v->kind == record::Kind::Object) {
    if (v->count("auto_delete_days") != 1) return std::nullopt;
    days = v->find("auto_delete_days");
  } else if (v->kind == record::Kind::Array && v->items.size() == 1) {
    days = &v->items.front();
  } else {
    return std::nullopt;
  }
  if (days->kind != record::Kind::Unsigned || days->unsigned_value == 0 || days->unsigned_value > UINT32_MAX)
    return std::nullopt;
  return static_cast<std::uint32_t>(days->unsigned_value);
}

SettingsService::SettingsService(std::shared_ptr<SettingsContext> context, std::shared_ptr<StorageBackend> storage,
                                 std::filesystem::path data_dir, std::shared_ptr<TransferHistoryStore> history,
                                 std::shared_ptr<Clock> clock)
    : context_("settings context lock", std::move(context)),
      storage_(std::move(storage)),
      data_dir_(std::move(data_dir)),
      history_(std::move(history)),
      clock_(std::move(clock)),
      download_dir_("download dir lock", data_dir_, std::uint8_t{0}) {}

namespace {

// What a write of one of these files killed halfway left beside it: no
// other program writes them, and this one has not written yet.
void remove_stale_temporaries(const std::filesystem::path& dir) {
  // Best effort: a directory that cannot be read ends the loop quietly, and a file that cannot be
  // removed is passed over.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (auto file : {kAppSettingsFile, kRetentionPrefsFile, kTransferHistoryFile}) {
      if (!name.starts_with("." + std::string(file) + ".tmp.")) continue;
      std::error_code gone;
      if (std::filesystem::remove(it->path(), gone))
        log::debug("pn::svc::settings", {{"file", name}}, "removed a temporary file an interrupted write left");
    }
  }
}

}  // namespace

// To be called before the first setter: the sweep of temporaries would also match one that a write
// in progress is using, and the loads replace whatever is in memory.
void SettingsService::start() {
  remove_stale_temporaries(data_dir_);
  // The retention file is only read: an unreadable one leaves the window off
  // and stays as it is until the next setting writes it.
  std::optional<std::uint32_t> days;
  if (std::ifstream in(data_dir_ / std::string(kRetentionPrefsFile), std::ios::binary); in) {
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    days = retention_days_from(text);
  }
  auto prefs = record::load_store_file<AppPrefs>(data_dir_ / std::string(kAppSettingsFile)).value;
  *auto_delete_days_.lock() = days;
  *app_settings_.lock() = std::move(prefs);
}

void SettingsService::async_stop() { context_.lock()->reset(); }

// Hands out a copy of the pointer, so callers notify with the context lock released and the
// context stays alive through the call even if a stop resets it meanwhile.
std::shared_ptr<SettingsContext> SettingsService::context() { return *context_.lock(); }

Status SettingsService::update_app_settings(const std::function<void(AppPrefs&)>& change, bool notify) {
  {
    // Held from the change to the end of the write, so two setters cannot write their files in the
    // opposite order of their changes. The inner lock covers only the change and the serialising,
    // which lets readers go on during the disk write.
    auto order = app_settings_write_.lock();
    std::string text;
    {
      auto prefs = app_settings_.lock();
      change(*prefs);
      text = record::write(*prefs);
    }
    // On failure the change stays in memory, the caller gets an Io error and the context is not
    // told.
    if (auto r = storage_->write_atomic(storage_->join(kAppSettingsFile), text); !r)
      return fail(ErrorKind::Io, "write app settings: {}", r.error().message());
  }
  if (notify)
    if (auto c = context()) c->settings_changed();
  return {};
}

Status SettingsService::set_read_receipts(bool on) {
  return update_app_settings([on](AppPrefs& p) { p.read_receipts = on; });
}

Status SettingsService::set_auto_lock_minutes(std::optional<std::uint32_t> minutes) {
  if (minutes && (*minutes < 1 || *minutes > kMaxAutoLockMinutes))
    return fail(ErrorKind::InvalidArgument, "auto-lock window must be 1..={} minutes, got {}", kMaxAutoLockMinutes,
                *minutes);
  return update_app_settings([minutes](AppPrefs& p) { p.auto_lock_minutes = minutes; });
}

Status SettingsService::set_app_pin_text(const std::string& pin) {
  auto record = settings::new_pin_record(pin);
  if (!record) return fail(record.error());
  return set_app_pin(std::move(*record));
}

// No record removes the PIN. A record given starts with clean counters, whatever it carried.
Status SettingsService::set_app_pin(std::optional<PinRecord> pin) {
  if (pin) {
    pin->failures = 0;
    pin->locked_until = 0;
  }
  return update_app_settings([&pin](AppPrefs& p) { p.pin = std::move(pin); });
}

// Only logs a failed write, because the answer to the PIN check already stands. The page is not
// notified, and a PIN removed in the meantime is left alone.
void SettingsService::record_pin_verification(const std::function<void(PinRecord&)>& change) {
  auto r = update_app_settings(
      [&](AppPrefs& p) {
        if (p.pin) change(*p.pin);
      },
      false);
  if (!r) log::warn("pn::svc::settings", {{"error", r.error().display()}}, "persist app pin state failed");
}

// Charges the attempt as a failure first, then derives the hash, and takes the charge back only on
// a match. An error while deriving therefore leaves the attempt counted.
Result<bool> SettingsService::verify_app_pin(std::string_view pin) {
  const std::int64_t now = std::max<std::int64_t>(clock_->unix_now_ms(), 0) / 1000;
  std::string salt;
  std::string hash;
  {
    // The lock check, the count and the write form one step under this lock, so attempts made at
    // the same time are each counted.
    auto order = app_settings_write_.lock();
    std::string text;
    {
      auto prefs = app_settings_.lock();
      if (!prefs->pin) return fail(ErrorKind::InvalidArgument, "app-pin-not-set: no app PIN on this device");
      PinRecord& rec = *prefs->pin;
      if (const std::int64_t left = rec.locked_until - now; left > 0)
        return fail(ErrorKind::InvalidArgument, "app-pin-locked: retry in {}s", left);
      // Counted before the check, so a crash mid-check still counts it.
      if (rec.failures != UINT32_MAX) ++rec.failures;
      // With five failures on record this attempt makes six, so at now = 1000 the lock is set to
      // 1030 before the PIN is checked. The right PIN clears it again below.
      rec.locked_until = lockout_until(rec.failures, now);
      salt = rec.salt;
      hash = rec.hash;
      text = record::write(*prefs);
    }
    if (auto r = storage_->write_atomic(storage_->join(kAppSettingsFile), text); !r)
      log::warn("pn::svc::settings", {{"error", fmt::format("write app settings: {}", r.error().message())}},
                "persist app pin state failed");
  }
  auto salt_bytes = encoding::from_hex(salt);
  if (!salt_bytes) return fail(ErrorKind::Internal, "app pin salt decode: not hexadecimal text");
  // Runs on the copied salt with both locks released, since the derivation is slow by design and
  // would hold up everyone who reads or writes a setting.
  auto derived = derive_pin_hash(pin, *salt_bytes);
  if (!derived) return fail(derived.error());
  if (!constant_time_equal(*derived, hash)) return false;
  record_pin_verification([](PinRecord& p) {
    p.failures = 0;
    p.locked_until = 0;
  });
  return true;
}

// Followers hear of the switch only once it is stored, and they act on this caller's thread before
// the call returns.
Status SettingsService::set_presence_online(bool on) {
  if (auto r = update_app_settings([on](AppPrefs& p) { p.presence_online = on; }); !r) return r;
  if (auto c = context()) c->presence_switched(on);
  return {};
}

// The directory is created first, so a failure keeps the previous choice. The choice is held in
// memory and not written here; until one is made, it is the data directory.
Status SettingsService::set_download_dir(const std::filesystem::path& dir, std::uint8_t flag) {
  if (auto r = storage_->create_dir_all(dir); !r)
    return fail(ErrorKind::Io, "create download dir: {}", r.error().message());
  *download_dir_.lock() = {dir, flag};
  return {};
}

Status SettingsService::set_auto_delete_days(std::optional<std::uint32_t> days) {
  if (days && (*days < 1 || *days > kMaxAutoDeleteDays))
    return fail(ErrorKind::InvalidArgument, "auto-delete window must be 1..={} days, got {}", kMaxAutoDeleteDays, *days);
  {
    // The file first: a failed write leaves the setting as it was.
    auto order = retention_write_.lock();
    const std::string text = record::write(RetentionPrefs{days});
    if (auto r = storage_->write_atomic(storage_->join(kRetentionPrefsFile), text); !r)
      return fail(ErrorKind::Io, "write retention prefs: {}", r.error().message());
    *auto_delete_days_.lock() = days;
  }
  if (auto c = context()) c->settings_changed();
  // Applies the new window at once, outside the retention lock. A failed sweep is only logged, so
  // the setting still counts as made.
  sweep_history();
  return {};
}

void SettingsService::sweep_history() {
  const auto days = auto_delete_days();
  if (!days) return;
  const std::int64_t now = std::max<std::int64_t>(clock_->unix_now_ms(), 0) / 1000;
  // Widened before multiplying, since from 49,711 days on the product no longer fits in 32 bits.
  // With 30 days and now = 10,000,000 the cutoff is 7,408,000: a record that ended at 7,407,999
  // goes, one at 7,408,000 stays.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(*days) * 86'400;
  std::size_t pruned = 0;
  bool changed = false;
  auto r = history_->change_and_write(
      *storage_, storage_->join(kTransferHistoryFile),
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
  if (auto c = context()) c->history_changed();
  log::debug(kHistoryTarget, {{"pruned", std::to_string(pruned)}, {"days", std::to_string(*days)}}, "retention sweep");
}

// Clearing an empty history succeeds without notifying the page.
Status SettingsService::clear_history() {
  bool changed = false;
  auto r = history_->change_and_write(
      *storage_, storage_->join(kTransferHistoryFile),
      [](std::vector<TransferHistoryRecord>& records) {
        if (records.empty()) return false;
        records.clear();
        return true;
      },
      changed);
  if (!r) return r;
  if (changed)
    if (auto c = context()) c->history_changed();
  return {};
}

Status SettingsService::delete_history_record(const std::string& id) {
  bool changed = false;
  auto r = history_->change_and_write(
      *storage_, storage_->join(kTransferHistoryFile),
      [&](std::vector<TransferHistoryRecord>& records) {
        return std::erase_if(records, [&](const TransferHistoryRecord& rec) { return rec.id == id; }) > 0;
      },
      changed);
  if (!r) return r;
  // Nothing erased means the id was unknown, which is an error here, unlike clearing an empty
  // history.
  if (!changed) return fail(ErrorKind::InvalidArgument, "no transfer record {}", id);
  if (auto c = context()) c->history_changed();
  return {};
}

Status SettingsService::upsert_history_record(TransferHistoryRecord record) {
  bool changed = false;
  auto r = history_->change_and_write(
      *storage_, storage_->join(kTransferHistoryFile),
      [&](std::vector<TransferHistoryRecord>& records) {
        transfer_history::upsert(records, std::move(record));
        return true;
      },
      changed);
  // Looks at changed rather than at the write's result, so the page also learns of a record that
  // is in memory but failed to reach the file.
  if (changed)
    if (auto c = context()) c->history_changed();
  return r;
}

// Returns a copy, because a reference into the list could dangle once the lock is released.
std::optional<TransferHistoryRecord> SettingsService::find_history_record(const std::string& id) {
  auto records = history_->records.lock();
  auto it = std::find_if(records->begin(), records->end(), [&](const auto& rec) { return rec.id == id; });
  if (it == records->end()) return std::nullopt;
  return *it;
}

// Gives the updated record when this call marked it and an empty optional when it was already
// seen, so a caller can tell the first time from a repeat. Unknown ids and sent transfers are
// errors.
Result<std::optional<TransferHistoryRecord>> SettingsService::mark_history_seen(const std::string& id) {
  std::optional<TransferHistoryRecord> found;
  {
    auto records = history_->records.lock();
    auto it = std::find_if(records->begin(), records->end(), [&](const auto& rec) { return rec.id == id; });
    if (it != records->end()) found = *it;
  }
  if (!found) return fail(ErrorKind::InvalidArgument, "no transfer record {}", id);
  if (found->direction == TransferDirection::Send)
    return fail(ErrorKind::InvalidArgument, "mark_transfer_seen: only a RECEIVED transfer can be marked seen");
  if (found->seen_at) return std::optional<TransferHistoryRecord>();
  const std::int64_t now = std::max<std::int64_t>(clock_->unix_now_ms(), 0) / 1000;
  std::optional<TransferHistoryRecord> marked;
  bool changed = false;
  auto r = history_->change_and_write(
      *storage_, storage_->join(kTransferHistoryFile),
      [&](std::vector<TransferHistoryRecord>& records) {
        auto it = std::find_if(records.begin(), records.end(), [&](const auto& rec) { return rec.id == id; });
        // Checked again because the lock was released after the first look: the record may have
        // been deleted or marked since. In either case the result is empty, not an error, and the
        // earlier seen time is kept.
        if (it == records.end() || it->seen_at) return false;
        it->seen_at = now;
        marked = *it;
        return true;
      },
      changed);
  if (!r) return fail(r.error());
  if (!changed) return std::optional<TransferHistoryRecord>();
  if (auto c = context()) c->history_changed();
  return marked;
}

}  // namespace pn::settings
