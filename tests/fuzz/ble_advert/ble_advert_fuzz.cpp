// Fuzzes the readers an advertisement heard on the radio goes through before
// anything is known of its sender: the input read as raw advertisement data
// (length, type, data structures) into sections, the control beacon found in
// them, the beacon's token and mark, the conn id text of an address, and
// the beacon written back as the service-data section. Beyond crashes: a
// beacon written as a section is found again unchanged, and a token read
// from a beacon is the beacon's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "ble_radio/text.hpp"
#include "wires/ble/rendezvous.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "ble_advert_fuzz: %s\n", what);
  std::abort();
}

using pn::desktop::ble_radio::AdSection;

// Raw advertisement data: each structure is its length (type and data),
// its type, then its data; a zero length or a cut structure ends the read.
std::vector<AdSection> sections_of(std::span<const std::uint8_t> raw) {
  std::vector<AdSection> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t len = raw[at];
    if (len == 0 || at + 1 + len > raw.size()) break;
    AdSection s;
    s.type = raw[at + 1];
    s.data.assign(raw.begin() + static_cast<std::ptrdiff_t>(at + 2), raw.begin() + static_cast<std::ptrdiff_t>(at + 1 + len));
    out.push_back(std::move(s));
    at += 1 + len;
  }
  return out;
}

void check_token(std::span<const std::uint8_t> beacon) {
  auto token = pn::wires::ble::sighted_token(beacon);
  require(token.has_value() == (beacon.size() >= 8), "a beacon of 8 bytes or more reads as a token");
  if (!token) return;
  const std::size_t from = token->marked ? 1 : 0;
  require(!token->marked || (beacon.size() > 8 && beacon[0] == 0x02), "only a longer beacon led by 0x02 is marked");
  require(std::equal(token->token.begin(), token->token.end(), beacon.begin() + static_cast<std::ptrdiff_t>(from)),
          "the token is the beacon's bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto sections = sections_of(input);
  if (auto beacon = pn::desktop::ble_radio::find_beacon(sections)) check_token(*beacon);
  check_token(input);

  if (size >= 8) {
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < 8; ++i) address = (address << 8) | data[i];
    const auto text = pn::desktop::ble_radio::format_bt_address(address);
    const auto back = pn::desktop::ble_radio::parse_bt_address(text);
    require(back && *back == (address & 0xFFFFFFFFFFFFULL), "a conn id reads back as its address");
  }
  (void)pn::desktop::ble_radio::parse_bt_address(std::string_view(reinterpret_cast<const char*>(data), size));

  // A beacon this device writes is found again as it was.
  const auto beacon = input.first(std::min<std::size_t>(size, 20));
  const auto written = pn::desktop::ble_radio::beacon_sections(beacon);
  if (!beacon.empty()) {
    auto found = pn::desktop::ble_radio::find_beacon(written);
    require(found && std::equal(found->begin(), found->end(), beacon.begin(), beacon.end()),
            "a written beacon is found unchanged");
  }
  return 0;
}
