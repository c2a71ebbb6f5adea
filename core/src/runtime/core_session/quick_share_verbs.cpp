// The core session's quick-share verbs: showing a window with its LAN beacon,
// beginning from a scanned link, beginning from typed digits (the LAN beacon,
// the quick-code request over TCP, the check of the offered link), and ending
// and superseding sessions. Bluetooth lanes: this program has no rendezvous
// radio yet, so they report none, as on a device without Bluetooth.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "runtime/core_session/quick_share_lan.hpp"
#include "runtime/core_session/send_parts.hpp"
#include "session/quick_share/quick_share_service.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "services/pairing/live/quick_confirm.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/live/sender.hpp"
#include "services/quick_share/code.hpp"
#include "services/quick_share/link.hpp"
#include "services/quick_share/quick_share.hpp"
#include "transports/lan/control_net.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view kTarget = "pn::svc::quick_share";
constexpr std::int64_t kLinkGraceMs = 60'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The BLE control plane is not built into this program: no rendezvous token
// can be advertised or sought.
constexpr bool kBlePlanePresent = false;

}  // namespace

void CoreSession::set_quick_share_listener(std::shared_ptr<QuickShareListener> listener) {
  *pairing->quick_listener.lock() = std::move(listener);
}

void CoreSession::supersede_quick_share() {
  for (const auto& peer : quick_share->session_peers()) {
    if (sm::is_busy(peer_transfers->apply_event(peer, sm::PeerTransferEvent::sweep()))) {
      log::info(kTarget, {{"peer", peer.substr(0, 16)}},
                "SPARING a quick share session: its transfer is still running (d-0c9olg)");
      continue;
    }
    if (!pairing->ble_handle_for_peer(peer))
      log::info(kTarget, {{"peer", peer.substr(0, 16)}}, "ended quick share session held no BLE link to release");
    if (quick_share->end_record(peer, QuickShareEndReason::LocalEnd))
      log::info(kTarget, {{"peer", peer.substr(0, 16)}},
                "ended the previous quick share session — a new code or a fresh scan supersedes it (d-0ctshl)");
  }
}

void CoreSession::cancel_quick_share() {
  quick_share->cancel_armed();
  quick_share->stop_beacon();
  pairing::cancel_quick_windows_in_compare(*pairing);
}

void CoreSession::end_quick_share() {
  const std::vector<std::string> peers = quick_share->session_peers();
  cancel_quick_share();
  (void)quick_share->end_all();
  if (peers.empty()) return;
  // What still runs with those peers ends too: each send tells its peer
  // with a cancel "end-quick-share", each incoming session stops and says so.
  auto end_sends = [](std::shared_ptr<sessions::SendSessionRegistry> registry,
                      std::vector<std::string> peers) -> boost::asio::awaitable<void> {
    auto op = registry->end_quick_share(std::move(peers));
    co_await std::move(op);
  };
  (void)runtime().spawn(end_sends(send_->registry, peers));
  auto running = running_context();
  if (!running || !running->receiver) return;
  std::vector<std::shared_ptr<sessions::ReceiveSessionRecord>> incoming;
  {
    auto table = running->receiver->sessions.lock();
    for (const auto& [_, record] : *table)
      if (std::find(peers.begin(), peers.end(), record->peer_device_id) != peers.end()) incoming.push_back(record);
  }
  for (const auto& record : incoming) record->local_cancel.exchange(1);
}

Result<QuickShareCode> CoreSession::quick_share_show() {
  auto lan = nearby_routing::advertised_lan_addr(*this);
  const std::int64_t now = clock_->unix_now_ms();
  if (auto armed = quick_share->armed_window(now))
    return QuickShareCode{armed->payload, armed->code, static_cast<std::uint64_t>(armed->expiry_ms)};
  supersede_quick_share();
  auto me = pairing_identity()->local_identity();
  if (!me) return fail(PnError::keystore("Nearby device identity unprovisioned (no device key / TLS cert)"));
  if (!lan)
    return fail(ErrorKind::NoRadioAvailable,
                "this device has no reachable LAN address and no BLE rendezvous — connect to Wi-Fi, or turn Bluetooth "
                "on and make this device visible");
  auto offer = pairing::arm_offer(*me, pairing::EngineDeps{nullptr, clock_, &pairing->sas_counter()});
  quick_share::QuickWindow window;
  {
    auto e = offer.engine->lock();
    e->arm_quick_window(false);
    window.nonce = e->nonce();
    window.code = quick_share::derive_numeric_code(window.nonce, e->own_eph_pub());
    quick_share::QuickShareQr qr;
    qr.addresses = {fmt::format("{}:{}", lan->address().to_string(), lan->port())};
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
  window.lan = true;
  QuickShareCode info{window.payload, window.code, static_cast<std::uint64_t>(window.expiry_ms)};
  const auto token = quick_share::rendezvous_token(window.code);
  quick_share->arm(std::move(window));
  log::warn(kTarget, {{"error", "no Bluetooth LE radio in this program"}},
            "this code is on the LAN lane ONLY — a peer that cannot reach this network will never see it");
  quick_share->notify_lane_down(true);
  quick_lan::start_beacon(*this, info.numeric_code, token, static_cast<std::int64_t>(info.expires_at_ms));
  log::debug(kTarget, "armed a window");
  return info;
}

Result<std::string> quick_share::begin_from_payload(CoreSession& s, QuickShareQr qr, bool typed) {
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
    e->set_quick_proof(encoding::base64url_encode(quick_proof(qr.n, hello.pairing_id, hello.s_eph_pub, hello.mode)));
  }
  const std::string peer = pairing::device_id_of(qr.dk);
  s.supersede_quick_share();
  // Only an address on this network is dialled: a link could name any host.
  std::optional<tcp::endpoint> target;
  for (const auto& a : qr.addresses) {
    auto ep = parse_socket_addr(a);
    if (!ep) continue;
    if (!is_lan_address(ep->address())) {
      log::warn(kTarget, "skipping a quick-share link address that is not on a local network");
      continue;
    }
    target = *ep;
    break;
  }
  if (!target)
    return fail(PnError::invalid_argument(
        "quick-share QR advertises no reachable address and this device has no BLE rendezvous — turn Bluetooth on, or "
        "ask for a code from a device on Wi-Fi"));
  (void)kBlePlanePresent;
  s.spawn_tracked([](std::shared_ptr<PairingService> svc, std::shared_ptr<transports::lan::ControlDialer> dialer,
                     pairing::SendingSession session, tcp::endpoint target) -> asio::awaitable<void> {
    (void)co_await pairing::run_lan_dial(std::move(svc), std::move(dialer), std::move(session), target);
  }(s.pairing, std::make_shared<transports::lan::ControlDialer>(s.clock_handle()), std::move(session), *target));
  return peer;
}

Result<std::string> CoreSession::quick_share_begin_from_scan(const std::string& payload) {
  auto qr = quick_share::parse_qr(payload);
  if (!qr) return std::unexpected(qr.error());
  return quick_share::begin_from_payload(*this, std::move(*qr), false);
}

Result<std::string> CoreSession::quick_share_begin_from_code(const std::string& code) {
  return quick_share_service_->begin_from_code(code);
}

namespace {

// The quick-share service's view of the session, held weakly.
class SessionQuickShareContext final : public quick_share::QuickShareContext {
 public:
  explicit SessionQuickShareContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}
  void idle_sweep() override {
    if (auto s = s_.lock()) (void)s->pairing->quick_share_idle_sweep();
  }
  Result<std::shared_ptr<quick_lan::CodeSeek>> listen_for_beacon(const std::array<std::uint8_t, 8>& token) override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, "the session has closed");
    return quick_lan::start_listener(*s, token);
  }
  Result<std::string> ask_code(const tcp::endpoint& addr, const std::string& code) override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, "the session has closed");
    return s->runtime().block_on(quick_code::ask_over_tcp(s->clock_handle(), addr, code));
  }
  Result<std::string> begin(quick_share::QuickShareQr qr) override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, "the session has closed");
    return quick_share::begin_from_payload(*s, std::move(qr), true);
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<quick_share::QuickShareService> core_session::make_quick_share_service(CoreSession& s) {
  return std::make_shared<quick_share::QuickShareService>(std::make_shared<SessionQuickShareContext>(s.weak_from_this()),
                                                          s.clock_handle());
}

}  // namespace pn
