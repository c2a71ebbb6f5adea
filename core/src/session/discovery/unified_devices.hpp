#pragma once
// The unified device list as the roster verbs and the account services
// touch it (device discovery's rows and listener).

#include <memory>
#include <string>
#include <vector>

#include "ports/unified_device_listener.hpp"

namespace pn {

class UnifiedDevices {
 public:
  virtual ~UnifiedDevices() = default;
  // The device ids of the rows that have one.
  virtual std::vector<std::string> device_ids() = 0;
  // Sets (online) or clears the relay presence of the device's row; an
  // online device may take the name as its display name.
  virtual void set_server_presence(const std::string& device_id, bool online, const std::string& name) = 0;
  // Drops the rows of a friend ("contact." + account id) after the local wipe.
  virtual void drop_friend_rows(const std::string& contact_key) = 0;
  // The rows as they stand, in no particular order (list_unified_devices).
  virtual std::vector<UnifiedDevice> snapshot() = 0;
  // Replaces the listener the changes are delivered to ("unified listener lock").
  virtual void set_listener(std::shared_ptr<UnifiedDeviceListener> listener) = 0;
};

}  // namespace pn
