// Profile changes: the revision rule, the save of the account link, and the
// change handed to profile gossip, which tells the account's other devices.
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/profile_gossip/gossip.hpp"

namespace pn {

namespace {

constexpr std::string_view kAccountTarget = "pn::svc::account";

}  // namespace

LinkStatus CoreSession::server_link_status() {
  return link_cells.status(account_link::load_link_state(*storage_, link_memo), last_heartbeat_s.load(), *clock_);
}

Result<std::string> CoreSession::server_base_url() { return link_cells.base_url(); }

std::optional<std::string> CoreSession::synced_field(const std::string& name) {
  const LinkState link = account_link::load_link_state(*storage_, link_memo);
  auto it = link.profile.fields.find(name);
  if (it == link.profile.fields.end() || it->second.value.empty()) return std::nullopt;
  return it->second.value;
}

bool CoreSession::apply_profile_field(const std::string& name, const std::string& value) {
  auto r = apply_profile_field_checked(name, value);
  return r && *r;
}

Result<bool> CoreSession::change_server_link(const std::function<bool(LinkState&)>& change) {
  // One writer at a time from the snapshot to the save, so two writers
  // cannot each save a link without the other's change.
  auto order = profile_write_.lock();
  LinkState link = account_link::load_link_state(*storage_, link_memo);
  if (!change(link)) return false;
  if (auto r = account_link::save_link_state(*storage_, link_memo, link); !r) return fail(r.error());
  return true;
}

Result<bool> CoreSession::apply_profile_field_checked(const std::string& name, const std::string& value) {
  const std::int64_t now = clock_->unix_now_ms() / 1000;
  auto changed = change_server_link([&](LinkState& link) {
    std::uint64_t rev = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
    if (auto it = link.profile.fields.find(name); it != link.profile.fields.end()) {
      const std::uint64_t next = it->second.rev == UINT64_MAX ? UINT64_MAX : it->second.rev + 1;
      rev = std::max(rev, next);
    }
    if (!link.profile.merge_field(name, value, rev, now)) return false;
    link.refresh_from_profile();
    return true;
  });
  if (!changed) log::warn(kAccountTarget, {{"key", name}}, "profile field persist failed: {}", changed.error().message());
  return changed;
}

bool CoreSession::publish_profile_change(const std::string& name, const std::string& value) {
  auto r = publish_profile_change_checked(name, value);
  return r && *r;
}

Result<bool> CoreSession::publish_profile_change_checked(const std::string& name, const std::string& value) {
  auto applied = apply_profile_field_checked(name, value);
  if (!applied || !*applied) return applied;
  notify_roster_listener();
  profile_gossip_->queue_change(name);
  return true;
}

}  // namespace pn
