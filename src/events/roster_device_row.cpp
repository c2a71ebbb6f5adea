#include "events/roster_device_row.hpp"

#include <algorithm>
#include <climits>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"

namespace pn::desktop {

namespace {
// A system's name as a device publishes it is a word, not a text.
constexpr std::size_t kOsNameCap = 32;
}  // namespace

std::expected<RosterDeviceRow, DesktopError> RosterDeviceRow::from_cert(crypto::ByteView body, bool is_self) {
  auto cert = CertBody::from_cbor(body);
  if (!cert) return std::unexpected(DesktopError::from_pn_error(cert.error()));
  RosterDeviceRow row;
  row.v = cert->v;
  row.device_key = encoding::to_hex(cert->did);
  row.device_id = encoding::to_hex(crypto::sha256(cert->did));
  row.account_key = encoding::to_hex(cert->aid);
  row.name = cert->name;
  row.device_type = cert->type;
  row.enrolled_at = cert->enrolled;
  row.is_self = is_self;
  return row;
}

Json RosterDeviceRow::to_json() const {
  Json j = Json::object();
  j["v"] = v;
  j["deviceKey"] = device_key;
  j["deviceId"] = device_id;
  j["accountKey"] = account_key;
  j["name"] = name;
  j["deviceType"] = device_type;
  j["enrolledAt"] = enrolled_at;
  j["isSelf"] = is_self;
  j["last_active_at"] = 0;
  j["last_active_at_rev"] = 0;
  j["last_active_at_writer"] = "";
  j["avatar"] = nullptr;
  j["deviceTypeHint"] = nullptr;
  j["os"] = os ? Json(*os) : Json(nullptr);
  return j;
}

Json roster_rows_to_json(const std::vector<RosterDeviceRow>& rows) {
  Json a = Json::array();
  for (const auto& r : rows) a.push_back(r.to_json());
  return a;
}

void adopt_synced_names(std::vector<RosterDeviceRow>& rows, const ProfileFields& profile) {
  for (auto& row : rows) {
    if (const auto os = profile.fields.find("device." + row.device_id + ".os");
        os != profile.fields.end() && !os->second.value.empty() && os->second.value.size() <= kOsNameCap)
      row.os = os->second.value;
    const auto it = profile.fields.find("device." + row.device_id + ".display_name");
    if (it == profile.fields.end() || it->second.value.empty()) continue;
    // Revisions are the writer's Unix seconds (or one above the last).
    const std::uint64_t cap = static_cast<std::uint64_t>(INT64_MAX / 1000);
    const auto written_ms = static_cast<std::int64_t>(std::min(it->second.rev, cap)) * 1000;
    if (written_ms > row.enrolled_at) row.name = it->second.value;
  }
}

}  // namespace pn::desktop
