#include "runtime/core_session/pairing_flow_hooks.hpp"

#include <map>

#include "runtime/core_session/core_session.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/discovery/nearby/visibility.hpp"
#include "services/pairing/live/sender.hpp"
#include "transports/lan/control_net.hpp"

namespace pn::core_session {

namespace {

// Holds the session weakly: the session holds these hooks.
class SessionPairingFlowHooks final : public nearby::PairingFlowHooks {
 public:
  explicit SessionPairingFlowHooks(std::weak_ptr<CoreSession> s) : session_(std::move(s)) {}

  Result<std::string> begin_initiator_from_qr(const nearby::PairingQr& qr, const std::string&) override {
    auto s = session_.lock();
    if (!s) return fail(ErrorKind::Cancelled, "the core session is gone");
    auto me = s->pairing_identity()->local_identity();
    if (!me) return fail(PnError::keystore("Nearby device identity unprovisioned (no device key / TLS cert)"));
    auto listener = s->pairing->listener();
    if (!listener) return std::unexpected(listener.error().to_pn_error());
    s->pairing->set_local_id(pairing::device_id_of(me->device_pub));
    auto session =
        pairing::new_session(pairing::PairingMode::Qr, *me, {*listener, s->clock_handle(), &s->pairing->sas_counter()});
    // The peer must prove the key, certificate and nonce the code promised.
    session.engine->lock()->stage_expected(qr.dk, qr.fp, qr.n);
    std::string id = session.pairing_id;
    pending_.lock()->insert_or_assign(id, std::move(session));
    return id;
  }
  void spawn_lan_initiator(const boost::asio::ip::tcp::endpoint& peer, const std::string& pairing_id) override {
    auto s = session_.lock();
    if (!s) return;
    std::optional<pairing::SendingSession> session;
    {
      auto p = pending_.lock();
      auto it = p->find(pairing_id);
      if (it == p->end()) return;
      session = std::move(it->second);
      p->erase(it);
    }
    // Dialled at the port given: discovery's dial puts an IPv4 peer on the
    // control port, and an IPv6 address keeps the port its code named.
    s->spawn_tracked([](std::shared_ptr<PairingService> svc, std::shared_ptr<transports::lan::ControlDialer> d,
                        pairing::SendingSession session, boost::asio::ip::tcp::endpoint target) -> boost::asio::awaitable<void> {
      (void)co_await pairing::run_lan_dial(std::move(svc), std::move(d), std::move(session), target);
    }(s->pairing, std::make_shared<transports::lan::ControlDialer>(s->clock_handle()), std::move(*session), peer));
  }
  void record_verified_addr(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) override {
    if (auto s = session_.lock()) s->pairing->record_peer_addr(device_id, addr, s->clock().monotonic_ms());
  }
  void record_candidate_addr(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) override {
    if (auto s = session_.lock()) s->pairing->remember_unverified(device_id, addr);
  }
  std::optional<boost::asio::ip::tcp::endpoint> verified_addr(const std::string& device_id) override {
    auto s = session_.lock();
    if (!s) return std::nullopt;
    return s->pairing->peer_addr(device_id);
  }
  void forget_addrs(const std::string& device_id) override {
    if (auto s = session_.lock()) s->pairing->evict_peer_addrs(device_id);
  }

 private:
  std::weak_ptr<CoreSession> session_;
  Mutex<std::map<std::string, pairing::SendingSession>> pending_{"pending qr initiators lock"};
};

// A device takes pairing hellos only while it is visible nearby.
class NearbyPairingVisibility final : public PairingVisibility {
 public:
  explicit NearbyPairingVisibility(std::shared_ptr<nearby::NearbyVisibility> v) : visibility_(std::move(v)) {}
  bool discoverable() override { return visibility_->is_visible_now(); }

 private:
  std::shared_ptr<nearby::NearbyVisibility> visibility_;
};

}  // namespace

void install_pairing_flow_hooks(CoreSession& s) {
  s.nearby_lan().set_pairing_hooks(std::make_shared<SessionPairingFlowHooks>(s.weak_from_this()));
  s.pairing->set_visibility(std::make_shared<NearbyPairingVisibility>(s.nearby_lan().visibility()));
}

}  // namespace pn::core_session
