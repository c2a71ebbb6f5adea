#pragma once
// Device discovery as the other families take it: the unified device
// registry, discovery's sockets for a service that opens one of its own and
// the reading of a row's LAN address, each a narrow interface of its own.

#include "session/discovery/discovery_sockets.hpp"
#include "session/discovery/lan_rows.hpp"
#include "session/discovery/unified_devices.hpp"
