/*
 * Takes an inbound connection from its opening line to the end of its pairing.
 * serve_lan_connection reads that line and sends it either through serve_quick_code, which answers
 * a code and waits for the hello, or straight to receive_hello. Both push the hello line back onto
 * the wire, so receive_hello reads it as an ordinary first message. There the hello passes the
 * gates, gets an engine by its mode, is registered as a ceremony and is run by the pump, after
 * which the ceremony is taken out again.
 */
#include "services/pairing/live/receiver.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "domain/crypto/kex.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/pairing/pairing_service.hpp"

namespace pn::pairing {

namespace asio = boost::asio;

namespace {
}

ArmedOffer arm_offer(const LocalIdentity& me, EngineDeps deps) {
  auto engine = PairingEngine::receiver(me, std::move(deps));
  ArmedOffer out;
  // Built before the next line moves the engine away, because the link carries that engine's
  // nonce: a link belongs to exactly the engine returned with it.
  out.link = pairing_link("0.0.0.0:53318", me.name, me.device_type, me.device_pub, me.tls_fp, engine.nonce());
  out.engine = share_engine(std::move(engine));
  return out;
}

void report_quick_outcome(PairingService& service, const std::string& pairing_id, Mutex<PairingEngine>& engine,
                          const PumpOutcome& outcome) {
  auto hooks = service.quick_share_hooks();
  if (!hooks) return;
  // The temporary lock ends with this statement, so the hook is not called while this function
  // holds the engine.
  const auto reason = engine.lock()->abort_reason();
  hooks->report_outcome(pairing_id, reason, outcome);
}

asio::awaitable<PumpOutcome> receive_hello(std::shared_ptr<PairingService> service,
                                           std::shared_ptr<LocalIdentitySource> identity,
                                           std::shared_ptr<PairingWire> wire,
                                           std::optional<asio::ip::tcp::endpoint> source_addr,
                                           std::string_view carrier, std::string source_id) {
  auto first = co_await wire->recv();
  if (!first) co_return std::unexpected(first.error().to_pn_error());
  // Points into `first`, so it is valid only until `first` is moved into the pump inputs.
  const auto* hello = std::get_if<NearbyPairHello>(&*first);
  if (!hello)
    co_return std::unexpected(PairingError::protocol_violation("nearby pairing: expected hello").to_pn_error());
  // A quick-share hello is let in whatever the visibility: its proof decides.
  const bool quick = hello->mode.starts_with("quick-");
  // A dropped hello ends as a success with an empty value, not as an error, so callers finish
  // quietly.
  if (!quick && service->drop_for_visibility(carrier)) co_return std::optional<std::string>{};
  // The quick share lane is served on the LAN and on BLE links.
  if (quick && carrier != "tcp" && carrier != "ble") {
    // The mode is text chosen by the peer, so at most 24 characters of it reach the log.
    log::debug("pn::svc::quick_share", {{"mode", hello->mode.substr(0, 24)}},
               "dropping an inbound `{}` hello: this transport does not serve the quick share lane",
               hello->mode.substr(0, 24));
    co_return std::optional<std::string>{};
  }
  if (auto f = check_pairing_id_format(hello->pairing_id); !f) co_return std::unexpected(f.error().to_pn_error());
  // Asked before an engine is chosen, so a hello whose id cannot register does not use up the
  // armed one. register_ceremony below still has the last word, since the state may change in
  // between.
  if (auto c = service->check_can_register(hello->pairing_id); !c) co_return std::unexpected(c.error().to_pn_error());

  SharedEngine engine;
  bool from_armed = false;
  if (hello->mode == "qr") {
    // Takes the armed engine out and leaves null under one lock, so of two QR hellos arriving
    // together one gets the engine and the other finds none.
    engine = std::exchange(*service->armed.lock(), nullptr);
    if (!engine)
      co_return std::unexpected(
          PairingError::protocol_violation("nearby pairing: QR hello with no armed receiver").to_pn_error());
    from_armed = true;
  } else if (quick) {
    auto hooks = service->quick_share_hooks();
    if (!hooks)
      co_return std::unexpected(
          PairingError::protocol_violation(
              fmt::format("quick share: `{}` hello with no matching armed window", hello->mode.substr(0, 24)))
              .to_pn_error());
    // Names the sender for the quick-share hooks: the IP address without its port, so a reconnect
    // from another port keeps the same name; otherwise the carrier's own id, and "?" when neither
    // is known.
    const std::string source = source_addr    ? source_addr->address().to_string()
                               : !source_id.empty() ? source_id
                                                    : std::string("?");
    auto taken = hooks->take_for_hello(*hello, source);
    if (!taken) co_return std::unexpected(taken.error().to_pn_error());
    engine = *taken;
  } else {
    auto listener = service->listener();
    if (!listener) co_return std::unexpected(listener.error().to_pn_error());
    auto me = identity ? identity->local_identity() : std::nullopt;
    if (!me)
      co_return std::unexpected(
          PnError::keystore("Nearby device identity unprovisioned (no device key / TLS cert)"));
    // For the remaining modes an engine is made on the spot; the link arm_offer builds with it is
    // not needed and is dropped.
    engine = arm_offer(*me, EngineDeps{*listener, service->clock(), &service->sas_counter()}).engine;
  }

  PairingCeremony ceremony;
  ceremony.inbound = true;
  // The source port belongs to the peer's outgoing connection, so only the IP is kept and paired
  // with the control port: a peer seen on port 50312 is stored with kPairingLanPort. Without a
  // source address this stays empty.
  if (source_addr) ceremony.peer_addr = asio::ip::tcp::endpoint(source_addr->address(), kPairingLanPort);
  // A key that does not decode leaves peer_device and related at their defaults; the hello is not
  // refused here.
  if (auto key = crypto::b64url_decode_32(hello->s_device_pub)) {
    ceremony.peer_device = device_id_of(*key);
    ceremony.related = service->related_to(ceremony.peer_device);
  }
  ceremony.proved_window = quick;
  ceremony.engine = engine;
  ceremony.ended = engine->lock()->ended_flag();
  // Set before the ceremony is registered: from then on others can queue lines through its sender,
  // and a line queued while no counter is set takes no ticket. Other kinds of wire fail the cast
  // and are skipped.
  if (auto lan = std::dynamic_pointer_cast<PairingLineWire>(wire)) lan->track_outgoing(service->outgoing_lines);
  ceremony.sender = wire->detached_sender();
  // Copied out now, because the pump needs both after the ceremony has been moved into the
  // service.
  auto stop = ceremony.stop;
  auto peer_addr = ceremony.peer_addr;
  if (auto r = service->register_ceremony(hello->pairing_id, std::move(ceremony)); !r) {
    // The armed engine was already taken, so a failed registration puts it back and the shown link
    // keeps working. If another offer was armed meanwhile, that newer one stays.
    if (from_armed) {
      auto armed = service->armed.lock();
      if (!*armed) *armed = engine;
    }
    co_return std::unexpected(r.error().to_pn_error());
  }
  // A copy, because the next statement moves `first`, and `hello` with it, while the id is still
  // needed after the pump.
  const std::string pairing_id = hello->pairing_id;
  PumpInputs in{pairing_id, peer_addr, engine, wire, stop, std::move(*first), true};
  auto outcome = co_await run_pump(service, std::move(in));
  (void)service->take_ceremony(pairing_id);
  // Reported for success and failure alike, once the ceremony is out of the service; the engine is
  // still held here, so its abort reason can be read.
  if (quick) report_quick_outcome(*service, pairing_id, *engine, outcome);
  co_return outcome;
}

asio::awaitable<Status> serve_quick_code(std::shared_ptr<PairingService> service,
                                         std::shared_ptr<LocalIdentitySource> identity,
                                         std::shared_ptr<PairingLineWire> wire, std::string line,
                                         std::optional<asio::ip::tcp::endpoint> source) {
  using namespace asio::experimental::awaitable_operators;
  auto hooks = service->quick_share_hooks();
  const std::string requester = source ? source->address().to_string() : std::string("?");
  auto answer = hooks ? hooks->answer_code(line, requester) : std::nullopt;
  // A wrong or expired code gets no answer: the requester runs into its own limit.
  if (!answer) co_return Status{};
  if (auto sent = co_await wire->send_text_line(std::move(*answer)); !sent)
    co_return std::unexpected(sent.error().to_pn_error());
  // The first to finish cancels the other. Index 1 means the 10,000 ms timer won; a failed read
  // also arrives as index 0, so the line itself must be tested below.
  auto next = co_await (wire->read_text_line() ||
                        service->clock()->sleep_for(std::chrono::milliseconds(kQuickNextLineLimitMs)));
  if (next.index() == 1) co_return Status{};
  auto& hello_line = std::get<0>(next);
  if (!hello_line || !is_nearby_pairing_line(*hello_line)) co_return Status{};
  // receive_hello starts with recv, which hands out a pushed-back line before it touches the
  // socket.
  wire->push_back(std::move(*hello_line));
  auto outcome = co_await receive_hello(service, identity, wire, wire->peer(), "tcp");
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return Status{};
}

asio::awaitable<Status> serve_lan_connection(std::shared_ptr<PairingService> service,
                                             std::shared_ptr<LocalIdentitySource> identity,
                                             asio::ip::tcp::socket socket,
                                             std::optional<asio::ip::tcp::endpoint> source) {
  using namespace asio::experimental::awaitable_operators;
  auto wire = PairingLineWire::create(std::move(socket), source);
  // The limit of 60,000 ms covers this opening line alone; the time a pairing takes afterwards is
  // not bounded here.
  auto read = co_await (wire->read_text_line() ||
                        service->clock()->sleep_for(std::chrono::milliseconds(kOpeningLineLimitMs)));
  if (read.index() == 1)
    co_return std::unexpected(PnError::transport("control peer sent no opening line (silent peer / slowloris)"));
  auto& line = std::get<0>(read);
  if (!line) co_return std::unexpected(line.error().to_pn_error());
  // Decided on the raw line, before any decoding as a pairing message, because a code request is
  // answered with plain text and leaves the hello still to come.
  if (is_quick_code_line(*line)) {
    auto op = serve_quick_code(std::move(service), std::move(identity), std::move(wire), std::move(*line), source);
    co_return co_await std::move(op);
  }
  if (is_nearby_pairing_line(*line)) {
    wire->push_back(std::move(*line));
    auto outcome = co_await receive_hello(service, identity, wire, wire->peer(), "tcp");
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return Status{};
  }
  log::debug(log_targets::svc_pairing,
             "a LAN control connection opened with a line that is not a pairing line; closing it");
  co_return std::unexpected(PnError::internal("session admission on the LAN control port is not built in this program yet"));
}

}  // namespace pn::pairing
