#pragma once
// Three small answers over account stores that other services call with
// the store's data in hand: the share links that have not expired, whether
// a roster holds another device, and the first live saved group.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/record/stores.hpp"

namespace pn::outbound {

// Copies of the shares whose expiry is after `now_ms` (a revoked one too),
// sizes fitted to the names; the last stored record first.
std::vector<ShareInfo> unexpired_shares(const std::vector<ShareInfo>& shares, std::uint64_t now_ms);

// Whether any key of the device table differs from `device_id`.
template <class DeviceTable>
bool has_other_device(const DeviceTable& devices, std::string_view device_id) {
  for (const auto& [key, entry] : devices) {
    (void)entry;
    if (key.size() != device_id.size() || key != device_id) return true;
  }
  return false;
}

// The first group, in ascending key order, whose "group." field decodes
// (`lookup(map, id)` gives the group, or none for an undecodable or removed
// one).
template <class Group, class Lookup>
std::optional<Group> first_live_group(const std::map<std::string, VersionedField>& fields, Lookup lookup) {
  constexpr std::string_view kPrefix = "group.";
  for (const auto& [key, field] : fields) {
    (void)field;
    if (key.size() < kPrefix.size() || std::string_view(key).substr(0, kPrefix.size()) != kPrefix) continue;
    if (std::optional<Group> g = lookup(fields, std::string_view(key).substr(kPrefix.size()))) return g;
  }
  return std::nullopt;
}

}  // namespace pn::outbound
