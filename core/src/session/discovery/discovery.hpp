#pragma once
// Device discovery as the other families take it: the unified device
// registry and discovery's sockets for a service that opens one of its own,
// each a narrow interface of its own.

#include "session/discovery/discovery_sockets.hpp"
#include "session/discovery/unified_devices.hpp"
