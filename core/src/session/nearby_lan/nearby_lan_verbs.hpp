#pragma once
// Nearby discovery as the page's commands and the tools drive it: the
// visibility switch, the advertiser, whether the user's scan runs, and the
// page's listener.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "services/discovery/nearby/visibility.hpp"

namespace pn::nearby_lan {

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
