#pragma once
// The radio's small conversions: Bluetooth addresses and conn ids, UUID
// texts, the control service's UUIDs and beacons found in advertisements,
// and the texts of GATT statuses.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble_radio/ble_stack.hpp"

namespace pn::desktop::ble_radio {

using Uuid = std::array<std::uint8_t, 16>;

// The control service and its characteristics, in text form. They differ
// only in their second byte pair: 2 service, 3 RX, 4 TX; 5 marks the UUIDs
// that carry a beacon for advertisers without service data.
inline constexpr std::string_view kServiceUuid = "5f3a0002-9c41-4e7b-8d26-b1e04a7c93d5";
inline constexpr std::string_view kRxUuid = "5f3a0003-9c41-4e7b-8d26-b1e04a7c93d5";
inline constexpr std::string_view kTxUuid = "5f3a0004-9c41-4e7b-8d26-b1e04a7c93d5";

// Six upper-case hexadecimal pairs joined by ":", most significant first,
// of the address's low 48 bits.
std::string format_bt_address(std::uint64_t address);
std::optional<std::uint64_t> parse_bt_address(std::string_view text);
// 32 hexadecimal digits once the hyphens are dropped, read in text order.
std::optional<Uuid> parse_uuid_text(std::string_view text);
// The service UUID, all zero when its text does not read.
Uuid service_uuid();
// The bytes after `uuid` (in little-endian order) at the start of `data`.
std::optional<std::vector<std::uint8_t>> match_service_data(std::span<const std::uint8_t> data, const Uuid& uuid);
// The control beacon an advertisement carries: a service-data section of
// the control service first, else a beacon-carrying UUID of its lists.
std::optional<std::vector<std::uint8_t>> find_beacon(const std::vector<AdSection>& sections);
// The service-data section that advertises `beacon`, or none for an empty one.
std::vector<AdSection> beacon_sections(std::span<const std::uint8_t> beacon);

// "GattCommunicationStatus(1)".
std::string gatt_status_text(GattStatus status);
// Nothing for success; else "{label} returned GattCommunicationStatus(n) "
// with "(transient)" for an unreachable peer.
std::optional<std::string> gatt_status_error(GattStatus status, std::string_view label);

// The conn id in a session text "BluetoothLE#BluetoothLE<local>-<remote>".
std::optional<std::string> conn_id_of_session(std::string_view session);

}  // namespace pn::desktop::ble_radio
