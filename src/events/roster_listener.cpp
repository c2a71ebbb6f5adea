#include "events/roster_listener.hpp"

#include "events/emitter.hpp"
#include "events/roster_device_row.hpp"

namespace pn::desktop {

void RosterChangeListener::on_roster_updated(std::vector<DeviceCert> devices) {
  std::string own_id;
  auto core = core_.lock();
  if (core)
    if (auto id = core->identity_manager().device_id()) own_id = std::move(*id);
  std::vector<RosterDeviceRow> rows;
  rows.reserve(devices.size());
  for (const auto& d : devices) {
    auto row = RosterDeviceRow::from_cert(d.body, false);
    if (!row) continue;
    row->is_self = !own_id.empty() && row->device_id == own_id;
    rows.push_back(std::move(*row));
  }
  if (core) adopt_synced_names(rows, core->link_book().load().profile);
  Json j = Json::object();
  j["roster"] = roster_rows_to_json(rows);
  events::emit_event(*app_, "onRosterUpdated", j);
}

void RosterChangeListener::on_account_revoked(std::string account_id, std::string handle) {
  Json j = Json::object();
  j["account_id"] = std::move(account_id);
  j["handle"] = std::move(handle);
  events::emit_event(*app_, "onAccountRevoked", j);
}

}  // namespace pn::desktop
