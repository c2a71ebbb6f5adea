#include "peer_wifi/helpers.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <cstring>

#include <fmt/format.h>

namespace pn::desktop::peer_wifi {

namespace {

constexpr std::array<std::uint8_t, 3> kOui{0x02, 0x50, 0x4E};

struct Parsed {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<Parsed> parse_ip(std::string_view text) {
  const std::string s(text.substr(0, text.find('%')));
  Parsed p;
  if (inet_pton(AF_INET, s.c_str(), p.bytes.data()) == 1) {
    p.v4 = true;
    return p;
  }
  if (inet_pton(AF_INET6, s.c_str(), p.bytes.data()) == 1) return p;
  return std::nullopt;
}

bool dialable(const Parsed& p) {
  const auto& b = p.bytes;
  if (p.v4) {
    const bool zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return !zero && !broadcast && b[0] != 127 && (b[0] & 0xF0) != 0xE0;
  }
  static const std::array<std::uint8_t, 16> any{};
  std::array<std::uint8_t, 16> loop{};
  loop[15] = 1;
  if (b == any || b == loop) return false;
  if (b[0] == 0xFF) return false;                       // ff00::/8
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return true;
}

}  // namespace

Snapshot derive_snapshot(const ProbeResult& probe) {
  Snapshot s;
  const bool usable = probe.radio == WifiRadioState::On && !probe.hotspot_on;
  s.caps.can_host_ap = usable;
  s.caps.native_group = usable;
  s.caps.host_keeps_sta = s.caps.join_keeps_sta = probe.radio != WifiRadioState::Absent;
  switch (probe.radio) {
    case WifiRadioState::On: s.lanes.host_ap = usable ? LaneState{LaneReady{}} : LaneState{LaneUnavailable{}}; break;
    case WifiRadioState::OffSwitchable:
      s.lanes.host_ap = LaneDisabled{LaneDisabledReason::RadioOff, LaneAssist::Auto};
      break;
    case WifiRadioState::OffLocked:
      s.lanes.host_ap = LaneDisabled{LaneDisabledReason::RadioOff, LaneAssist::Unassisted};
      break;
    case WifiRadioState::Absent: break;
  }
  return s;
}

std::string group_name(std::span<const std::uint8_t, 4> b) {
  return fmt::format("PN-{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

bool is_group_name(std::string_view t) {
  if (t.size() != 11 || !t.starts_with("PN-")) return false;
  return std::all_of(t.begin() + 3, t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string passphrase(const std::function<std::array<std::uint8_t, 20>()>& random) {
  std::string out;
  while (out.size() < 20) {
    for (std::uint8_t b : random()) {
      if (b >= 4 * kPassphraseAlphabet.size()) continue;
      out.push_back(kPassphraseAlphabet[b % kPassphraseAlphabet.size()]);
      if (out.size() == 20) break;
    }
  }
  return out;
}

InformationElement group_name_element(std::string_view name) {
  InformationElement e{{kOui.begin(), kOui.end()}, 1, {0x01}};
  e.value.insert(e.value.end(), name.begin(), name.end());
  return e;
}

std::optional<std::string> advertised_name(const std::vector<InformationElement>& elements) {
  for (const auto& e : elements) {
    if (e.oui.size() != 3 || !std::equal(e.oui.begin(), e.oui.end(), kOui.begin()) || e.oui_type != 1) continue;
    if (e.value.empty() || e.value[0] != 0x01) return std::nullopt;
    std::string name(e.value.begin() + 1, e.value.end());
    // The group name form is ASCII, so any UTF-8 text of that form is too.
    return is_group_name(name) ? std::optional(name) : std::nullopt;
  }
  return std::nullopt;
}

bool is_dialable(std::string_view address) {
  auto p = parse_ip(address);
  return p && dialable(*p);
}

std::optional<EndpointPair> choose_endpoint_pair(const std::vector<EndpointPair>& pairs) {
  std::optional<EndpointPair> first;
  for (const auto& pair : pairs) {
    auto l = parse_ip(pair.local), r = parse_ip(pair.remote);
    if (!l || !r || !dialable(*l) || !dialable(*r)) continue;
    EndpointPair cut{pair.local.substr(0, pair.local.find('%')), pair.remote.substr(0, pair.remote.find('%'))};
    if (l->v4 && r->v4) return cut;
    if (!first) first = cut;
  }
  return first;
}

}  // namespace pn::desktop::peer_wifi
