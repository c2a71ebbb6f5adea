#pragma once
// The pump of one ceremony: feeds the peer's messages into the engine,
// sends what the engine answers, bounds the peer's silence (30 s a line)
// and the users' comparison, and commits the verified record.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "services/pairing/live/ceremony.hpp"

namespace pn {
class PairingService;
}

namespace pn::pairing {

struct PumpInputs {
  std::string pairing_id;
  std::optional<boost::asio::ip::tcp::endpoint> peer_addr;
  SharedEngine engine;
  std::shared_ptr<PairingWire> wire;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<NearbyPairingMessage> first;  // a receiver's hello
  bool inbound = false;                       // opened by the peer
};

// The peer's device id once the ceremony committed its record; nothing when
// it ended without one; the failure otherwise.
using PumpOutcome = Result<std::optional<std::string>>;

boost::asio::awaitable<PumpOutcome> run_pump(std::shared_ptr<PairingService> service, PumpInputs in);

// Commits a verified record, or for a quick-send ceremony claims the
// quick-share session instead. The peer id, nothing when refused.
std::optional<std::string> commit_or_claim(PairingService& svc, bool quick, const std::string& pairing_id,
                                           const std::optional<boost::asio::ip::tcp::endpoint>& addr,
                                           const PairingRecord& record);

// The failure step: a live engine aborts and (but in quick-send) the
// listener hears the error.
void fail_engine(Mutex<PairingEngine>& engine, const PairingError& error);

}  // namespace pn::pairing
