#pragma once
// The nearby pairing as the page, the shell's exit and the tools drive it:
// what the session hands out instead of the service.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "ports/pairing_listener.hpp"

namespace pn::nearby_pairing {

class PairingVerbs {
 public:
  virtual ~PairingVerbs() = default;
  virtual void set_listener(std::shared_ptr<PairingListener> listener) = 0;
  // Arms the receiving engine behind a shown pairing link; the link.
  virtual Result<std::string> show_link() = 0;
  // A "sas" pairing with the peer over the LAN; its pairing id at once.
  virtual Result<std::string> begin(const std::string& peer_device_id) = 0;
  // A "qr" pairing with the device whose code was scanned.
  virtual Result<std::string> begin_from_qr(const std::string& qr_text) = 0;
  // A "sas" pairing with a device seen over Bluetooth LE.
  virtual Result<std::string> begin_over_ble(const std::string& device_id) = 0;
  virtual Status confirm_sas(const std::string& pairing_id, const std::vector<std::string>& words) = 0;
  virtual void cancel(const std::string& pairing_id) = 0;
  // Waits at most `limit` for the pairing lines queued for peers to be
  // written; false if some are left. Never on a runtime thread.
  virtual bool drain_lines(std::chrono::milliseconds limit) = 0;
  // Serves pairing connections on the LAN control port (53318 unless `bind`
  // names another) until the stop; the bind's error.
  virtual Result<boost::asio::ip::tcp::endpoint> start_receiver(
      std::optional<boost::asio::ip::tcp::endpoint> bind) = 0;
};

}  // namespace pn::nearby_pairing
