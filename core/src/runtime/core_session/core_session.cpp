#include "runtime/core_session/core_session.hpp"
#include "session/offers/offer_service.hpp"
#include "session/friends/books.hpp"
#include "session/friends/friends_service.hpp"
#include "session/share/share_links.hpp"
#include "session/share/share_links_service.hpp"
#include "session/ble/ble_service.hpp"
#include "session/peers/peers_service.hpp"
#include "session/signal/signal_service.hpp"
#include "session/account/account_service.hpp"
#include "session/account_server/account_server.hpp"
#include "session/clipboard/clipboard_sync.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/pair_state/pair_state_engine.hpp"
#include "session/roster/roster_service.hpp"
#include "session/enroll/enroll_service.hpp"
#include "session/groups/groups_service.hpp"
#include "session/mailbox/friend_send.hpp"
#include "session/mailbox/mailbox_service.hpp"
#include "session/wiring/offer_sends.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/settings/settings_service.hpp"
#include "wires/ble/service.hpp"

#include "obs/log/log.hpp"
#include "runtime/core_session/session_parts.hpp"
#include "services/control/floor_file.hpp"
#include "services/discovery/nearby/visibility.hpp"
#include "services/discovery/service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/pairing/lane_keys.hpp"
#include "services/quick_share/quick_share.hpp"

namespace pn {

CoreSession::CoreSession(Parts p)
    : data_dir_lock_(std::move(p.data_dir_lock)),
      data_dir_(std::move(p.data_dir)),
      clock_(std::move(p.clock)),
      storage_(std::move(p.storage)),
      journals_(p.journals),
      neighbours_(std::move(p.neighbours)),
      identity_(std::move(p.identity)),
      roster_(std::make_shared<roster_service::RosterService>(identity_, data_dir_, std::move(p.roster))),
      boot_seal_salt_(p.boot_seal_salt),
      runtime_(std::move(p.runtime)),
      peer_transfers(std::make_shared<sm::PeerTransferTable>(clock_)),
      clipboard(std::make_shared<ClipboardService>(p.clipboard_enabled, clock_, storage_)),
      pairing(std::make_shared<PairingService>(clock_, peer_transfers)),
      seal_lanes(std::make_shared<control::DeviceSealLanes>(identity_, pairing::lane_keys(pairing))),
      control(std::make_shared<ControlService>(clock_, boot_seal_salt_, seal_lanes,
                                               control::file_floor_store(storage_))),
      peer_mirrors(std::make_shared<PeerMirrorRegistry>()),
      friend_books(std::make_shared<friends::FriendBooks>(std::move(p.contacts))),
      contact_store(friend_books->contacts),
      friend_device_ids(friend_books->devices),
      proven_device_accounts(friend_books->proven),
      transfer_history(std::make_shared<TransferHistoryStore>()),
      link_book_(std::move(p.link_book)) {
  *transfer_history->records.lock() = std::move(p.history);
  groups_ = std::make_shared<GroupStoreCell>(storage_, std::move(p.groups));
  // Friend devices go into their registry later in the open (with their rows).
  (void)p.friend_devices;
}

// The open's services stop newest first (open.cpp says the order).
CoreSession::~CoreSession() { (void)services_.stop_all(); }

// ---- app settings -------------------------------------------------------------------
// The getters and setters forward to the settings service (settings_glue.cpp).

void CoreSession::rearm_presence(std::weak_ptr<CoreSession> weak) {
  std::weak_ptr<signal_service::SignalService> signal;
  if (auto session = weak.lock()) signal = session->signal_;
  signal_service::SignalService::rearm(std::move(signal));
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
  return offers_ && offers_->has_pending_offer_sender(offer_id);
}

bool CoreSession::has_live_ble_link(const std::string& peer_id) {
  return ble_control->has_live_link(peer_id);
}

bool CoreSession::unpair_device(const std::string& peer_id) { return pair_state_->unpair_device(peer_id); }

Status CoreSession::retry_connect(const std::string& device_key) { return ble_service_->retry_connect(device_key); }

// ---- tasks --------------------------------------------------------------------------

void CoreSession::spawn_tracked(boost::asio::awaitable<void> task) { tasks_->spawn(std::move(task)); }

std::size_t CoreSession::tracked_task_count() { return tasks_->count(); }

// The verbs the page and the tools reach, not the services behind them.
account::AccountVerbs& CoreSession::account() const { return *account_; }
account_server::AccountServerVerbs& CoreSession::account_server_service() const { return *account_server_; }
enroll::EnrollVerbs& CoreSession::enrollment() const { return *enroll_service_; }
receive_drivers::ReceiveVerbs& CoreSession::nearby_receiver() const { return *receive_drivers_; }
nearby_send::SendVerbs& CoreSession::nearby_sends() const { return *nearby_send_; }
share::ShareVerbs& CoreSession::shares() const { return *shares_; }
friends::FriendsVerbs& CoreSession::friends() const { return *friends_; }
groups::GroupsVerbs& CoreSession::groups() const { return *groups_service_; }
mailbox::MailboxVerbs& CoreSession::mailbox() const { return *mailbox_; }
mailbox::FriendMailboxVerbs& CoreSession::friend_mailbox() const { return *friend_mailbox_; }
offers::OfferVerbs& CoreSession::transfer_offers() const { return *offers_; }
offers::OfferSendVerbs& CoreSession::offer_sends() const { return *offer_sends_; }
peers::Relations& CoreSession::relations() const { return *peers_; }
settings::SettingsVerbs& CoreSession::settings() const { return *settings_; }
roster_service::RosterVerbs& CoreSession::roster_service() const { return *roster_; }
RosterCache& CoreSession::roster_cache() const { return roster_->cache(); }
pair_state::PairStateService& CoreSession::pair_state_service() const { return pair_state_->tables(); }
pair_state::PairStateVerbs& CoreSession::pair_state_exchange() const { return *pair_state_; }
nearby_lan::NearbyLanVerbs& CoreSession::nearby_discovery() const { return *nearby_lan_; }
clipboard_sync::ClipboardVerbs& CoreSession::clipboard_sync() const { return *clipboard_sync_; }
signal_service::SignalVerbs* CoreSession::signalling() const { return signal_.get(); }

}  // namespace pn
