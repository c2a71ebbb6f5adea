// The roster and device list verbs of the core session, and the relay
// presence of the account's devices.
#include <algorithm>

#include "domain/crypto/cert_body.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/signal/signal_service.hpp"

namespace pn {

namespace {
// Opens and reads the account's roster, and turns it into presence on the unified device list.
// Certificates come from the roster store, are decoded to id and name pairs, and those pairs
// decide which devices get a presence written. A roster change runs the relay listeners, then the
// presence pass, then the registered listener with a fresh snapshot.
constexpr std::int64_t kHeartbeatStaleS = 61;
}

Result<std::shared_ptr<RosterStore>> CoreSession::roster() {
  // The slot's lock ends with this statement, so open_cached gets the slot unlocked.
  if (auto held = *roster_slot.lock()) return held;
  if (!identity_->has_identity()) return fail(PnError::no_account());
  return roster::open_cached(roster_slot, data_dir_, *identity_);
}

Result<std::vector<DeviceCert>> CoreSession::roster_snapshot() {
  auto store = roster();
  if (!store) return fail(store.error());
  std::vector<DeviceCert> out;
  for (const auto& e : (*store)->list_devices()) out.push_back(DeviceCert{e.cert_cbor, e.cert_sig});
  return out;
}

std::vector<std::pair<std::string, std::string>> CoreSession::roster_cert_ids() {
  auto certs = roster_snapshot();
  std::vector<std::pair<std::string, std::string>> out;
  // An unreadable roster gives an empty list, so the presence pass then writes nothing; a single
  // undecodable certificate drops just itself.
  if (!certs) return out;
  for (const auto& c : *certs) {
    auto body = CertBody::from_cbor(c.body);
    if (!body) continue;
    out.emplace_back(key_id_hex(body->did), body->name);
  }
  return out;
}

void CoreSession::set_roster_listener(std::shared_ptr<RosterListener> listener) {
  *roster_listener.lock() = std::move(listener);
}

void CoreSession::notify_roster_listener() {
  // A device new to the roster can reach this one over the relay too.
  if (signal_) signal_->serve_roster_devices();
  reconcile_same_account_presence();
  std::shared_ptr<RosterListener> listener;
  {
    // The listener is copied out so its callback runs without this lock and may itself replace the
    // listener.
    auto l = roster_listener.lock();
    if (!*l) return;
    listener = *l;
  }
  auto list = roster_snapshot();
  if (list) listener->on_roster_updated(std::move(*list));
}

void CoreSession::reconcile_same_account_presence() {
  std::optional<std::set<std::string>> online;
  if (signal_) online = signal_->same_account_online();
  const bool registered = signal_client() != nullptr;
  auto unified = unified_devices();

  enum class Mode { FollowSet, OnlineIfRowed, AllOffline, Nothing } mode;
  // A registered client's set is followed as it is; without a set, devices that already have a row
  // count as online. Unregistered, the last known set holds until the heartbeat goes stale.
  if (registered) {
    mode = online ? Mode::FollowSet : Mode::OnlineIfRowed;
  } else if (online) {
    // Whole seconds: a heartbeat 60 s old still follows the set, one 61 s old turns every roster
    // device offline.
    const std::int64_t now = clock_->unix_now_ms() / 1000;
    const std::int64_t last = link_book_->last_heartbeat_s();
    // Saturating difference: a far-past stamp is simply stale.
    const bool stale = now >= last ? (now - last >= kHeartbeatStaleS) : false;
    mode = stale ? Mode::AllOffline : Mode::FollowSet;
  } else {
    mode = Mode::Nothing;
  }
  if (mode == Mode::Nothing || !unified) return;

  std::vector<std::string> rowed;
  if (mode == Mode::OnlineIfRowed) {
    rowed = unified->device_ids();
    // binary_search below needs the ids sorted.
    std::sort(rowed.begin(), rowed.end());
    rowed.erase(std::unique(rowed.begin(), rowed.end()), rowed.end());
  }
  for (const auto& [id, name] : roster_cert_ids()) {
    switch (mode) {
      case Mode::FollowSet: unified->set_server_presence(id, online->contains(id), name); break;
      case Mode::AllOffline: unified->set_server_presence(id, false, name); break;
      case Mode::OnlineIfRowed:
        if (std::binary_search(rowed.begin(), rowed.end(), id)) unified->set_server_presence(id, true, name);
        break;
      case Mode::Nothing: break;
    }
  }
}

std::shared_ptr<SignalClient> CoreSession::signal_client() {
  return signal_ ? signal_->signal_client() : nullptr;
}

}  // namespace pn
