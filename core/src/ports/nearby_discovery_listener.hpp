#pragma once
// Nearby discovery's reports: a device announced itself on the local
// network, fell silent, or discovery stopped with an error.

#include <optional>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn {

struct NearbyDevice {
  std::string device_id;
  std::string display_name;
  std::string device_type;
  std::string advertised_tls_cert_fp;
  std::string control_addr;
  // Carried by the announce (cleaned); the page is not told of them.
  std::optional<std::string> identity_token;
  std::optional<std::vector<std::string>> friend_tokens;
};

class NearbyDiscoveryListener {
 public:
  virtual ~NearbyDiscoveryListener() = default;
  virtual void on_device_appeared(NearbyDevice device) = 0;
  virtual void on_device_lost(std::string device_id) = 0;
  // Another advert of a device already seen, from `control_addr`: it is
  // still there (at that address, as far as an advert says).
  virtual void on_device_seen_again(const std::string& device_id, const std::string& control_addr) {
    (void)device_id;
    (void)control_addr;
  }
  virtual void on_discovery_stopped(PnError error) = 0;
  // A device already heard announced its id from another address (a few per
  // id): anyone may name any id, so the address is no more than a lead.
  virtual void on_device_heard_elsewhere(NearbyDevice) {}
  // Nothing came from `control_addr` for the stale window, while the id is
  // still heard from elsewhere: whatever that address showed has lapsed
  // (another source naming the same id is no sign of the device there).
  virtual void on_device_silent_at(const std::string& device_id, const std::string& control_addr) {
    (void)device_id;
    (void)control_addr;
  }
};

}  // namespace pn
