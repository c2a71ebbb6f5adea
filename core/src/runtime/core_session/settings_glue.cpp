// The settings service's view of the session, and the session's settings
// verbs, which forward to it.

#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/settings/settings_service.hpp"

namespace pn {

namespace {

class SessionSettingsContext final : public settings::SettingsContext {
 public:
  explicit SessionSettingsContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  void settings_changed() override {
    if (auto s = s_.lock()) s->notify_settings_changed();
  }
  void presence_switched(bool on) override {
    if (on) {
      // The re-arm may wait on the server: a thread of its own, holding the
      // session only weakly.
      auto thread = spawn_os_thread("pn-presence-arm", [weak = s_] { CoreSession::rearm_presence(weak); });
      if (!thread) panic("failed to spawn thread");
      thread->detach();
      return;
    }
    auto s = s_.lock();
    if (!s) return;
    if (auto* p = s->presence()) {
      p->stop_heartbeat();
      p->stop_signal_client();
    }
  }
  void retention_changed() override {
    if (auto s = s_.lock()) s->sweep_transfer_history();
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<settings::SettingsContext> make_settings_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionSettingsContext>(std::move(session));
}

std::pair<std::filesystem::path, std::uint8_t> CoreSession::download_dir() { return settings_->download_dir(); }
Status CoreSession::set_download_dir(const std::filesystem::path& dir, std::uint8_t flag) {
  return settings_->set_download_dir(dir, flag);
}

bool CoreSession::presence_online() { return settings_->presence_online(); }
bool CoreSession::read_receipts_enabled() { return settings_->read_receipts_enabled(); }
std::optional<std::uint32_t> CoreSession::auto_lock_minutes() { return settings_->auto_lock_minutes(); }
bool CoreSession::app_pin_is_set() { return settings_->app_pin_is_set(); }
AppPrefs CoreSession::app_settings() { return settings_->app_settings(); }
Status CoreSession::update_app_settings(const std::function<void(AppPrefs&)>& change, bool notify) {
  return settings_->update_app_settings(change, notify);
}
Status CoreSession::set_read_receipts(bool on) { return settings_->set_read_receipts(on); }
Status CoreSession::set_auto_lock_minutes(std::optional<std::uint32_t> minutes) {
  return settings_->set_auto_lock_minutes(minutes);
}
Status CoreSession::set_app_pin(std::optional<PinRecord> pin) { return settings_->set_app_pin(std::move(pin)); }
void CoreSession::record_pin_verification(const std::function<void(PinRecord&)>& change) {
  settings_->record_pin_verification(change);
}
Status CoreSession::set_presence_online(bool on) { return settings_->set_presence_online(on); }

std::optional<std::uint32_t> CoreSession::auto_delete_days() { return settings_->auto_delete_days(); }
Status CoreSession::set_auto_delete_days(std::optional<std::uint32_t> days) {
  return settings_->set_auto_delete_days(days);
}

}  // namespace pn
