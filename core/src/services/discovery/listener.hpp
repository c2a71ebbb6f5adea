#pragma once
// What account discovery reports: a device of this account heard on the
// LAN (new, or from a new address), lost after 30 s of silence, or the
// discovery ended by a fault. The desktop implements it; so does the
// discovery hub that forwards to the desktop's listener.

#include <string>

#include <boost/asio/ip/udp.hpp>

#include "domain/pn_error.hpp"
#include "identity/cert/device_cert.hpp"

namespace pn {

struct AcceptedAdvert {
  std::string device_id;             // lowercase hex SHA-256 of the certified device key
  SignedCertBody cert;               // as the advert carried it
  boost::asio::ip::udp::endpoint control_addr;    // the sender's IP, port 53318
  boost::asio::ip::udp::endpoint discovery_addr;  // the sender's IP, port 53317
};

class DiscoveryListener {
 public:
  virtual ~DiscoveryListener() = default;
  virtual void on_peer_appeared(AcceptedAdvert advert) = 0;
  virtual void on_peer_lost(std::string device_id) = 0;
  virtual void on_discovery_stopped(PnError error) = 0;
};

}  // namespace pn
