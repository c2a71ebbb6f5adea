/*
 * Runs the sending side of a pairing, from a fresh engine to the reported outcome.
 * spawn_nearby_dial starts run_lan_dial in the background; that connects and passes the socket to
 * run_on_tcp, which wraps it as a line wire for run_on_wire. There the ceremony is registered, the
 * hello is sent and the pump runs. Failures before the pump are put into the engine with
 * fail_engine as well as returned.
 */
#include "services/pairing/live/sender.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "services/pairing/live/receiver.hpp"
#include "services/pairing/pairing_service.hpp"
#include "transports/lan/control_net.hpp"

namespace pn::pairing {

namespace asio = boost::asio;

SendingSession new_session(PairingMode mode, const LocalIdentity& me, EngineDeps deps) {
  auto engine = PairingEngine::sender(mode, me, std::move(deps));
  SendingSession s;
  // Read before the engine is moved into shared ownership on the way out.
  s.pairing_id = engine.pairing_id_text();
  s.mode = mode;
  s.engine = share_engine(std::move(engine));
  return s;
}

asio::awaitable<PumpOutcome> run_on_tcp(std::shared_ptr<PairingService> service, SendingSession session,
                                        asio::ip::tcp::socket socket, asio::ip::tcp::endpoint target) {
  auto wire = PairingLineWire::create(std::move(socket), target);
  wire->track_outgoing(service->outgoing_lines);
  // The ceremony keeps the target's IP with kPairingLanPort, whatever port was dialled.
  auto run = run_on_wire(std::move(service), std::move(session), wire,
                         asio::ip::tcp::endpoint(target.address(), kPairingLanPort));
  co_return co_await std::move(run);
}

asio::awaitable<PumpOutcome> run_on_wire(std::shared_ptr<PairingService> service, SendingSession session,
                                         std::shared_ptr<PairingWire> wire,
                                         std::optional<asio::ip::tcp::endpoint> peer_addr_in) {
  PairingCeremony ceremony;
  ceremony.peer_addr = peer_addr_in;
  ceremony.engine = session.engine;
  ceremony.ended = session.engine->lock()->ended_flag();
  ceremony.sender = wire->detached_sender();
  auto stop = ceremony.stop;
  auto peer_addr = ceremony.peer_addr;
  // Registered before the hello goes out, so the ceremony can already be found by its id when the
  // peer's first answer arrives.
  if (auto r = service->register_ceremony(session.pairing_id, std::move(ceremony)); !r) {
    fail_engine(*session.engine, r.error());
    co_return std::unexpected(r.error().to_pn_error());
  }
  PumpOutcome outcome;
  // The engine lock lasts for this statement only and is not held while the send below is
  // suspended. With no hello pending, `sent` keeps its success value and the pump starts directly.
  auto hello = session.engine->lock()->take_pending_hello();
  PairingResult<void> sent{};
  if (hello) {
    NearbyPairingMessage first = std::move(*hello);
    sent = co_await wire->send(std::move(first));
  }
  if (!sent) {
    fail_engine(*session.engine, sent.error());
    outcome = std::unexpected(sent.error().to_pn_error());
  } else {
    // No first message and false, where receive_hello passes the hello it has read and true: this
    // side has yet to receive anything.
    PumpInputs in{session.pairing_id, peer_addr, session.engine, wire, stop, {}, false};
    outcome = co_await run_pump(service, std::move(in));
  }
  (void)service->take_ceremony(session.pairing_id);
  if (session.mode == PairingMode::QuickSend) report_quick_outcome(*service, session.pairing_id, *session.engine, outcome);
  co_return outcome;
}

asio::awaitable<PumpOutcome> run_lan_dial(std::shared_ptr<PairingService> service,
                                          std::shared_ptr<transports::lan::ControlDialer> dialer,
                                          SendingSession session, asio::ip::tcp::endpoint target) {
  auto socket = co_await dialer->dial_control_raw(target);
  if (!socket) {
    auto error = PairingError::transport(
        fmt::format("connect nearby-pair {}: {}", transports::lan::addr_text(target), socket.error().message()));
    // No ceremony exists yet and run_on_wire is not reached, so the engine is failed and the
    // quick-share outcome reported here.
    fail_engine(*session.engine, error);
    PumpOutcome failed = std::unexpected(error.to_pn_error());
    if (session.mode == PairingMode::QuickSend) report_quick_outcome(*service, session.pairing_id, *session.engine, failed);
    co_return failed;
  }
  // Copied because the next line moves the session away.
  const std::string id = session.pairing_id;
  auto outcome = co_await run_on_tcp(service, std::move(session), std::move(*socket), target);
  (void)service->take_ceremony(id);
  co_return outcome;
}

std::string spawn_nearby_dial(asio::any_io_executor executor, std::shared_ptr<transports::lan::ControlDialer> dialer,
                              std::shared_ptr<PairingService> service, SendingSession session,
                              asio::ip::address target_ip) {
  // Copied before the session moves into the task. The task takes what it needs as by-value
  // parameters, since it outlives this call, and its result is discarded: a failed dial shows in
  // the engine, not in the returned id.
  std::string id = session.pairing_id;
  // On a strand: the pump races its inbox against a timer.
  asio::co_spawn(
      asio::make_strand(executor),
      [](std::shared_ptr<PairingService> svc, std::shared_ptr<transports::lan::ControlDialer> d, SendingSession s,
         asio::ip::tcp::endpoint target) -> asio::awaitable<void> {
        (void)co_await run_lan_dial(std::move(svc), std::move(d), std::move(s), target);
      }(std::move(service), std::move(dialer), std::move(session),
        asio::ip::tcp::endpoint(target_ip, kPairingLanPort)),
      asio::detached);
  return id;
}

}  // namespace pn::pairing
