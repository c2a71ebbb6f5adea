// The friend LAN mirror: the last friend sightings, which keep a friend's
// account present on the LAN and are fed into the intake again while the
// unified list does not show them.
#include <algorithm>

#include "domain/crypto/contact_lookup.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/nearby/receive_loop.hpp"

namespace pn::friend_lan_mirror {

void record_sighting(CoreSession& s, const std::string& account_id, const NearbyDevice& device) {
  s.nearby_lan().record_friend_sighting(account_id, device);
  unified::friend_row::friend_lan_advert(s, account_id, device.control_addr);
}

void forget_device(CoreSession& s, const std::string& device_id) {
  if (auto account = s.nearby_lan().forget_friend_sighting(device_id)) unified::friend_row::friend_lan_lost(s, *account);
}

void forget_all(CoreSession& s) {
  const auto forgotten = s.nearby_lan().forget_friend_sightings();
  for (const auto& a : forgotten.accounts) unified::friend_row::friend_lan_lost(s, a);
  for (const auto& id : forgotten.rows_made) sightings::on_lan_lost(s, id);
}

bool needs_refeed(const std::vector<UnifiedDevice>& rows, const std::string& device_id, const NearbyDevice& held) {
  auto ep = sightings::parse_control_addr(held.control_addr);
  return ep && !sightings::row_on_lan_at(rows, device_id, *ep);
}

void refeed_pass(CoreSession& s) {
  if (!s.nearby_lan().scan_running()) {
    forget_all(s);
    return;
  }
  const auto own = s.identity_ids();
  for (const auto& [id, entry] : s.nearby_lan().friend_sightings()) {
    const std::string& account = entry.account_id;
    if (own && own->account_id == account) continue;
    bool friend_still = false;
    {
      auto c = s.contact_store.lock();
      auto rec = contact_store::get(c->fields, account);
      friend_still = rec && rec->level == contact_store::ContactLevel::Friend;
    }
    if (!friend_still) {
      forget_device(s, id);
      if (entry.row_made) sightings::on_lan_lost(s, id);
    }
  }
  const auto rows = s.list_unified_devices();
  std::vector<std::pair<std::string, FriendLanSighting>> due;
  for (auto& [id, e] : s.nearby_lan().friend_sightings())
    if (needs_refeed(rows, id, e.sighting)) due.emplace_back(id, std::move(e));
  for (auto& [id, e] : due) {
    if (friend_lan::device_belongs_to_account(s, e.account_id, id)) {
      sightings::on_lan_sighting(s, e.sighting, e.account_id, sightings::Origin::Refeed);
      s.nearby_lan().mark_friend_row_made(id);
    } else {
      unified::friend_row::friend_lan_advert(s, e.account_id, e.sighting.control_addr);
    }
  }
}

}  // namespace pn::friend_lan_mirror
