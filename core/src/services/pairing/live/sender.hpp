#pragma once
// The sending side of a LAN pairing: the session with its hello, the run
// over a connected TCP stream, and the dial task that connects first.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "services/pairing/live/pump.hpp"

namespace pn {
class PairingService;
namespace transports::lan {
class ControlDialer;
}
}  // namespace pn

namespace pn::pairing {

struct SendingSession {
  SharedEngine engine;
  std::string pairing_id;
  PairingMode mode = PairingMode::Sas;
};

SendingSession new_session(PairingMode mode, const LocalIdentity& me, EngineDeps deps);

// Registers the ceremony, writes the hello, runs the pump, takes the
// ceremony out again.
boost::asio::awaitable<PumpOutcome> run_on_tcp(std::shared_ptr<PairingService> service, SendingSession session,
                                               boost::asio::ip::tcp::socket socket,
                                               boost::asio::ip::tcp::endpoint target);

// The same over any pairing wire (a BLE link's lines).
boost::asio::awaitable<PumpOutcome> run_on_wire(std::shared_ptr<PairingService> service, SendingSession session,
                                                std::shared_ptr<PairingWire> wire,
                                                std::optional<boost::asio::ip::tcp::endpoint> peer_addr);

// Connects to the target's control port and runs the session over it; a
// connection that fails is reported through the listener.
boost::asio::awaitable<PumpOutcome> run_lan_dial(std::shared_ptr<PairingService> service,
                                                 std::shared_ptr<transports::lan::ControlDialer> dialer,
                                                 SendingSession session, boost::asio::ip::tcp::endpoint target);

// Spawns run_lan_dial on the executor (port 53318) and returns the pairing id at once.
std::string spawn_nearby_dial(boost::asio::any_io_executor executor,
                              std::shared_ptr<transports::lan::ControlDialer> dialer,
                              std::shared_ptr<PairingService> service, SendingSession session,
                              boost::asio::ip::address target_ip);

}  // namespace pn::pairing
