#pragma once
// Nearby discovery as the page's commands and the tools drive it: the
// visibility switch, the advertiser, whether the user's scan runs, and the
// page's listener; and this device's nearby identity.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "services/discovery/nearby/visibility.hpp"

namespace pn::nearby_lan {

struct LocalNearbyIdentity {
  std::string display_name;  // may be empty
  std::string device_type;   // "desktop" unless the certificate says otherwise
  std::string tls_fingerprint;
  std::string device_id;
  crypto::PublicKey32 device_pub{};
};

class NearbyLanVerbs {
 public:
  virtual ~NearbyLanVerbs() = default;
  // Whether this device shows itself to nearby devices, and until when.
  virtual const std::shared_ptr<nearby::NearbyVisibility>& visibility() const = 0;
  // The slot's address, else this device's LAN IPv4 with port 53318.
  virtual Result<boost::asio::ip::tcp::endpoint> advertised_addr() = 0;
  // The advertiser when an address is known, else the LAN address watch.
  virtual void start_advertising(bool address_known) = 0;
  virtual void stop_advertiser() = 0;
  // False while the friend-lane scan owns the scan.
  virtual bool is_discovering() = 0;
  // The page's listener; the one it replaced is dropped after the lock.
  virtual void set_page_listener(std::shared_ptr<NearbyDiscoveryListener> page) = 0;
};

}  // namespace pn::nearby_lan
