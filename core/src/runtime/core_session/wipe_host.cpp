// The core session as the local wipe's host: each step empties the part of
// the session it names, under that part's own lock, one lock at a time.
#include <utility>

#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/account_change/account_changes.hpp"
#include "session/signal/signal_service.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/account/wipe.hpp"
#include "session/lan_book/lan_book.hpp"
#include "session/revocation/revocation_service.hpp"
#include "session/share/share_links.hpp"
#include "services/pairing/live/confirm_cancel.hpp"

namespace pn {

namespace {

using account::wipe::Registry;

template <class V>
void empty(BoundedMap<V>& m) {
  m.map.clear();
  m.order.clear();
}

class SessionWipeHost final : public account::wipe::WipeHost {
 public:
  explicit SessionWipeHost(CoreSession& s) : s_(s) {}

  void stop_signal_client() override {
    auto* signal = s_.signal_service();
    if (!signal) return;
    signal->stop_signal_client();
    signal->publish_client(nullptr);
    signal->replace_same_account_online(std::nullopt);
  }
  void stop_heartbeat() override {
    if (auto* presence = s_.presence()) presence->stop_heartbeat();
    s_.link_book().set_last_heartbeat_s(0);
    s_.link_book().note_contact(0);
  }
  std::vector<std::string> take_contact_keys() override {
    auto store = s_.contact_store.lock();
    std::vector<std::string> keys;
    for (const auto& [key, field] : store->fields) keys.push_back(key);
    *store = ContactStore{};
    return keys;
  }
  void clear(Registry registry) override {
    switch (registry) {
      case Registry::FriendDeviceIds: s_.friend_device_ids.lock()->clear(); break;
      case Registry::ProvenDeviceAccounts: empty(*s_.proven_device_accounts.lock()); break;
      case Registry::TransferHistory:
        s_.transfer_history->records.lock()->clear();
        s_.transfer_history->unfinished.lock()->clear();
        break;
      case Registry::ActedOnRevocations: s_.revocations().forget_revoked(); break;
      case Registry::LanAddressBook: s_.lan_book().clear(); break;
      case Registry::FriendLanSightings: friend_lan_mirror::forget_all(s_); break;
      case Registry::DarkAliases: s_.nearby_lan().clear_dark_aliases(); break;
      // This session holds no heal cooldowns: the service that keeps them is
      // not part of this program.
      case Registry::HealCooldowns: break;
    }
  }
  void clear_link_memo() override { s_.link_book().forget(); }
  void end_quick_share() override { s_.end_quick_share(); }
  std::vector<std::string> inflight_ceremonies() override {
    std::vector<std::string> ids;
    for (const auto& [id, ceremony] : s_.pairing->ceremonies()) ids.push_back(id);
    return ids;
  }
  Status cancel_pairing(const std::string& ceremony_id) override {
    pairing::cancel_pairing(*s_.pairing, ceremony_id);
    // The wipe leaves no ceremony behind, whether or not a runner still holds it.
    (void)s_.pairing->take_ceremony(ceremony_id);
    return {};
  }
  void drop_friend_rows(const std::string& contact_key) override {
    if (const auto unified = s_.unified_devices()) unified->drop_friend_rows(contact_key);
  }
  void notify_friends_changed() override { s_.friend_events().notify(FriendEvent::friends_changed()); }
  void notify_groups_changed() override {
    // The wipe removed groups.json; the store in memory goes with it.
    *s_.group_store().store().lock() = GroupStore{};
    s_.friend_events().notify(FriendEvent::groups_changed());
  }
  void forget_shares() override { s_.share_links()->forget(); }
  void restart_discovery() override { s_.restart_discovery(); }

 private:
  CoreSession& s_;
};

}  // namespace

Status CoreSession::wipe_local_stores() {
  SessionWipeHost host(*this);
  if (auto r = account::wipe::wipe_local_stores(*identity_, roster_->cache(), host); !r) return r;
  // A running receiver no longer answers with the wiped identity.
  account_changes().refresh_listeners();
  log::info(kCoreTarget, "local wipe done: this device holds no account now");
  return {};
}

}  // namespace pn
