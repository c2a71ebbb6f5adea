#pragma once
// The nearby receiver's lifecycle: the start binds the LAN data-plane server
// (53317) and the control listener (53318) and spawns the accept loop; the
// slot holds the running receiver until a stop, which closes both listeners
// before it returns and empties the slot, so a later start binds them
// again. A start while one runs fails with "nearby receiver already running".

#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/thread/one_shot.hpp"
#include "ports/transports/listener_health.hpp"
#include "services/sessions/live_receivers.hpp"
#include "services/sessions/receiver/accept.hpp"
#include "services/sessions/receiver/receiver_state.hpp"

namespace pn::transports::lan {
class DataPlaneServer;
}

namespace pn::sessions::lifecycle {

struct ReceiverPorts {
  boost::asio::ip::address bind_ip = boost::asio::ip::address_v4::any();
  std::uint16_t data = 53317;
  std::uint16_t control = 53318;
};

// Everything the start needs, gathered by the core session.
struct ReceiverStart {
  std::filesystem::path download_dir;
  std::shared_ptr<IncomingSessionListener> session_listener;
  std::shared_ptr<IncomingNearbyListener> incoming_listener;
  std::vector<std::uint8_t> tls_cert_der;
  crypto::SecretBytes tls_key_der;
  std::shared_ptr<AcceptContext> context;  // filled but for what the start binds
  std::function<std::shared_ptr<const AcceptContext>()> current_context;  // optional, see AcceptShared
  std::shared_ptr<NearbyReceiver> receiver;  // its data path is set by the start
  std::shared_ptr<accept::PairingLines> pairing;
  std::filesystem::path scratch_root;  // empty: the download directory's partial folder
  // Processes known to have ended (the data folder's previous holder): their
  // partial folders go at the start.
  std::vector<long> ended_processes;
  ReceiverPorts ports;
  // Where the running receiver is registered while it runs; none: nowhere.
  ReceiverList* receivers = nullptr;
  // Optional: the related device that proved itself at this address; with
  // the data plane's live sessions, whom the control port gives precedence.
  std::function<std::optional<std::string>(const boost::asio::ip::address&)> related_at;
};

// Raised when the accept loop has ended and let its listener go.
using AcceptLoopEnd = OneShot;

struct RunningNearbyReceiver {
  std::filesystem::path download_dir;
  boost::asio::ip::tcp::endpoint bound_addr;    // the data plane
  boost::asio::ip::tcp::endpoint control_addr;  // the control listener
  std::shared_ptr<NearbyReceiver> receiver;
  std::shared_ptr<IncomingSessionListener> session_listener;
  std::shared_ptr<IncomingNearbyListener> incoming_listener;
  std::shared_ptr<transports::lan::DataPlaneServer> server;
  std::shared_ptr<ListenerHealth> health;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<AcceptLoopEnd> accept_end;
};

// What a receive driver takes before it serves a session.
struct NearbyReceiverContext {
  std::filesystem::path download_dir;
  boost::asio::ip::tcp::endpoint bound_addr;
  std::shared_ptr<NearbyReceiver> receiver;
  std::shared_ptr<IncomingSessionListener> session_listener;
  std::shared_ptr<IncomingNearbyListener> incoming_listener;
  // The control listener: the "lan-host" candidates name its port, since a
  // sender dials them as control addresses and probes the session there.
  boost::asio::ip::tcp::endpoint control_addr;
};

class ReceiverSlot {
 public:
  // Protocol "nearby receiver already running" while one runs (whichever
  // start made it), and nothing is touched.
  Result<RunningNearbyReceiver> start(ReceiverStart start, boost::asio::any_io_executor executor);
  // Protocol "no running Nearby receiver to drive a BLE session".
  Result<NearbyReceiverContext> running_context();
  bool running();
  // Closes both listeners (the accept loop ends, the data plane stops) and
  // empties the slot; blocks until both are closed (at most 5 s for the
  // accept loop), so never on a runtime worker. A second stop does nothing.
  void stop();

 private:
  struct Held {
    RunningNearbyReceiver running;
    // The only strong handle of the receiver the registry lists.
    std::shared_ptr<LiveReceiver> live;
  };
  Mutex<std::optional<Held>> slot_{"nearby receiver lock"};
  std::atomic<bool> starting_{false};
};

// One "lan-host" candidate for the address and port, when an address is known.
std::optional<control::Candidate> lan_candidate(std::optional<boost::asio::ip::address_v4> addr, std::uint16_t port);

}  // namespace pn::sessions::lifecycle
