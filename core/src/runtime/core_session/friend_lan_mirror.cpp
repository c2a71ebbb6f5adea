// The friend LAN mirror: the last friend sightings, which keep a friend's
// account present on the LAN and are fed into the intake again while the
// unified list does not show them.
#include <algorithm>
#include <set>

#include "domain/crypto/contact_lookup.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/nearby/receive_loop.hpp"

namespace pn::friend_lan_mirror {

using namespace std::chrono_literals;

namespace {
constexpr auto kRefeedPeriod = 30s;

}  // namespace

void record_sighting(CoreSession& s, const std::string& account_id, const NearbyDevice& device) {
  s.nearby_lan.friend_sightings.lock()->insert(device.device_id, FriendLanSighting{account_id, device, false});
  unified::friend_row::friend_lan_advert(s, account_id, device.control_addr);
}

void forget_device(CoreSession& s, const std::string& device_id) {
  std::string account;
  {
    auto g = s.nearby_lan.friend_sightings.lock();
    auto it = g->map.find(device_id);
    if (it == g->map.end()) return;
    account = it->second.account_id;
    g->erase(device_id);
    for (const auto& [id, e] : g->map)
      if (e.account_id == account) return;
  }
  unified::friend_row::friend_lan_lost(s, account);
}

void forget_all(CoreSession& s) {
  std::vector<std::string> made;
  std::set<std::string> accounts;
  {
    auto g = s.nearby_lan.friend_sightings.lock();
    for (const auto& [id, e] : g->map) {
      if (e.row_made) made.push_back(id);
      accounts.insert(e.account_id);
    }
    g->map.clear();
    g->order.clear();
  }
  for (const auto& a : accounts) unified::friend_row::friend_lan_lost(s, a);
  for (const auto& id : made) sightings::on_lan_lost(s, id);
}

bool needs_refeed(const std::vector<UnifiedDevice>& rows, const std::string& device_id, const NearbyDevice& held) {
  auto ep = sightings::parse_control_addr(held.control_addr);
  return ep && !sightings::row_on_lan_at(rows, device_id, *ep);
}

void refeed_pass(CoreSession& s) {
  bool running = false;
  {
    auto g = s.nearby_lan.service.lock();
    running = *g && (*g)->is_started();
  }
  if (!running) {
    forget_all(s);
    return;
  }
  std::vector<std::tuple<std::string, std::string, bool>> entries;
  {
    auto g = s.nearby_lan.friend_sightings.lock();
    for (const auto& key : g->order)
      if (auto it = g->map.find(key); it != g->map.end()) entries.emplace_back(key, it->second.account_id, it->second.row_made);
  }
  const auto own = s.identity_ids();
  for (const auto& [id, account, made] : entries) {
    if (own && own->account_id == account) continue;
    bool friend_still = false;
    {
      auto c = s.contact_store.lock();
      auto rec = contact_store::get(c->fields, account);
      friend_still = rec && rec->level == contact_store::ContactLevel::Friend;
    }
    if (!friend_still) {
      forget_device(s, id);
      if (made) sightings::on_lan_lost(s, id);
    }
  }
  const auto rows = s.list_unified_devices();
  std::vector<std::pair<std::string, FriendLanSighting>> due;
  {
    auto g = s.nearby_lan.friend_sightings.lock();
    for (const auto& key : g->order)
      if (auto it = g->map.find(key); it != g->map.end() && needs_refeed(rows, key, it->second.sighting))
        due.emplace_back(key, it->second);
  }
  for (auto& [id, e] : due) {
    if (friend_lan::device_belongs_to_account(s, e.account_id, id)) {
      sightings::on_lan_sighting(s, e.sighting, e.account_id, sightings::Origin::Refeed);
      auto g = s.nearby_lan.friend_sightings.lock();
      if (auto it = g->map.find(id); it != g->map.end()) it->second.row_made = true;
    } else {
      unified::friend_row::friend_lan_advert(s, e.account_id, e.sighting.control_addr);
    }
  }
}

boost::asio::awaitable<void> refeed_task(std::weak_ptr<CoreSession> weak, std::shared_ptr<std::atomic<bool>> stop) {
  std::shared_ptr<Clock> clock;
  if (auto s = weak.lock()) clock = s->clock_handle();
  if (!clock) co_return;
  for (;;) {
    if (!co_await clock->sleep_for(kRefeedPeriod)) co_return;
    if (stop->load()) co_return;
    auto s = weak.lock();
    if (!s) co_return;
    refeed_pass(*s);
  }
}

}  // namespace pn::friend_lan_mirror
