// The core session's quick-share verbs: showing a window with its LAN beacon,
// beginning from a scanned link, beginning from typed digits (the LAN beacon,
// the quick-code request over TCP, the check of the offered link), and ending
// and superseding sessions. The Bluetooth lanes are the quick-share
// service's rendezvous (session/quick_share/ble_rendezvous.cpp).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <mutex>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/net/socket_addr.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/pairing/live/quick_confirm.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/live/sender.hpp"
#include "services/quick_share/code.hpp"
#include "services/quick_share/link.hpp"
#include "services/quick_share/quick_share.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/quick_share/quick_share_service.hpp"
#include "transports/lan/control_net.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::int64_t kLinkGraceMs = 60'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

void CoreSession::set_quick_share_listener(std::shared_ptr<QuickShareListener> listener) {
  *pairing->quick_listener.lock() = std::move(listener);
}

void CoreSession::supersede_quick_share() {
  for (const auto& peer : quick_share()->session_peers()) {
    if (sm::is_busy(peer_transfers->apply_event(peer, sm::PeerTransferEvent::sweep()))) {
      log::info(log_targets::svc_quick_share, {{"peer", peer.substr(0, 16)}},
                "SPARING a quick share session: its transfer is still running (d-0c9olg)");
      continue;
    }
    if (!pairing->ble_handle_for_peer(peer))
      log::info(log_targets::svc_quick_share, {{"peer", peer.substr(0, 16)}},
                "ended quick share session held no BLE link to release");
    if (quick_share()->end_record(peer, QuickShareEndReason::LocalEnd))
      log::info(log_targets::svc_quick_share, {{"peer", peer.substr(0, 16)}},
                "ended the previous quick share session — a new code or a fresh scan supersedes it (d-0ctshl)");
  }
}

void CoreSession::cancel_quick_share() {
  quick_share()->cancel_armed();
  quick_share()->stop_beacon();
  pairing::cancel_quick_windows_in_compare(*pairing);
}

void CoreSession::end_quick_share() {
  const std::vector<std::string> peers = quick_share()->session_peers();
  cancel_quick_share();
  (void)quick_share()->end_all();
  if (peers.empty()) return;
  // What still runs with those peers ends too: each send tells its peer
  // with a cancel "end-quick-share", each incoming session stops and says so.
  auto end_sends = [](std::shared_ptr<sessions::SendSessionRegistry> registry,
                      std::vector<std::string> peers) -> boost::asio::awaitable<void> {
    auto op = registry->end_quick_share(std::move(peers));
    co_await std::move(op);
  };
  (void)runtime().spawn(end_sends(nearby_send().send_sessions(), peers));
  sessions::end_live_receivers(peers, nearby.receivers);
}

Result<QuickShareCode> CoreSession::quick_share_show() {
  auto lan = nearby_routing::advertised_lan_addr(*this);
  const std::int64_t now = clock_->unix_now_ms();
  if (auto armed = quick_share()->armed_window(now))
    return QuickShareCode{armed->payload, armed->code, static_cast<std::uint64_t>(armed->expiry_ms)};
  supersede_quick_share();
  auto me = pairing_identity()->local_identity();
  if (!me) return fail(PnError::keystore("Nearby device identity unprovisioned (no device key / TLS cert)"));
  if (!lan && !quick_share_service().rendezvous()->can_advertise())
    return fail(ErrorKind::NoRadioAvailable,
                "this device has no reachable LAN address and no BLE rendezvous — connect to Wi-Fi, or turn Bluetooth "
                "on and make this device visible");
  if (!lan && !quick_share_service().rendezvous()->advertising_up())
    return fail(ErrorKind::BluetoothAdvertiserStuck,
                "this device has no reachable LAN address, and Bluetooth is on and visible but its advertiser is not "
                "on the air — the app restarted its own advertiser and the system refused every attempt");
  auto offer = pairing::arm_offer(*me, pairing::EngineDeps{nullptr, clock_, &pairing->sas_counter()});
  quick_share::QuickWindow window;
  {
    auto e = offer.engine->lock();
    e->arm_quick_window(false);
    window.nonce = e->nonce();
    window.code = quick_share::derive_numeric_code(window.nonce, e->own_eph_pub());
    quick_share::QuickShareQr qr;
    if (lan) qr.addresses = {platform::net::socket_addr_text(*lan)};
    qr.name = me->name;
    qr.device_type = me->device_type;
    qr.ek = e->own_eph_pub();
    qr.dk = me->device_pub;
    qr.fp = me->tls_fp;
    qr.n = window.nonce;
    window.expiry_ms = now + quick_share::kWindowLifetimeMs;
    qr.exp = static_cast<std::uint64_t>(window.expiry_ms);
    window.payload = quick_share::write_qr(qr);
  }
  window.engine = offer.engine;
  window.lan = lan.has_value();
  QuickShareCode info{window.payload, window.code, static_cast<std::uint64_t>(window.expiry_ms)};
  const auto token = quick_share::rendezvous_token(window.code);
  quick_share()->arm(std::move(window));
  if (auto put = quick_share_service().rendezvous()->show_token(info.numeric_code, token); !put) {
    if (!lan) {
      quick_share()->cancel_armed();
      return std::unexpected(put.error());
    }
    log::warn(log_targets::svc_quick_share, {{"error", put.error().display()}},
              "this code is on the LAN lane ONLY — a peer that cannot reach this network will never see it");
    quick_share()->notify_lane_down(true);
  }
  if (lan) quick_share_service().show_beacon(info.numeric_code, token, static_cast<std::int64_t>(info.expires_at_ms));
  log::debug(log_targets::svc_quick_share, "armed a window");
  return info;
}

namespace {

// InvalidArgument once the link is past `exp` + 60 s.
Result<quick_share::PreparedSender> prepare_sender(CoreSession& s, const quick_share::QuickShareQr& qr, bool typed) {
  const auto now = static_cast<std::uint64_t>(s.clock_handle()->unix_now_ms());
  if (now >= saturating_add(qr.exp, kLinkGraceMs))
    return fail(PnError::invalid_argument("quick-share QR has expired — ask for a fresh code"));
  auto me = s.pairing_identity()->local_identity();
  if (!me) return fail(PnError::keystore("Nearby device identity unprovisioned (no device key / TLS cert)"));
  auto session = pairing::new_session(pairing::PairingMode::QuickSend, *me,
                                      pairing::EngineDeps{nullptr, s.clock_handle(), &s.pairing->sas_counter()});
  {
    auto e = session.engine->lock();
    e->stage_expected(qr.dk, qr.fp, qr.n, qr.ek);
    // A typed code always compares the words.
    e->set_words_required(typed);
    const auto hello = e->hello();
    e->set_quick_proof(encoding::base64url_encode(quick_share::quick_proof(qr.n, hello.pairing_id, hello.s_eph_pub, hello.mode)));
  }
  return quick_share::PreparedSender{std::move(session), pairing::device_id_of(qr.dk)};
}

// Prepares the quick-send sender from the link and starts its lane: the
// link's first LAN address dialled, else the Bluetooth rendezvous armed with
// the link's token; the peer's device id.
Result<std::string> begin_from_payload(CoreSession& s, quick_share::QuickShareQr qr, bool typed) {
  auto prepared = prepare_sender(s, qr, typed);
  if (!prepared) return std::unexpected(prepared.error());
  const std::string peer = prepared->peer;
  s.supersede_quick_share();
  // Only an address on this network is dialled: a link could name any host.
  std::optional<tcp::endpoint> target;
  for (const auto& a : qr.addresses) {
    auto ep = quick_share::parse_socket_addr(a);
    if (!ep) continue;
    if (!quick_share::is_lan_address(ep->address())) {
      log::warn(log_targets::svc_quick_share, "skipping a quick-share link address that is not on a local network");
      continue;
    }
    target = *ep;
    break;
  }
  if (!target) {
    // The Bluetooth lane: the showing device's token is sought until the
    // link's expiry and its grace.
    const auto token = quick_share::rendezvous_token(quick_share::derive_numeric_code(qr.n, qr.ek));
    const auto deadline = static_cast<std::int64_t>(std::min<std::uint64_t>(saturating_add(qr.exp, kLinkGraceMs), INT64_MAX));
    if (auto armed = s.quick_share_service().rendezvous()->arm_scan(std::move(prepared->session), peer, token, deadline); !armed)
      return std::unexpected(armed.error());
    return peer;
  }
  s.spawn_tracked([](std::shared_ptr<PairingService> svc, std::shared_ptr<transports::lan::ControlDialer> dialer,
                     pairing::SendingSession session, tcp::endpoint target) -> asio::awaitable<void> {
    (void)co_await pairing::run_lan_dial(std::move(svc), std::move(dialer), std::move(session), target);
  }(s.pairing, std::make_shared<transports::lan::ControlDialer>(s.clock_handle()), std::move(prepared->session), *target));
  return peer;
}

}  // namespace

Result<std::string> CoreSession::quick_share_begin_from_scan(const std::string& payload) {
  auto qr = quick_share::parse_qr(payload);
  if (!qr) return std::unexpected(qr.error());
  return begin_from_payload(*this, std::move(*qr), false);
}

Result<std::string> CoreSession::quick_share_begin_from_code(const std::string& code) {
  return quick_share_service_->begin_from_code(code);
}

namespace {

// The quick-share service's view of the session, held weakly.
class SessionQuickShareContext final : public quick_share::QuickShareContext {
 public:
  SessionQuickShareContext(std::weak_ptr<CoreSession> s, std::shared_ptr<PairingService> pairing)
      : s_(std::move(s)), pairing_(std::move(pairing)) {}
  void idle_sweep() override {
    if (auto s = s_.lock()) (void)s->pairing->quick_share_idle_sweep();
  }
  Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> open_discovery_socket(std::uint16_t port) override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, "the session has closed");
    auto socket = s->open_discovery_socket(port);
    if (!socket) return std::unexpected(socket.error());
    return std::shared_ptr<lan_discovery::DiscoveryTransport>(std::move(*socket));
  }
  Result<std::string> ask_code(const tcp::endpoint& addr, const std::string& code) override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, "the session has closed");
    return s->runtime().block_on(quick_code::ask_over_tcp(s->clock_handle(), addr, code));
  }
  std::shared_ptr<wires::ble::BleControlService> ble() override {
    auto s = s_.lock();
    return s ? s->ble_control : nullptr;
  }
  std::shared_ptr<PairingService> pairing() override { return pairing_; }
  void supersede() override {
    if (auto s = s_.lock()) s->supersede_quick_share();
  }
  Result<quick_share::PreparedSender> prepare_sender(const quick_share::QuickShareQr& qr, bool typed) override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, "the session has closed");
    return pn::prepare_sender(*s, qr, typed);
  }
  void spawn(boost::asio::awaitable<void> task) override {
    if (auto s = s_.lock()) s->spawn_tracked(std::move(task));
  }
  Result<std::string> begin(quick_share::QuickShareQr qr) override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, "the session has closed");
    return begin_from_payload(*s, std::move(qr), true);
  }

 private:
  std::weak_ptr<CoreSession> s_;
  const std::shared_ptr<PairingService> pairing_;
};

}  // namespace

std::shared_ptr<quick_share::QuickShareService> core_session::make_quick_share_service(CoreSession& s) {
  return std::make_shared<quick_share::QuickShareService>(std::make_shared<SessionQuickShareContext>(s.weak_from_this(), s.pairing),
                                                          s.clock_handle(), s.pairing);
}

const std::shared_ptr<quick_share::QuickShare>& CoreSession::quick_share() const { return quick_share_service_->share(); }

}  // namespace pn
