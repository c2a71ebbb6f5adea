#include "runtime/core_session/core_session.hpp"
#include "session/share/share_links.hpp"
#include "wires/ble/service.hpp"

#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/session_parts.hpp"
#include "services/account_link/sync/sync_pass.hpp"
#include "services/discovery/nearby/visibility.hpp"
#include "services/discovery/service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/quick_share/quick_share.hpp"

namespace pn {

namespace {
constexpr std::string_view kPresenceTarget = "pn::svc::presence";
constexpr std::uint32_t kMaxAutoLockMinutes = 1440;
}  // namespace

CoreSession::CoreSession(Parts p)
    : data_dir_lock_(std::move(p.data_dir_lock)),
      data_dir_(std::move(p.data_dir)),
      clock_(std::move(p.clock)),
      storage_(std::move(p.storage)),
      journals_(p.journals),
      neighbours_(std::move(p.neighbours)),
      download_dir_("download dir lock", data_dir_, std::uint8_t{0}),
      identity_(std::move(p.identity)),
      boot_seal_salt_(p.boot_seal_salt),
      runtime_(std::move(p.runtime)),
      peer_transfers(std::make_shared<sm::PeerTransferTable>(clock_)),
      clipboard(std::make_shared<ClipboardService>(p.clipboard_enabled)),
      pairing(std::make_shared<PairingService>(clock_, peer_transfers)),
      seal_lanes(std::make_shared<core_session::SealLanes>(identity_)),
      control(std::make_shared<ControlService>(clock_, boot_seal_salt_, seal_lanes,
                                               core_session::seal_floor_store(storage_))),
      peer_mirrors(std::make_shared<PeerMirrorRegistry>()),
      contact_store("contact store lock", std::move(p.contacts)),
      transfer_history(std::make_shared<TransferHistoryStore>()),
      auto_delete_days_("auto delete days lock", p.auto_delete_days),
      app_settings_("app settings lock", std::move(p.app_settings)),
      account_server_(std::move(p.account_server)),
      field_sync_(std::make_shared<account_link::FieldSync>()) {
  if (p.roster) *roster_slot.lock() = std::move(p.roster);
  *transfer_history->records.lock() = std::move(p.history);
  groups_ = std::make_shared<GroupStoreCell>(storage_, std::move(p.groups));
  shares_ = share::ShareLinks::load(storage_);
  // Friend devices go into their registry later in the open (with their rows).
  (void)p.friend_devices;
}

// The open's services stop newest first (open.cpp says the order).
CoreSession::~CoreSession() { (void)services_.stop_all(); }

// ---- download directory -----------------------------------------------------------

std::pair<std::filesystem::path, std::uint8_t> CoreSession::download_dir() { return *download_dir_.lock(); }

Status CoreSession::set_download_dir(const std::filesystem::path& dir, std::uint8_t flag) {
  if (auto r = storage_->create_dir_all(dir); !r)
    return fail(ErrorKind::Io, "create download dir: {}", r.error().message());
  *download_dir_.lock() = {dir, flag};
  return {};
}

// ---- app settings -------------------------------------------------------------------

bool CoreSession::presence_online() { return app_settings_.lock()->presence_online; }
bool CoreSession::read_receipts_enabled() { return app_settings_.lock()->read_receipts; }
std::optional<std::uint32_t> CoreSession::auto_lock_minutes() { return app_settings_.lock()->auto_lock_minutes; }
bool CoreSession::app_pin_is_set() { return app_settings_.lock()->pin.has_value(); }
AppPrefs CoreSession::app_settings() { return *app_settings_.lock(); }

Status CoreSession::set_app_pin(std::optional<PinRecord> pin) {
  if (pin) {
    pin->failures = 0;
    pin->locked_until = 0;
  }
  return update_app_settings([&pin](AppPrefs& p) { p.pin = std::move(pin); });
}

Status CoreSession::set_read_receipts(bool on) {
  return update_app_settings([on](AppPrefs& p) { p.read_receipts = on; });
}

Status CoreSession::set_auto_lock_minutes(std::optional<std::uint32_t> minutes) {
  if (minutes && (*minutes < 1 || *minutes > kMaxAutoLockMinutes))
    return fail(ErrorKind::InvalidArgument, "auto-lock window must be 1..={} minutes, got {}", kMaxAutoLockMinutes,
                *minutes);
  return update_app_settings([minutes](AppPrefs& p) { p.auto_lock_minutes = minutes; });
}

Status CoreSession::set_presence_online(bool on) {
  if (auto r = update_app_settings([on](AppPrefs& p) { p.presence_online = on; }); !r) return r;
  if (on) {
    std::weak_ptr<CoreSession> weak = weak_from_this();
    auto thread = spawn_os_thread("", [weak] { rearm_presence(weak); });
    if (!thread) panic("failed to spawn thread");
    thread->detach();
  } else if (auto* p = presence()) {
    p->stop_heartbeat();
    p->stop_signal_client();
  }
  return {};
}

void CoreSession::rearm_presence(std::weak_ptr<CoreSession> weak) {
  // The session only for each call: the WS start may wait on the server.
  if (auto session = weak.lock()) {
    Status ws = session->presence()->ensure_signal_client();
    if (!ws) log::debug(kPresenceTarget, "presence re-arm: no WS ({})", ws.error().message());
  }
  if (auto session = weak.lock()) {
    Status hb = session->presence()->start_heartbeat();
    if (!hb) log::debug(kPresenceTarget, "presence re-arm: no heartbeat ({})", hb.error().message());
  }
}

void CoreSession::set_offer_listener(std::shared_ptr<TransferOfferListener> listener) {
  *offer_listener.lock() = std::move(listener);
}

// Listeners are called after their slot's lock is released: one may talk
// to the session again, re-registering itself included.
void CoreSession::notify_settings_changed() {
  const std::shared_ptr<TransferOfferListener> listener = *offer_listener.lock();
  if (listener) listener->on_settings_changed();
}

void CoreSession::notify_offer_listener_history_changed() {
  const std::shared_ptr<TransferOfferListener> listener = *offer_listener.lock();
  if (listener) listener->on_transfer_history_changed();
}

// ---- guided path --------------------------------------------------------------------

bool CoreSession::has_pending_offer_sender(const std::string& offer_id) {
  return pending_offer_senders.lock()->map.contains(offer_id);
}

bool CoreSession::has_live_ble_link(const std::string& peer_id) {
  return ble_control->has_live_link(peer_id);
}

// ---- tasks --------------------------------------------------------------------------

void CoreSession::spawn_tracked(boost::asio::awaitable<void> task) {
  auto handle = runtime_->spawn(std::move(task));
  auto tasks = tasks_.lock();
  std::erase_if(*tasks, [](const JoinHandle<void>& h) { return h.is_finished(); });
  tasks->push_back(std::move(handle));
}

std::size_t CoreSession::tracked_task_count() { return tasks_.lock()->size(); }

}  // namespace pn

namespace pn {
void CoreSession::kick_signal_on_foreground() {
  if (auto* p = presence()) p->kick_signal_on_foreground();
}
}  // namespace pn
