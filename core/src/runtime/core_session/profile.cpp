// Profile changes: the revision rule, the save of the account link, and the
// change handed to profile gossip, which tells the account's other devices.
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/account_server/account_server.hpp"
#include "session/account_server/link_book.hpp"
#include "services/profile_gossip/gossip.hpp"

namespace pn {

namespace {

constexpr std::string_view kAccountTarget = "pn::svc::account";

}  // namespace

std::shared_ptr<recovery::EscrowServer> CoreSession::escrow_server() const { return account_server_->escrow_server(); }

LinkStatus CoreSession::server_link_status() { return link_book_->status(); }

Result<std::string> CoreSession::server_base_url() { return link_book_->base_url(); }

std::optional<std::string> CoreSession::synced_field(const std::string& name) { return link_book_->synced_field(name); }

bool CoreSession::apply_profile_field(const std::string& name, const std::string& value) {
  auto r = apply_profile_field_checked(name, value);
  return r && *r;
}

Result<bool> CoreSession::change_server_link(const std::function<bool(LinkState&)>& change) {
  return link_book_->change(change);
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
