#include "ble_radio/text.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace pn::desktop::ble_radio {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Uuid little_endian(const Uuid& u) {
  Uuid r;
  std::reverse_copy(u.begin(), u.end(), r.begin());
  return r;
}

}  // namespace

std::string format_bt_address(std::uint64_t a) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", (a >> 40) & 0xFF, (a >> 32) & 0xFF, (a >> 24) & 0xFF,
                     (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<std::uint64_t> parse_bt_address(std::string_view text) {
  std::uint64_t v = 0;
  int parts = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = text.find(':', pos);
    const std::string_view part = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (part.size() != 2 || hex_digit(part[0]) < 0 || hex_digit(part[1]) < 0 || ++parts > 6) return std::nullopt;
    v = (v << 8) | static_cast<std::uint64_t>(hex_digit(part[0]) * 16 + hex_digit(part[1]));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (parts != 6) return std::nullopt;
  return v;
}

std::optional<Uuid> parse_uuid_text(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != '-') digits.push_back(c);
  if (digits.size() != 32) return std::nullopt;
  Uuid u{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

Uuid service_uuid() { return parse_uuid_text(kServiceUuid).value_or(Uuid{}); }

std::optional<std::vector<std::uint8_t>> match_service_data(std::span<const std::uint8_t> data, const Uuid& uuid) {
  const Uuid le = little_endian(uuid);
  if (data.size() < 16 || !std::equal(le.begin(), le.end(), data.begin())) return std::nullopt;
  return std::vector<std::uint8_t>(data.begin() + 16, data.end());
}

std::optional<std::vector<std::uint8_t>> find_beacon(const std::vector<AdSection>& sections) {
  const Uuid service = service_uuid();
  for (const auto& s : sections) {
    if (s.type != 0x21 || s.data.size() > 4096) continue;
    if (auto b = match_service_data(s.data, service)) return b;
  }
  // 128-bit service UUID lists (incomplete and complete), each UUID little-endian.
  for (const auto& s : sections) {
    if (s.type != 0x06 && s.type != 0x07) continue;
    for (std::size_t off = 0; off + 16 <= s.data.size(); off += 16) {
      Uuid u;
      std::reverse_copy(s.data.begin() + static_cast<std::ptrdiff_t>(off),
                        s.data.begin() + static_cast<std::ptrdiff_t>(off + 16), u.begin());
      const bool family = u[0] == service[0] && u[1] == service[1] && u[2] == 0x00 && u[3] == 0x05 &&
                          u[4] == service[4] && u[5] == service[5];
      if (!family || u[6] != 0x41) continue;
      std::vector<std::uint8_t> beacon;
      if (u[7] & 0x01) beacon.push_back(0x02);
      beacon.insert(beacon.end(), u.begin() + 8, u.end());
      return beacon;
    }
  }
  return std::nullopt;
}

std::vector<AdSection> beacon_sections(std::span<const std::uint8_t> beacon) {
  if (beacon.empty()) return {};
  const Uuid le = little_endian(service_uuid());
  AdSection s{0x21, {le.begin(), le.end()}};
  s.data.insert(s.data.end(), beacon.begin(), beacon.end());
  return {s};
}

std::string gatt_status_text(GattStatus status) {
  return fmt::format("GattCommunicationStatus({})", static_cast<int>(status));
}

std::optional<std::string> gatt_status_error(GattStatus status, std::string_view label) {
  if (status == GattStatus::Success) return std::nullopt;
  return fmt::format("{} returned {} {}", label, gatt_status_text(status),
                     status == GattStatus::Unreachable ? "(transient)" : "");
}

std::optional<std::string> conn_id_of_session(std::string_view session) {
  constexpr std::string_view prefix = "BluetoothLE#BluetoothLE";
  if (session.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(session[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return std::nullopt;
  const std::size_t dash = session.rfind('-');
  if (dash == std::string_view::npos || dash < prefix.size()) return std::nullopt;
  auto a = parse_bt_address(session.substr(dash + 1));
  if (!a) return std::nullopt;
  return format_bt_address(*a);
}

}  // namespace pn::desktop::ble_radio
