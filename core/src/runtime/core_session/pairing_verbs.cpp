// The core session's nearby pairing verbs: this device's pairing identity,
// the shown link, beginning, confirming and cancelling a pairing, and the
// LAN control port that serves inbound pairings.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/cert_body.hpp"
#include "obs/log/log.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "runtime/core_session/pair_state_engine.hpp"
#include "services/pairing/live/confirm_cancel.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/live/sender.hpp"
#include "transports/lan/control_net.hpp"

namespace pn {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view kTarget = "pn::svc::pairing";

class SessionPairingIdentity final : public pairing::LocalIdentitySource {
 public:
  explicit SessionPairingIdentity(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}
  std::optional<pairing::LocalIdentity> local_identity() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto nearby = s->keystore().nearby_identity();
    if (!nearby) return std::nullopt;
    pairing::LocalIdentity me;
    me.device_seed = nearby->device_seed;
    me.device_pub = nearby->device_pub;
    const auto fp = crypto::sha256(nearby->tls_cert_der);
    std::copy(fp.begin(), fp.end(), me.tls_fp.begin());
    if (auto cert = s->identity_manager().self_cert()) {
      if (auto body = CertBody::from_cbor(cert->body)) {
        me.name = body->name;
        me.device_type = body->type;
      }
    }
    if (me.name.empty()) {
      char host[256] = {};
      me.name = ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "pellun";
    }
    if (me.device_type.empty()) me.device_type = "desktop";
    return me;
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

class SessionPairedDevices final : public PairedDeviceHook {
 public:
  explicit SessionPairedDevices(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}
  void merge_paired_device(const std::string& peer_id) override {
    auto s = s_.lock();
    if (!s) return;
    // A new pairing supersedes a notice still owed from the last unpair.
    pair_state::outbox_remove(*s, peer_id);
    s->merge_device_rows(peer_id);
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

asio::awaitable<void> accept_pairings(std::weak_ptr<CoreSession> weak, std::shared_ptr<transports::lan::ControlListener> listener) {
  for (;;) {
    auto accepted = co_await listener->accept_raw();
    auto s = weak.lock();
    if (!s) co_return;
    if (!accepted) {
      log::warn(kTarget, {{"error", accepted.error().display()}}, "the LAN control port stopped accepting connections");
      co_return;
    }
    auto [socket, peer] = std::move(*accepted);
    s->spawn_tracked([](std::shared_ptr<PairingService> svc, std::shared_ptr<pairing::LocalIdentitySource> identity,
                        tcp::socket sock, tcp::endpoint from) -> asio::awaitable<void> {
      auto served = co_await pairing::serve_lan_connection(std::move(svc), std::move(identity), std::move(sock), from);
      if (!served) log::info(kTarget, {{"error", served.error().display()}}, "a LAN control connection ended with an error");
    }(s->pairing, s->pairing_identity(), std::move(socket), peer));
  }
}

}  // namespace

std::shared_ptr<pairing::LocalIdentitySource> CoreSession::pairing_identity() {
  return std::make_shared<SessionPairingIdentity>(weak_from_this());
}

void CoreSession::set_pairing_listener(std::shared_ptr<PairingListener> listener) {
  pairing->set_listener(std::move(listener));
  pairing->set_paired_device_hook(std::make_shared<SessionPairedDevices>(weak_from_this()));
}

Result<std::string> CoreSession::get_pairing_qr() {
  // Loopback or an unspecified address reaches no scanner.
  std::optional<tcp::endpoint> lan;
  if (auto a = nearby_routing::advertised_lan_addr(*this);
      a && !a->address().is_unspecified() && net_bind::classify_ip(a->address()) != 0)
    lan = *a;
  // This program puts no BLE beacon on the air, so without a LAN address
  // nothing could carry the code to a scanner.
  if (!lan)
    return fail(ErrorKind::NoRadioAvailable,
                "this device has no reachable LAN address and no BLE beacon on the air — connect to Wi-Fi, or turn "
                "Bluetooth on and make this device visible");
  auto me = pairing_identity()->local_identity();
  if (!me) return fail(PnError::keystore("Nearby device identity unprovisioned (no device key / TLS cert)"));
  pairing->set_local_id(pairing::device_id_of(me->device_pub));
  auto listener = pairing->listener();
  if (!listener) return std::unexpected(listener.error().to_pn_error());
  auto armed = pairing::arm_offer(*me, {*listener, clock_handle(), &pairing->sas_counter()});
  const std::string address = lan->address().is_v6()
                                  ? fmt::format("[{}]:{}", lan->address().to_string(), lan->port())
                                  : fmt::format("{}:{}", lan->address().to_string(), lan->port());
  const auto nonce = armed.engine->lock()->nonce();
  *pairing->armed.lock() = armed.engine;
  return pairing::pairing_link(address, me->name, me->device_type, me->device_pub, me->tls_fp, nonce);
}

Result<std::string> CoreSession::begin_pairing(const std::string& peer_device_id) {
  auto me = pairing_identity()->local_identity();
  if (!me) return fail(PnError::keystore("Nearby device identity unprovisioned (no device key / TLS cert)"));
  auto listener = pairing->listener();
  if (!listener) return std::unexpected(listener.error().to_pn_error());
  pairing->set_local_id(pairing::device_id_of(me->device_pub));
  std::optional<tcp::endpoint> target = pairing->peer_addr(peer_device_id);
  if (!target) target = pairing->unverified_addr(peer_device_id);
  if (!target) target = control_addr_for(peer_device_id);
  // An id nobody knows fails as unknown, whatever its form.
  if (!target) return fail(PnError::protocol(fmt::format("nearby pairing: unknown device {}", peer_device_id)));
  if (peer_device_id.size() != 64 || !encoding::from_hex(peer_device_id))
    return fail(PnError::protocol("nearby pairing: peer_device_id must be 64 hex chars (SHA-256)"));
  auto session = pairing::new_session(pairing::PairingMode::Sas, *me, {*listener, clock_handle(), &pairing->sas_counter()});
  std::string advertised = peer_device_id;
  std::transform(advertised.begin(), advertised.end(), advertised.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  session.engine->lock()->set_advertised_device_id(std::move(advertised));
  return pairing::spawn_nearby_dial(runtime().executor(), std::make_shared<transports::lan::ControlDialer>(clock_handle()),
                                    pairing, std::move(session), target->address());
}

Status CoreSession::confirm_pairing_sas(const std::string& pairing_id, const std::vector<std::string>& words) {
  pairing->unpaired_guard.lock()->clear();
  return pairing::confirm_pairing(*pairing, pairing_id, words);
}

void CoreSession::cancel_pairing(const std::string& pairing_id) { pairing::cancel_pairing(*pairing, pairing_id); }

bool CoreSession::drain_pairing_lines(std::chrono::milliseconds limit) {
  const std::size_t left = pairing->outgoing_lines->pending();
  if (left == 0) return true;
  if (pairing->outgoing_lines->wait_drained(limit)) return true;
  log::warn(kTarget, {{"lines", std::to_string(pairing->outgoing_lines->pending())}},
            "closing with pairing lines its peers were never sent");
  return false;
}

Result<tcp::endpoint> CoreSession::start_pairing_receiver(std::optional<tcp::endpoint> bind) {
  transports::lan::ControlNet net;
  auto listener = net.bind_listener(runtime().executor(),
                                    bind.value_or(tcp::endpoint(asio::ip::address_v4::any(), kPairingLanPort)));
  if (!listener) return std::unexpected(listener.error());
  auto local = (*listener)->local_addr();
  if (!local) return std::unexpected(local.error());
  spawn_tracked(accept_pairings(weak_from_this(), *listener));
  return *local;
}

}  // namespace pn
