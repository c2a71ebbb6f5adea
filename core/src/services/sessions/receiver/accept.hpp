#pragma once
// The control accept loop of a running receiver and what each accepted
// connection does before admission: the opening line under a 60 s limit, a
// leading seal-salt advert answered, pairing lines handed to the pairing
// service, everything else wrapped as a LAN control wire and admitted.
// Connections still in their opening lines hold slots of their own, and one
// stalled there past a short delay gives its slot to a newcomer at the cap,
// so silent peers cannot keep a real hello out; a newcomer with no slot waits
// in a bounded line for one. Admitted sessions (consent cards, transfers) are
// counted apart, against their own cap, and those past it hear why. Both
// count by host, as the data plane does: a related device at an address it
// proved itself at as that device, any other source with the rest of its
// /24 (its /64); and a related device's newcomer at the cap takes a
// stranger's opening slot before it is ever refused.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "ports/transports/listener_health.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "transports/lan/control_net.hpp"
#include "transports/lan/server/gate.hpp"
#include "transports/lan/server/waiting_line.hpp"

namespace pn::sessions::accept {

inline constexpr std::chrono::milliseconds kAcceptSlice{200};
inline constexpr std::chrono::seconds kOpeningLineLimit{60};
inline constexpr std::size_t kMaxConnectionTasks = 64;  // admitted sessions
// Admitted sessions of one host: one peer's cards and transfers can never
// take the room every other device needs.
inline constexpr std::size_t kMaxSessionsPerSource = 8;
inline constexpr std::string_view kTooManySessions = "too-many-sessions";
inline constexpr std::size_t kMaxOpeningConnections = 64;
inline constexpr std::size_t kOpeningPerSource = 8;
inline constexpr std::chrono::seconds kOpeningShedAfter{3};
// Connections past those slots wait in line rather than being closed unheard:
// a sender's many sessions at once are each read and answered. One host may
// fill no more of the line than leaves the cap's worth with its slots.
inline constexpr std::size_t kOpeningWaiting = 64;
inline constexpr std::size_t kOpeningWaitingPerSource = kMaxOpeningConnections - kOpeningPerSource;
inline constexpr std::chrono::seconds kOpeningWaitLimit{5};
inline constexpr std::string_view kSilentPeer = "control peer sent no opening line (silent peer / slowloris)";

// Serves a connection whose opening line is a pairing or quick-code line.
class PairingLines {
 public:
  virtual ~PairingLines() = default;
  virtual boost::asio::awaitable<Status> serve(boost::asio::ip::tcp::socket socket, std::string first_line,
                                               boost::asio::ip::tcp::endpoint peer) = 0;
};

struct AcceptShared {
  std::shared_ptr<const AcceptContext> context;
  // Optional: the context a new connection is served with from now on (an
  // account rotation replaces it while the loop runs); none: `context`.
  std::function<std::shared_ptr<const AcceptContext>()> current_context;
  std::shared_ptr<NearbyReceiver> receiver;
  std::shared_ptr<ListenerHealth> health;
  std::shared_ptr<PairingLines> pairing;  // optional
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<Clock> clock;
  // The runtime's own executor: each connection task runs on a strand of
  // it. Empty: the accept loop's executor.
  boost::asio::any_io_executor executor;
  // Admitted sessions.
  std::shared_ptr<std::atomic<std::size_t>> live_tasks = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t max_tasks = kMaxConnectionTasks;
  // Admitted sessions by host, each held to `max_per_source`.
  std::shared_ptr<Mutex<std::map<std::string, std::size_t>>> per_source =
      std::make_shared<Mutex<std::map<std::string, std::size_t>>>("admitted per source lock");
  std::size_t max_per_source = kMaxSessionsPerSource;
  // Optional: the related device (paired, of this account, a friend's) that
  // proved itself at this address, if any.
  std::function<std::optional<std::string>(const boost::asio::ip::address&)> peer_at;
  // Connections in their opening lines, and those waiting for a slot among
  // them; made by the loop when empty.
  std::shared_ptr<transports::lan::WaitingLine> opening;
};

// The opening-line slots and their line, as the loop makes them when
// `AcceptShared::opening` is empty.
std::shared_ptr<transports::lan::WaitingLine> make_opening_line(
    std::shared_ptr<Clock> clock,
    std::function<std::optional<std::string>(const boost::asio::ip::address&)> peer_at = {});

// Runs until the stop flag is set or a rebind is due with no target known.
// Start it on a strand: its accept races a timer, and on a multi-threaded
// executor the two branches would run at once.
boost::asio::awaitable<void> run_accept_loop(AcceptShared shared,
                                             std::shared_ptr<transports::lan::ControlListener> first);

// The stream's first line within 60 s; Transport kSilentPeer past it.
boost::asio::awaitable<Result<std::string>> read_opening_line(Clock& clock, boost::asio::ip::tcp::socket& stream,
                                                              std::chrono::milliseconds limit = kOpeningLineLimit);

struct PeekedSalt {
  std::array<std::uint8_t, 16> salt{};
  std::optional<::pn::sessions::SaltMac> mac;  // present only with a hex mac and a time stamp
  control::SealSaltAdv advert;
};
// Nothing for a line without the text "seal-salt", one that is not a
// seal-salt object (or the same four values as an array), or a salt that is
// not 16 bytes of hex.
std::optional<PeekedSalt> peek_seal_salt(std::string_view line);
std::optional<std::string> encode_seal_salt_reply(const control::SealSaltAdv& advert);

// One accepted connection, to its end; `slot` is its place among the
// connections in their opening lines, left once they are read.
boost::asio::awaitable<Status> run_connection(AcceptShared shared, boost::asio::ip::tcp::socket socket,
                                              boost::asio::ip::tcp::endpoint peer,
                                              std::shared_ptr<transports::lan::ConnectionSlot> slot = nullptr);

}  // namespace pn::sessions::accept
