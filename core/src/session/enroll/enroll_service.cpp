// The offer's lifecycle (listener, accept task, beacon) and discovery.
#include "session/enroll/enroll_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "runtime/core_session/enrollment_host.hpp"
#include "services/enroll/errors.hpp"
#include "transports/lan/control_net.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::enroll {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "pn::svc::enroll";

// Serves the offer's one exchange. A connection whose first line is not a
// hello for this offer within 10 s is closed and the offer kept: any host
// on the LAN can connect, and only a joiner's hello may take the offer.
asio::awaitable<void> accept_loop(std::shared_ptr<transports::lan::ControlListener> listener,
                                  std::shared_ptr<OfferCell> cell, OffererRun run, Id16 enroll_id) {
  const std::string id = encoding::to_hex(enroll_id);
  for (;;) {
    if (run.stop->load()) co_return;
    auto ready = listener->wait_acceptable();
    auto slice = run.clock->sleep_for(kAcceptSlice);
    auto waited = co_await (std::move(ready) || std::move(slice));
    if (waited.index() == 1) continue;
    if (auto ec = std::get<0>(waited)) {
      run.listener->on_enrollment_failed(id, PnError::transport("enroll accept: " + ec.message()));
      co_return;
    }
    auto accepted = listener->try_accept();
    if (!accepted) {
      run.listener->on_enrollment_failed(id, PnError::transport("enroll accept: " + accepted.error().message()));
      co_return;
    }
    if (!*accepted) continue;
    const std::string peer = transports::lan::addr_text((*accepted)->second);
    auto wire = std::make_shared<EnrollLineWire>(std::move((*accepted)->first));
    auto first = wire->recv();
    auto limit = run.clock->sleep_for(kFirstLineWait);
    auto raced = co_await (std::move(first) || std::move(limit));
    Result<EnrollHello> hello = fail(PnError::protocol("no first line within 10 s"));
    if (raced.index() == 0) {
      auto& msg = std::get<0>(raced);
      hello = msg ? decode_hello(*msg) : Result<EnrollHello>(std::unexpected(msg.error()));
      if (hello && hello->enroll_id != enroll_id)
        hello = fail(PnError::protocol("enroll-hello enroll_id mismatch"));
    }
    if (!hello) {
      log::warn(kTarget, {{"peer", peer}, {"error", hello.error().display()}},
                "an enrollment connection did not open with a hello for this offer — closed, the offer still waits");
      wire->close();
      continue;
    }
    std::optional<EnrollOffer> offer = std::exchange(*cell->lock(), std::nullopt);
    if (!offer) {
      wire->close();
      co_return;
    }
    run.wire = wire;
    auto ran = co_await run_offerer(run, std::move(*offer), std::move(*hello));
    if (!ran) run.listener->on_enrollment_failed(id, ran.error());
    wire->close();
    co_return;
  }
}

}  // namespace

PnError session_gone_error() { return PnError::internal("the core session is closing"); }

EnrollEngineService::~EnrollEngineService() {
  stop_flag->store(true);
  std::optional<JoinHandle<void>> task = std::exchange(*task_.lock(), std::nullopt);
  if (task) task->abort();
}

void EnrollEngineService::stop() {
  stop_flag->store(true);
  std::optional<JoinHandle<void>> task = std::exchange(*task_.lock(), std::nullopt);
  if (!task) return;
  task->abort();
  if (!async_runtime::detail::in_runtime_context()) (void)task->wait();
}

EnrollService::EnrollService(EnrollContext context) : context_(std::move(context)) {}

Result<std::shared_ptr<EnrollEngineService>> EnrollService::start_offer(const asio::ip::address& advertised,
                                                                        std::shared_ptr<EnrollmentListener> listener) {
  auto host = context_.host();
  if (!host) return fail(session_gone_error());
  auto material = offer_material(*host);
  if (!material) return std::unexpected(material.error());
  // What the envelope cannot carry is refused now, not after the joiner proved its code.
  if (material->roster.size() > kMaxRoster)
    return fail(PnError::invalid_argument(fmt::format(
        "this account has {} devices; an enrollment carries at most {}", material->roster.size(), kMaxRoster)));
  if (material->profile.size() > kMaxProfile)
    return fail(PnError::invalid_argument(fmt::format("this account has {} profile fields; an enrollment carries at most {}",
                                                      material->profile.size(), kMaxProfile)));
  if (auto old = std::exchange(*live_.lock(), nullptr)) old->stop();

  EnrollOffer offer = EnrollOffer::create(material->device_pub, material->seed);
  offer.roster = std::move(material->roster);
  offer.profile = std::move(material->profile);

  SafeRuntime& runtime = host->runtime();
  const asio::ip::tcp::endpoint bind_at(asio::ip::address_v4::any(), kEnrollPort);
  auto bound = transports::lan::ControlNet{}.bind_listener(runtime.executor(), bind_at);
  Result<asio::ip::tcp::endpoint> local = bound ? (*bound)->local_addr() : Result<asio::ip::tcp::endpoint>(std::unexpected(bound.error()));
  if (!local) {
    log::warn(kTarget, {{"port", std::to_string(kEnrollPort)}, {"err", local.error().display()}},
              "enrollment offer listener bind failed");
    // Nothing may go on announcing an offer that is gone.
    if (auto old = std::exchange(*beacon_.lock(), nullptr)) old->stop();
    return fail(port_in_use(kEnrollPort));
  }

  auto svc = std::make_shared<EnrollEngineService>();
  svc->enroll_id = offer.enroll_id;
  svc->code_text = offer.code_text;
  svc->qr_text = EnrollQrPayload{offer.enroll_id, asio::ip::tcp::endpoint(advertised, local->port()),
                                 offer.eph.public_key, offer.device_pub}
                     .text();
  svc->cell = std::make_shared<OfferCell>("offer cell lock", std::move(offer));
  OffererRun run{nullptr, svc->stop_flag, svc->gate, std::move(listener), material->sink, context_.clock};
  svc->set_task(runtime.spawn(accept_loop(std::move(*bound), svc->cell, std::move(run), svc->enroll_id)));

  std::shared_ptr<EnrollBeaconTask> announcer;
  if (auto socket = host->open_discovery_socket(kEnrollPort))
    announcer = EnrollBeaconTask::announce(runtime, context_.clock, std::move(*socket),
                                           std::vector<std::uint8_t>(svc->qr_text.begin(), svc->qr_text.end()));
  // Without a socket the old announcer would go on naming the old offer: it ends too.
  if (auto old = std::exchange(*beacon_.lock(), std::move(announcer))) old->stop();

  std::shared_ptr<EnrollEngineService> displaced = std::exchange(*live_.lock(), svc);
  return svc;
}

void EnrollService::stop_offer() {
  if (auto old = std::exchange(*live_.lock(), nullptr)) {
    // A BLE offer made from this one stops with it.
    if (auto ble = ble_offer(); ble && ble->offer == old->cell) {
      ble->stop->store(true);
      ble->approval->wake();
    }
    old->stop();
  }
  if (auto old = std::exchange(*beacon_.lock(), nullptr)) old->stop();
}

Result<std::shared_ptr<EnrollEngineService>> EnrollService::live_offer() {
  auto live = *live_.lock();
  if (!live) return fail(enroll_pn(EnrollErrorKind::InvalidInput, "no active enrollment offer"));
  return live;
}

Status EnrollService::approve_joiner(const std::string& enroll_id, const std::vector<std::string>& words) {
  auto live = live_offer();
  if (!live) return std::unexpected(live.error());
  if (encoding::to_hex((*live)->enroll_id) != enroll_id)
    return fail(enroll_pn(EnrollErrorKind::InvalidInput, "enroll_id does not match offer"));
  if (words.size() != 6) return fail(enroll_pn(EnrollErrorKind::InvalidInput, "SAS must be 6 words"));
  (*live)->gate->approve(words);
  return {};
}

Status EnrollService::start_discovery() {
  auto host = context_.host();
  if (!host) return fail(session_gone_error());
  auto socket = host->open_discovery_socket(kEnrollPort);
  if (!socket) return std::unexpected(socket.error());
  auto task = EnrollBeaconTask::listen(host->runtime(), context_.clock, std::move(*socket), seen_, sink_);
  if (auto old = std::exchange(*listen_.lock(), std::move(task))) old->stop();
  return {};
}

void EnrollService::stop_discovery() {
  if (auto old = std::exchange(*listen_.lock(), nullptr)) old->stop();
}

void EnrollService::set_offer_seen_sink(std::shared_ptr<EnrollOfferSeenListener> sink) {
  std::shared_ptr<EnrollOfferSeenListener> old = std::exchange(*sink_->lock(), std::move(sink));
}

void EnrollService::set_invite_listener(std::shared_ptr<EnrollmentListener> listener) {
  std::shared_ptr<EnrollmentListener> old = std::exchange(*invite_listener_.lock(), std::move(listener));
}

void EnrollService::shutdown() {
  stop_ble_offer();
  stop_offer();
  stop_discovery();
  cancel_join();
}

}  // namespace pn::enroll
