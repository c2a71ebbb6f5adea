/*
 * Carries out the single steps of an account wipe against the running services, clearing what they
 * hold in memory and telling listeners. Each method is one step, and the order between steps is
 * left to the caller. The signalling service and the unified list are optional, and steps on them
 * are skipped when absent.
 */
#include "session/wiring/wipe_host.hpp"

#include <string>
#include <vector>

#include "services/friends/friend_events.hpp"
#include "services/groups/group_store.hpp"
#include "services/pairing/live/confirm_cancel.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/account_link/link_book.hpp"
#include "session/discovery/unified_devices.hpp"
#include "session/friends/books.hpp"
#include "session/lan_book/lan_book.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/revocation/revocation_service.hpp"
#include "session/share/share_links.hpp"
#include "session/signal/signal_service.hpp"
#include "transfer/history_store.hpp"

namespace pn::account::wipe {

namespace {

// Entries and their order are kept apart, so both are cleared together; otherwise the order would
// name entries that no longer exist.
template <class V>
void empty(BoundedMap<V>& m) {
  m.map.clear();
  m.order.clear();
}

class ServiceWipeHost final : public WipeHost {
 public:
  explicit ServiceWipeHost(WipeParts parts) : p_(std::move(parts)) {}

  // The client is stopped before null is published in its place, and the same-account online state
  // is reset last.
  void stop_signal_client() override {
    if (!p_.signal) return;
    p_.signal->stop_signal_client();
    p_.signal->publish_client(nullptr);
    p_.signal->replace_same_account_online(std::nullopt);
  }
  // The link book's times are zeroed even when there is no signalling service.
  void stop_heartbeat() override {
    if (p_.signal) p_.signal->stop_heartbeat();
    p_.link_book.set_last_heartbeat_s(0);
    p_.link_book.note_contact(0);
  }
  // Keys are copied before the store is replaced, which destroys them. Both happen under one lock,
  // so no contact can be added in between and lost without its key being returned.
  std::vector<std::string> take_contact_keys() override {
    auto store = p_.friends.contacts.lock();
    std::vector<std::string> keys;
    for (const auto& [key, field] : store->fields) keys.push_back(key);
    *store = ContactStore{};
    return keys;
  }
  // There is no default case, so a compiler can warn when a new registry is left out.
  void clear(Registry registry) override {
    switch (registry) {
      case Registry::FriendDeviceIds: p_.friends.devices.lock()->clear(); break;
      case Registry::ProvenDeviceAccounts: empty(*p_.friends.proven.lock()); break;
      case Registry::TransferHistory:
        p_.history.records.lock()->clear();
        p_.history.unfinished.lock()->clear();
        break;
      case Registry::ActedOnRevocations: p_.revocations.forget_revoked(); break;
      case Registry::LanAddressBook: p_.lan_book.clear(); break;
      case Registry::FriendLanSightings: p_.context.forget_friend_lan_sightings(); break;
      case Registry::DarkAliases: p_.nearby_lan.clear_dark_aliases(); break;
      // This session holds no heal cooldowns: the service that keeps them is
      // not part of this program.
      case Registry::HealCooldowns: break;
    }
  }
  void clear_link_memo() override { p_.link_book.forget(); }
  void end_quick_share() override { p_.context.end_quick_share(); }
  // Returns copied ids, so the caller can cancel ceremonies while walking the list.
  std::vector<std::string> inflight_ceremonies() override {
    std::vector<std::string> ids;
    for (const auto& [id, ceremony] : p_.pairing.ceremonies()) ids.push_back(id);
    return ids;
  }
  // Reports success even if the ceremony was already gone.
  Status cancel_pairing(const std::string& ceremony_id) override {
    pairing::cancel_pairing(p_.pairing, ceremony_id);
    // The wipe leaves no ceremony behind, whether or not a runner still holds it.
    (void)p_.pairing.take_ceremony(ceremony_id);
    return {};
  }
  void drop_friend_rows(const std::string& contact_key) override {
    if (p_.unified) p_.unified->drop_friend_rows(contact_key);
  }
  void notify_friends_changed() override { p_.friend_events.notify(FriendEvent::friends_changed()); }
  // The store's lock is released at the end of the assignment, before the notice goes out, so a
  // listener that reads the groups in response finds them empty and can take the lock.
  void notify_groups_changed() override {
    // The wipe removed groups.json; the store in memory goes with it.
    *p_.groups.store().lock() = GroupStore{};
    p_.friend_events.notify(FriendEvent::groups_changed());
  }
  void forget_shares() override { p_.shares.forget(); }
  void restart_discovery() override { p_.context.restart_discovery(); }

 private:
  WipeParts p_;
};

}  // namespace

std::unique_ptr<WipeHost> make_wipe_host(WipeParts parts) {
  return std::make_unique<ServiceWipeHost>(std::move(parts));
}

}  // namespace pn::account::wipe
