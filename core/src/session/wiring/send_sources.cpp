/*
 * Supplies the nearby send code with what it needs from the session, split over three objects. One
 * answers general questions and passes on events, one refreshes trust for the lane heal, and one
 * opens and drops the routes a send tries. make_send_sources builds all three from the same parts
 * and puts the heal object inside the route object. Services that may close are locked per call,
 * and what a missing one yields differs: an empty value, a cancelled error or a skipped step.
 */
#include "session/wiring/send_sources.hpp"

#include "identity/keystore/identities.hpp"
#include "identity/manager.hpp"
#include "services/account_link/server_base.hpp"
#include "services/control/lan_watch_host.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/account/roster_refresh.hpp"
#include "services/account_link/link_book.hpp"
#include "session/friends/books.hpp"
#include "session/friends/friends_service.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/signal/signal_service.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::nearby_send {

namespace {

class SeamSources final : public SendSeams {
 public:
  explicit SeamSources(SendSourcesParts parts) : p_(std::move(parts)) {}
  std::shared_ptr<void> hold() override { return p_.owner.lock(); }
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override { return p_.local_addrs->lan_ipv4(); }
  void start_lan_watcher(const std::shared_ptr<control::MirrorEngine>& mirror,
                         control::lan_watch::WatchSpec spec) override {
    // With the watch host gone no watcher starts and the mirror is left as it is; the caller gets
    // no sign of it.
    if (auto host = p_.lan_watch.lock()) control::lan_watch::start_lan_watcher(*host, mirror, std::move(spec));
  }
  std::shared_ptr<control::lan_watch::CandidateProber> candidate_prober() override {
    auto host = p_.lan_watch.lock();
    return host ? host->candidate_prober() : nullptr;
  }
  void history_changed() override {
    // Called after the slot's lock is released: the listener may call back.
    const std::shared_ptr<TransferOfferListener> listener = *p_.page->lock();
    // The local copy keeps the listener alive through the call even if the slot is changed
    // meanwhile.
    if (listener) listener->on_transfer_history_changed();
  }
  void record_proven_device_account(const std::string& device_id, const std::string& account_id) override {
    p_.books->proven.lock()->insert(device_id, account_id);
  }

 private:
  const SendSourcesParts p_;
};

// The lane heal's trust refresh: the roster, the friend graph and a friend's
// device keys, each through its own service. Blocking: plain threads only.
class HealSources final : public outbound::HealHost {
 public:
  explicit HealSources(SendSourcesParts parts) : p_(std::move(parts)) {}
  std::optional<outbound::PeerTrust> classify_device(const std::string& peer) override {
    auto cls = p_.relations->classify(peer);
    // An unclassified peer gives no trust at all, which differs from a classified one whose
    // account is unknown: that one is returned with an empty account_id.
    if (!cls) return std::nullopt;
    outbound::PeerTrust t;
    // Same account gives 0, friend gives 1 and every other class gives 2, so a class added later
    // falls under 2 unless this line changes.
    t.relation = *cls == peers::PeerClass::SameAccount ? 0 : *cls == peers::PeerClass::Friend ? 1 : 2;
    t.account_id = p_.relations->account_of_device(peer).value_or("");
    return t;
  }
  Status pull_roster() override {
    auto roster = p_.roster.lock();
    if (!roster) return fail(PnError::cancelled());
    // The refresh's own value is dropped: the heal learns whether it worked, and a closed service
    // is reported as cancelled. The two friend refreshes below follow the same pattern.
    auto r = roster->refresh_server_roster();
    if (!r) return fail(r.error());
    return {};
  }
  Status refresh_friend_graph() override {
    auto friends = p_.friends.lock();
    if (!friends) return fail(PnError::cancelled());
    auto r = friends->refresh_friends();
    if (!r) return fail(r.error());
    return {};
  }
  std::optional<std::string> account_of_device(const std::string& peer) override {
    return p_.relations->account_of_device(peer);
  }
  std::string own_account_id() override {
    auto id = p_.identity->keystore()->account_identity();
    // An empty string means this device has no account identity, so callers must not treat it as
    // an id to compare with.
    return id ? key_id_hex(id->account.public_key) : std::string();
  }
  Status refetch_friend_keys(const std::string& account_id) override {
    auto friends = p_.friends.lock();
    if (!friends) return fail(PnError::cancelled());
    auto r = friends->list_friend_devices(account_id);
    if (!r) return fail(r.error());
    return {};
  }
  // Whole seconds, with the rest cut off: 61,900 ms gives 61.
  std::int64_t unix_now_secs() override { return p_.clock->unix_now_ms() / 1000; }
  outbound::HealCooldowns& cooldowns() override { return cooldowns_; }

 private:
  const SendSourcesParts p_;
  // Kept in the object rather than per call, so cooldowns carry over from one heal to the next for
  // as long as this host lives.
  outbound::HealCooldowns cooldowns_;
};

}  // namespace

Result<std::optional<ControlTransportHandle>> SendRungSources::open_server_anchor(const std::string& peer,
                                                                               bool same_account) {
  auto signal = p_.signal.lock();
  // A missing signal service is a success holding no handle, not an error, so the caller can tell
  // having no such route from a route that failed to open.
  if (!signal) return std::optional<ControlTransportHandle>{};
  return same_account ? signal->open_same_account_server_anchor(peer) : signal->open_server_anchor(peer);
}

// The cell's lock is held just for this check, so the URL may be set or cleared right after the
// answer.
bool SendRungSources::has_signal_url() { return p_.link->cells.signal_url.lock()->has_value(); }

void SendRungSources::peer_offline(const std::string& peer) {
  if (auto hub = p_.hub.lock()) hub->set_server_presence(peer, false, std::nullopt);
}

void SendRungSources::drop_lan_candidate(const std::string& peer, const boost::asio::ip::tcp::endpoint& addr) {
  // The candidate failed: nearby discovery stops offering it, and the peers
  // forget it as announced.
  if (auto nearby = p_.nearby.lock()) nearby->drop_lan_candidate(peer, addr);
  // Runs even when nearby discovery is gone, since the address book is held strongly and would
  // otherwise keep the failed address.
  p_.addresses->forget_announced(peer, addr);
}

SendSources make_send_sources(SendSourcesParts parts) {
  // The first two objects get copies of parts and the last one takes the original, so the move has
  // to stay in the final step.
  auto heal = std::make_shared<HealSources>(parts);
  auto seams = std::make_shared<SeamSources>(parts);
  return SendSources{std::move(seams), std::make_shared<SendRungSources>(std::move(parts), std::move(heal))};
}

}  // namespace pn::nearby_send
