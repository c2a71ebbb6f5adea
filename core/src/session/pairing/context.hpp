#pragma once
// What the nearby pairing service asks of the program: this device's keys
// as pairings show them, the books a new pairing updates, where a device was
// seen over Bluetooth LE and a place to run its tasks. The addresses a device is known at on
// other lanes it asks of the peers service.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "services/pairing/engine/pairing_engine.hpp"
#include "services/pairing/live/sender.hpp"

namespace pn::nearby_pairing {

class NearbyPairingContext {
 public:
  virtual ~NearbyPairingContext() = default;
  // This device's nearby keys, with the name and type its certificate
  // signs (empty when it has none); nothing without a nearby identity.
  virtual std::optional<pairing::LocalIdentity> local_identity() = 0;
  // The LAN address this device advertises on.
  virtual std::optional<boost::asio::ip::tcp::endpoint> advertised_lan_addr() = 0;
  // A peer just paired: the books that list devices take it in.
  virtual void merge_paired_device(const std::string& peer_id) = 0;
  // A device takes pairing hellos only while it is visible nearby.
  virtual bool discoverable() = 0;
  // Whether the device is related to this one (paired, of this account, a
  // friend's).
  virtual bool related_to(const std::string& device_id) = 0;
  // The radio address a Bluetooth LE alias was last seen at.
  virtual Result<std::string> ble_address_for_alias(const std::string& device_id) = 0;
  // Runs a task on the core runtime until it ends or the program closes.
  virtual void spawn(boost::asio::awaitable<void> task) = 0;
  // The core runtime's executor; none once the program closed.
  virtual std::optional<boost::asio::any_io_executor> executor() = 0;
};

}  // namespace pn::nearby_pairing
