#pragma once
// The receiving side of a LAN pairing: arming an engine for a shown link,
// gating and running an inbound hello, and the opening line of a LAN
// control connection that decides what the connection is for.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "services/pairing/live/pump.hpp"

namespace pn {
class PairingService;
}

namespace pn::pairing {

inline constexpr std::int64_t kOpeningLineLimitMs = 60'000;
// After a quick-code answer, how long the seeker has to send its hello.
inline constexpr std::int64_t kQuickNextLineLimitMs = 10'000;

// This device's nearby identity when it has one (display name and type
// included); what the receiver and the sender sign with.
class LocalIdentitySource {
 public:
  virtual ~LocalIdentitySource() = default;
  virtual std::optional<LocalIdentity> local_identity() = 0;
};

struct ArmedOffer {
  SharedEngine engine;
  std::string link;  // with the placeholder address "0.0.0.0:53318"
};
ArmedOffer arm_offer(const LocalIdentity& me, EngineDeps deps);

// Hands a quick-send ceremony's end to quick share, when it is built in.
void report_quick_outcome(PairingService& service, const std::string& pairing_id, Mutex<PairingEngine>& engine,
                          const PumpOutcome& outcome);

// One inbound pairing over the wire whose pushed-back line is the hello;
// `carrier` names the wire for the visibility gate ("tcp", "ble"), and
// `source_id` the sender a quick-share window counts bad proofs by when no
// address names it (a BLE conn).
boost::asio::awaitable<PumpOutcome> receive_hello(std::shared_ptr<PairingService> service,
                                                  std::shared_ptr<LocalIdentitySource> identity,
                                                  std::shared_ptr<PairingWire> wire,
                                                  std::optional<boost::asio::ip::tcp::endpoint> source,
                                                  std::string_view carrier, std::string source_id = {});

// The connection task of one accepted LAN control connection.
// A quick-code question on an opened connection: answered when this device
// shows that code, then the seeker's hello on the same connection.
boost::asio::awaitable<Status> serve_quick_code(std::shared_ptr<PairingService> service,
                                                std::shared_ptr<LocalIdentitySource> identity,
                                                std::shared_ptr<PairingLineWire> wire, std::string line,
                                                std::optional<boost::asio::ip::tcp::endpoint> source);
boost::asio::awaitable<Status> serve_lan_connection(std::shared_ptr<PairingService> service,
                                                    std::shared_ptr<LocalIdentitySource> identity,
                                                    boost::asio::ip::tcp::socket socket,
                                                    std::optional<boost::asio::ip::tcp::endpoint> source);

}  // namespace pn::pairing
