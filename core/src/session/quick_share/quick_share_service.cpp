/*
 * Runs quick share from both ends. show() arms a window in share_ and puts its token on Bluetooth
 * and, with a LAN address, on a multicast beacon. begin_from_code() searches both lanes for typed
 * digits, while begin_from_scan() starts from a link already in hand; a LAN answer and a scan meet
 * in begin_from_link(), which dials a local address or arms a Bluetooth target. A background sweep
 * runs beside this from start() until async_stop(), and wait_stopped() then waits for it to
 * finish.
 */
#include "session/quick_share/quick_share_service.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/net/socket_addr.hpp"
#include "services/pairing/live/quick_confirm.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/quick_share/code.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::quick_share {

namespace {

// Holds the context weakly: the sweep ends once the service is gone.
boost::asio::awaitable<void> sweep_loop(std::weak_ptr<QuickShareContext> weak, std::shared_ptr<Clock> clock) {
  for (;;) {
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kIdleSweepMs))) co_return;
    // The strong reference is taken after the sleep and dropped at the end of the turn, so a
    // sleeping sweep does not keep the context alive.
    auto context = weak.lock();
    if (!context) co_return;
    context->idle_sweep();
  }
}

}  // namespace

// The initialisers read context_, clock_ and share_ because rendezvous_ is built from them, so the
// class must declare those members before it. Without a pairing service share_ stays null, and the
// methods that dereference it, such as show() and cancel(), must not be called.
QuickShareService::QuickShareService(std::shared_ptr<QuickShareContext> context,
                                     std::shared_ptr<peers::Addresses> addresses, std::shared_ptr<Clock> clock,
                                     const std::shared_ptr<PairingService>& pairing)
    : context_(std::move(context)),
      clock_(std::move(clock)),
      share_(pairing ? QuickShare::install(pairing) : nullptr),
      rendezvous_(std::make_shared<BleRendezvous>(context_, std::move(addresses), clock_, share_)) {}

QuickShareService::QuickShareService(std::shared_ptr<QuickShareContext> context,
                                     std::shared_ptr<peers::Addresses> addresses, std::shared_ptr<Clock> clock,
                                     std::shared_ptr<QuickShare> share)
    : context_(std::move(context)),
      clock_(std::move(clock)),
      share_(std::move(share)),
      rendezvous_(std::make_shared<BleRendezvous>(context_, std::move(addresses), clock_, share_)) {}

// Only asks the sweep to stop. An owner that needs it finished calls wait_stopped() first.
QuickShareService::~QuickShareService() { async_stop(); }

void QuickShareService::start(SafeRuntime& runtime) {
  auto task = runtime.spawn(sweep_loop(context_, clock_));
  // A second start() replaces the sweep instead of adding one. The lock is released at the end of
  // this statement, so the old task is aborted outside it.
  auto old = std::exchange(*sweep_.lock(), std::move(task));
  if (old) old->abort();
}

void QuickShareService::async_stop() {
  auto sweep = sweep_.lock();
  if (*sweep) (*sweep)->abort();
}

// Does not abort anything itself, so async_stop() comes first or the wait lasts until the sweep
// ends on its own. The handle is moved out before waiting, which keeps the lock free meanwhile;
// with no sweep it returns at once.
void QuickShareService::wait_stopped() {
  async_runtime::refuse_on_runtime_worker("waiting for the quick-share sweep");
  std::optional<JoinHandle<void>> sweep = std::exchange(*sweep_.lock(), std::nullopt);
  if (sweep) (void)sweep->wait();
}

// Replaces the previous beacon. Failing to open the socket is logged and not returned, because the
// window can still be found over Bluetooth.
void QuickShareService::show_beacon(const std::string& code, const std::array<std::uint8_t, 8>& token,
                                    std::int64_t expiry_ms) {
  share_->stop_beacon();
  auto socket = context_->open_discovery_socket(quick_lan::kQuickBeaconPort);
  if (!socket) {
    log::warn(kTarget, {{"error", socket.error().display()}},
              "this window has no LAN beacon — a peer that TYPES the code can only find it over Bluetooth");
    return;
  }
  // The flag is stored before the task is spawned, since beacon_task compares the slot with its
  // own flag when it ends.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  *share_->beacon.lock() = stop;
  context_->spawn(quick_lan::beacon_task(share_, std::move(*socket), clock_, stop, code, token_text(token), expiry_ms));
}

// The listener shares ownership of the seek and runs until stop() is called or its socket fails,
// so dropping the returned pointer does not end it.
Result<std::shared_ptr<quick_lan::CodeSeek>> QuickShareService::listen_for_beacon(
    const std::array<std::uint8_t, 8>& token) {
  auto socket = context_->open_discovery_socket(quick_lan::kQuickBeaconPort);
  if (!socket) return std::unexpected(socket.error());
  auto seek = std::make_shared<quick_lan::CodeSeek>();
  seek->expected = token_text(token);
  context_->spawn(quick_lan::listen_task(seek, std::move(*socket)));
  return seek;
}

// Blocks the caller while polling two slots: reply for Bluetooth and seek for the LAN. Either lane
// may be missing and the search still runs on the other. A beacon that leads nowhere is logged and
// the search goes on until the deadline.
Result<std::string> QuickShareService::begin_from_code(const std::string& code) {
  if (async_runtime::detail::on_runtime_worker())
    panic("quick-share code search on a runtime thread: it blocks for up to 20 s");
  if (!is_six_digits(code)) return fail(PnError::invalid_argument("quick-share code must be 6 digits"));
  // Monotonic time keeps a change of the wall clock from stretching or cutting the search.
  const std::int64_t deadline = clock_->monotonic_ms() + kCodeSearchMs;
  auto seek = listen_for_beacon(rendezvous_token(code));
  if (!seek)
    log::warn(kTarget, {{"error", seek.error().display()}},
              "this device cannot listen for quick-share codes on the LAN — the digits can only be resolved over "
              "Bluetooth");
  auto reply = std::make_shared<QuickCodeReply>();
  const bool ble = rendezvous_->arm_code(code, reply).has_value();
  Result<std::string> result = fail(PnError::transport(
      "no device answered that quick-share code — check the digits, and that the other device is still showing them "
      "on the same network or in Bluetooth range"));
  for (;;) {
    // Whatever the Bluetooth lane delivers ends the search, before a LAN sighting is looked at.
    if (auto answered = reply->take()) {
      result = std::move(*answered);
      break;
    }
    std::optional<boost::asio::ip::tcp::endpoint> sighted;
    // Taking the sighting empties the slot, so after a failed ask the next matching beacon, even
    // from the same device, gives another try.
    if (seek) sighted = (*seek)->take();
    if (sighted) {
      auto line = context_->ask_code(*sighted, code);
      Result<QuickShareQr> qr = line ? verify_offer(*line, code) : Result<QuickShareQr>(std::unexpected(line.error()));
      Result<std::string> begun = std::unexpected(PnError::internal("unset"));
      if (qr) {
        // The link is dialled where its beacon was heard, on the pairing port.
        qr->addresses = {
            platform::net::socket_addr_text(boost::asio::ip::tcp::endpoint(sighted->address(), kPairingLanPort))};
        begun = begin_from_link(std::move(*qr), true);
      } else {
        begun = std::unexpected(qr.error());
      }
      if (begun) {
        result = std::move(begun);
        break;
      }
      log::debug(kTarget, {{"error", begun.error().display()}}, "a sighted quick-share beacon did not answer for this code");
    }
    const std::int64_t now = clock_->monotonic_ms();
    // Checked after both slots, so the last round still gets a look. An ask already under way is
    // not cut short and can carry the call past the deadline.
    if (now >= deadline) {
      if (ble && rendezvous_->scan_down())
        result = fail(PnError::transport(
            "no device answered that quick-share code — this device is not scanning for Bluetooth: the system refused "
            "to start a scan, so a code shown over Bluetooth cannot be heard here. A device on the same Wi-Fi network "
            "can still be reached"));
      break;
    }
    // The last sleep is shortened to end at the deadline: with 30 ms left and a longer step, it
    // sleeps 30 ms.
    clock_->sleep_blocking_until(std::min(deadline, now + kSearchStepMs));
  }
  // Each way out of the loop lands here, so neither the listener nor the Bluetooth target outlives
  // the search.
  if (seek) (*seek)->stop();
  reply->closed.store(true);
  if (ble) rendezvous_->clear_code(code);
  return result;
}

void QuickShareService::cancel() {
  share_->cancel_armed();
  share_->stop_beacon();
  if (auto pairing = context_->pairing()) pairing::cancel_quick_windows_in_compare(*pairing);
}

// The peers are read before anything is cancelled, because ending the sessions may leave none to
// list. cancel() alone does not call end_all() or end_running().
void QuickShareService::end() {
  const std::vector<std::string> peers = share_->session_peers();
  cancel();
  (void)share_->end_all();
  if (!peers.empty()) context_->end_running(peers);
}

Result<QuickShareCode> QuickShareService::show() {
  const auto lan = context_->lan_addr();
  const std::int64_t now = clock_->unix_now_ms();
  // Asking again while a window is armed returns the same link, code and expiry, so repeated calls
  // do not extend its life.
  if (auto armed = share_->armed_window(now))
    return QuickShareCode{armed->payload, armed->code, static_cast<std::uint64_t>(armed->expiry_ms)};
  supersede();
  auto me = context_->local_identity();
  if (!me) return fail(PnError::keystore("Nearby device identity unprovisioned (no device key / TLS cert)"));
  // Without a LAN address Bluetooth is the only lane, so it must be both able to advertise and on
  // the air before a window is armed. With one, these checks are passed over and a Bluetooth
  // failure is dealt with below.
  if (!lan && !rendezvous_->can_advertise())
    return fail(ErrorKind::NoRadioAvailable,
                "this device has no reachable LAN address and no BLE rendezvous — connect to Wi-Fi, or turn Bluetooth "
                "on and make this device visible");
  if (!lan && !rendezvous_->advertising_up())
    return fail(ErrorKind::BluetoothAdvertiserStuck,
                "this device has no reachable LAN address, and Bluetooth is on and visible but its advertiser is not "
                "on the air — the app restarted its own advertiser and the system refused every attempt");
  auto offer = pairing::arm_offer(*me, pairing::EngineDeps{nullptr, clock_, &context_->pairing()->sas_counter()});
  QuickWindow window;
  {
    // Nonce and ephemeral key are read under one lock, so the code and the link describe the same
    // run. begin_from_link() derives the code again from the link's n and ek to find this window's
    // token.
    auto e = offer.engine->lock();
    e->arm_quick_window(false);
    window.nonce = e->nonce();
    window.code = derive_numeric_code(window.nonce, e->own_eph_pub());
    QuickShareQr qr;
    if (lan) qr.addresses = {platform::net::socket_addr_text(*lan)};
    qr.name = me->name;
    qr.device_type = me->device_type;
    qr.ek = e->own_eph_pub();
    qr.dk = me->device_pub;
    qr.fp = me->tls_fp;
    qr.n = window.nonce;
    window.expiry_ms = now + kWindowLifetimeMs;
    qr.exp = static_cast<std::uint64_t>(window.expiry_ms);
    window.payload = write_qr(qr);
  }
  window.engine = offer.engine;
  window.lan = lan.has_value();
  // Copied out now because arm() takes the window by move.
  QuickShareCode info{window.payload, window.code, static_cast<std::uint64_t>(window.expiry_ms)};
  const auto token = rendezvous_token(window.code);
  // The window is armed before its token is sent: beacon_task quits at once if no armed window has
  // its code.
  share_->arm(std::move(window));
  if (auto put = rendezvous_->show_token(info.numeric_code, token); !put) {
    // With no LAN the failed Bluetooth lane was the only one, so the window is withdrawn;
    // otherwise it stays and the lost lane is reported.
    if (!lan) {
      share_->cancel_armed();
      return std::unexpected(put.error());
    }
    log::warn(log_targets::svc_quick_share, {{"error", put.error().display()}},
              "this code is on the LAN lane ONLY — a peer that cannot reach this network will never see it");
    share_->notify_lane_down(true);
  }
  if (lan) show_beacon(info.numeric_code, token, static_cast<std::int64_t>(info.expires_at_ms));
  log::debug(log_targets::svc_quick_share, "armed a window");
  return info;
}

// Keeps the addresses the link lists, whereas the typed route replaces them with the one where the
// beacon was heard.
Result<std::string> QuickShareService::begin_from_scan(const std::string& payload) {
  auto qr = parse_qr(payload);
  if (!qr) return std::unexpected(qr.error());
  return begin_from_link(std::move(*qr), false);
}

// Returns the expected peer. On the Bluetooth lane that means a target is armed, not that a link
// is up.
Result<std::string> QuickShareService::begin_from_link(QuickShareQr qr, bool typed) {
  auto prepared = context_->prepare_sender(qr, typed);
  if (!prepared) return std::unexpected(prepared.error());
  const std::string peer = prepared->peer;
  // Runs only once the sender is prepared, so a link that is refused leaves earlier sessions
  // alone.
  supersede();
  // Only an address on this network is dialled: a link could name any host.
  std::optional<boost::asio::ip::tcp::endpoint> target;
  // The first usable address wins and later ones are not kept as fallbacks. Given unparsable text,
  // a public address and a local one, the third is dialled.
  for (const auto& a : qr.addresses) {
    auto ep = parse_socket_addr(a);
    if (!ep) continue;
    if (!is_lan_address(ep->address())) {
      log::warn(log_targets::svc_quick_share, "skipping a quick-share link address that is not on a local network");
      continue;
    }
    target = *ep;
    break;
  }
  if (!target) {
    // The Bluetooth lane: the showing device's token is sought until the
    // link's expiry and its grace.
    const auto token = rendezvous_token(derive_numeric_code(qr.n, qr.ek));
    // The cap is applied while the value is unsigned: a grace end of 2^63 becomes INT64_MAX, where
    // a plain cast would give a negative deadline.
    const auto deadline = static_cast<std::int64_t>(std::min<std::uint64_t>(link_grace_end(qr.exp), INT64_MAX));
    if (auto armed = rendezvous_->arm_scan(std::move(prepared->session), peer, token, deadline); !armed)
      return std::unexpected(armed.error());
    return peer;
  }
  context_->dial(std::move(prepared->session), *target);
  return peer;
}

}  // namespace pn::quick_share
