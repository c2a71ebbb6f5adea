#pragma once
// What the LAN sighting intake reads of the unified rows as device discovery
// keeps them.

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "ports/unified_device_listener.hpp"

namespace pn::discovery {

// Whether the device's row is on the LAN at exactly this control address.
bool row_on_lan_at(const std::vector<UnifiedDevice>& rows, const std::string& device_id,
                   const boost::asio::ip::tcp::endpoint& addr);

}  // namespace pn::discovery
