#pragma once
// Account discovery's reports: a device of this account sent a valid
// advert, fell silent, or discovery stopped with an error.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"

namespace pn {

// An account advert that passed its checks.
struct AcceptedAdvert {
  std::string device_id;
  std::vector<std::uint8_t> cert_body;  // CBOR
  std::vector<std::uint8_t> cert_sig;   // the account's signature
  boost::asio::ip::tcp::endpoint control_addr;    // the sender with port 53318
  boost::asio::ip::udp::endpoint discovery_addr;  // the sender with port 53317
};

class DiscoveryListener {
 public:
  virtual ~DiscoveryListener() = default;
  virtual void on_peer_appeared(AcceptedAdvert advert) = 0;
  virtual void on_peer_lost(std::string device_id) = 0;
  virtual void on_discovery_stopped(PnError error) = 0;
};

}  // namespace pn
