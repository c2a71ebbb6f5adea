#pragma once
// The Bluetooth LE service as the other families take it: the rows its
// links give the device list, and what a send to a paired device asks of
// its link, each a narrow interface of its own.

#include "session/ble/device_rows.hpp"
#include "session/ble/send_links.hpp"
