/*
 * Answers the offer service's questions by passing each one to the service that knows, and turns
 * the reply into the plain value the offer code works with. `offer_context` wraps the sources in
 * one object, which locks the weakly held services on each call. What a missing service means
 * differs by call: a refusal where the caller must stop, an empty or false answer where it can go
 * on.
 */
#include "session/wiring/offer_sources.hpp"

#include "identity/manager.hpp"
#include "services/sessions/guidance/state.hpp"
#include "session/friends/friends_service.hpp"
#include "session/offers/offer_ble.hpp"
#include "session/offers/offer_lanes.hpp"
#include "session/peers/peers.hpp"
#include "session/signal/signal_service.hpp"

namespace pn::offers {

namespace {

// Holds no state beyond its sources, so answers follow the services as they are at the moment of
// the call.
class SourcedOfferContext final : public OfferContext {
 public:
  explicit SourcedOfferContext(OfferSources s) : s_(std::move(s)) {}

  // The result carries the account's seed beside its public key, so it is key material: keep it
  // short-lived and out of logs.
  Result<OwnAccount> own_account() override {
    auto id = s_.identity->keystore()->account_identity();
    if (!id) return fail(PnError::no_account());
    OwnAccount out;
    out.account_id = id->account_id;
    out.device_id = id->device_id;
    out.account_pub = id->account.public_key;
    out.account_seed = id->account.seed;
    return out;
  }
  // Tries a fresh listing first and falls back to the device ids already known. An ended
  // friendship is the one listing error passed on; a closed session gives an empty list.
  Result<std::vector<std::string>> friend_devices(const std::string& account_id) override {
    auto friends = s_.friends.lock();
    if (!friends) return std::vector<std::string>{};
    auto listed = friends->list_friend_devices(account_id);
    if (listed) {
      std::vector<std::string> ids;
      for (const auto& d : *listed) ids.push_back(d.device_id);
      return ids;
    }
    // A friendship that is over ends the offer in words; a listing that
    // could not be fetched leaves the devices known here.
    if (friends::friendship_unlisted(listed.error())) return fail(listed.error());
    return friends->friend_device_ids(account_id);
  }
  void push_local_lanes(std::vector<std::string> devices, AccountRelation relation, ControlMessage line) override {
    s_.lanes->push_to_devices(std::move(devices), std::move(relation), std::move(line));
  }
  Status deliver_to_device(const std::string& device_id, AccountRelation relation, ControlMessage line) override {
    return s_.lanes->deliver(device_id, relation, line);
  }
  bool push_ble_lane(const std::string& offer_id, std::vector<std::string> devices, ControlMessage line) override {
    return s_.ble->start_lane(offer_id, devices, std::move(line));
  }
  bool push_over_ble(const std::string& device_id, ControlMessage line) override {
    return s_.ble->push_over_ble(device_id, line);
  }
  Status ensure_signal_client() override {
    auto signal = s_.signal.lock();
    if (!signal) return fail(PnError::internal("the core session is closed"));
    return signal->ensure();
  }
  // Does not start a client, so `ensure_signal_client` has to come first; false says that nothing
  // was subscribed.
  bool subscribe_recv_device(const std::string& device_id) override {
    auto signal = s_.signal.lock();
    if (!signal || !signal->signal_client()) return false;
    signal->serve_devices({device_id});
    return true;
  }
  // All three must hold: a verdict exists, it allows auto-accept, and its graph is fresh. An
  // allowing verdict on a stale graph gives false, as does a missing service, so doubt leads to no
  // automatic accept.
  bool auto_accept_allowed(const std::string& account_id) override {
    auto friends = s_.friends.lock();
    if (!friends) return false;
    auto v = friends->recv_gate_verdict(account_id, true);
    return v && v->auto_accept && v->graph_fresh;
  }
  void offer_accepted(const std::string& account_id) override {
    if (auto friends = s_.friends.lock()) friends->record_offer_accepted(account_id);
  }
  void offer_accept_withdrawn(const std::string& account_id) override {
    if (auto friends = s_.friends.lock()) friends->withdraw_offer_accepted(account_id);
  }
  // An empty string stands for no known name; callers have to supply their own wording for it.
  std::string display_name(const std::string& account_id) override {
    auto relations = s_.relations.lock();
    if (!relations) return {};
    auto relation = relations->account_relation(account_id);
    return relation.contact ? relation.contact->handle : std::string();
  }
  // Maps the registry's answer for the offer to a lane name: 1 gives "peer-wifi", and a value
  // outside 0 to 2 gives nullopt, so no lane is preferred.
  std::optional<std::string> guidance_lane(const std::string& offer_id) override {
    switch (s_.guidance->answer_of(offer_id)) {
      case 0: return "lan-direct";
      case 1: return "peer-wifi";
      case 2: return "server-p2p";
      default: return std::nullopt;
    }
  }
  // The code comes from the peer, so one that maps to no known answer is dropped before it reaches
  // the registry.
  void guidance_peer_answer(const std::string& offer_id, std::uint8_t code) override {
    if (auto answer = guidance::peer_answer_of(code)) s_.guidance->record_peer_answer(*s_.clock, offer_id, *answer);
  }
  void guidance_end(const std::string& offer_id, bool accepted) override {
    s_.guidance->end_negotiation(*s_.clock, offer_id, accepted);
  }

 private:
  const OfferSources s_;
};

}  // namespace

std::shared_ptr<OfferContext> offer_context(OfferSources sources) {
  return std::make_shared<SourcedOfferContext>(std::move(sources));
}

}  // namespace pn::offers
