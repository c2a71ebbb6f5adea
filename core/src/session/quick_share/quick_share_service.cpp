#include "session/quick_share/quick_share_service.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/net/socket_addr.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/quick_share/code.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::quick_share {

namespace {

// Holds the context weakly: the sweep ends once the service is gone.
boost::asio::awaitable<void> sweep_loop(std::weak_ptr<QuickShareContext> weak, std::shared_ptr<Clock> clock) {
  for (;;) {
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kIdleSweepMs))) co_return;
    auto context = weak.lock();
    if (!context) co_return;
    context->idle_sweep();
  }
}

}  // namespace

QuickShareService::QuickShareService(std::shared_ptr<QuickShareContext> context, std::shared_ptr<Clock> clock,
                                     const std::shared_ptr<PairingService>& pairing)
    : context_(std::move(context)),
      clock_(std::move(clock)),
      share_(pairing ? QuickShare::install(pairing) : nullptr),
      rendezvous_(std::make_shared<BleRendezvous>(context_, clock_, share_)) {}

QuickShareService::~QuickShareService() { async_stop(); }

void QuickShareService::start(SafeRuntime& runtime) {
  auto task = runtime.spawn(sweep_loop(context_, clock_));
  auto old = std::exchange(*sweep_.lock(), std::move(task));
  if (old) old->abort();
}

void QuickShareService::async_stop() {
  auto sweep = sweep_.lock();
  if (*sweep) (*sweep)->abort();
}

void QuickShareService::wait_stopped() {
  async_runtime::refuse_on_runtime_worker("waiting for the quick-share sweep");
  std::optional<JoinHandle<void>> sweep = std::exchange(*sweep_.lock(), std::nullopt);
  if (sweep) (void)sweep->wait();
}

void QuickShareService::show_beacon(const std::string& code, const std::array<std::uint8_t, 8>& token,
                                    std::int64_t expiry_ms) {
  share_->stop_beacon();
  auto socket = context_->open_discovery_socket(quick_lan::kQuickBeaconPort);
  if (!socket) {
    log::warn(kTarget, {{"error", socket.error().display()}},
              "this window has no LAN beacon — a peer that TYPES the code can only find it over Bluetooth");
    return;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  *share_->beacon.lock() = stop;
  context_->spawn(quick_lan::beacon_task(share_, std::move(*socket), clock_, stop, code, token_text(token), expiry_ms));
}

Result<std::shared_ptr<quick_lan::CodeSeek>> QuickShareService::listen_for_beacon(
    const std::array<std::uint8_t, 8>& token) {
  auto socket = context_->open_discovery_socket(quick_lan::kQuickBeaconPort);
  if (!socket) return std::unexpected(socket.error());
  auto seek = std::make_shared<quick_lan::CodeSeek>();
  seek->expected = token_text(token);
  context_->spawn(quick_lan::listen_task(seek, std::move(*socket)));
  return seek;
}

Result<std::string> QuickShareService::begin_from_code(const std::string& code) {
  if (async_runtime::detail::on_runtime_worker())
    panic("quick-share code search on a runtime thread: it blocks for up to 20 s");
  if (!is_six_digits(code)) return fail(PnError::invalid_argument("quick-share code must be 6 digits"));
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
    if (auto answered = reply->take()) {
      result = std::move(*answered);
      break;
    }
    std::optional<boost::asio::ip::tcp::endpoint> sighted;
    if (seek) sighted = (*seek)->take();
    if (sighted) {
      auto line = context_->ask_code(*sighted, code);
      Result<QuickShareQr> qr = line ? verify_offer(*line, code) : Result<QuickShareQr>(std::unexpected(line.error()));
      Result<std::string> begun = std::unexpected(PnError::internal("unset"));
      if (qr) {
        // The link is dialled where its beacon was heard, on the pairing port.
        qr->addresses = {
            platform::net::socket_addr_text(boost::asio::ip::tcp::endpoint(sighted->address(), kPairingLanPort))};
        begun = context_->begin(std::move(*qr));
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
    if (now >= deadline) {
      if (ble && rendezvous_->scan_down())
        result = fail(PnError::transport(
            "no device answered that quick-share code — this device is not scanning for Bluetooth: the system refused "
            "to start a scan, so a code shown over Bluetooth cannot be heard here. A device on the same Wi-Fi network "
            "can still be reached"));
      break;
    }
    clock_->sleep_blocking_until(std::min(deadline, now + kSearchStepMs));
  }
  if (seek) (*seek)->stop();
  reply->closed.store(true);
  if (ble) rendezvous_->clear_code(code);
  return result;
}

}  // namespace pn::quick_share
