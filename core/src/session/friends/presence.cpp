// Friend presence and the signalling server's friend pushes: a report turns
// into the friend's unified rows and one event when its presence flips; a
// removed friendship is torn down here only when nothing runs with it and
// the connection's budget allows, the guarded refresh converges the rest.
#include <algorithm>

#include "obs/log/log.hpp"
#include "services/discovery/unified/friend.hpp"
#include "session/friends/friends_service.hpp"

namespace pn::friends {

namespace asio = boost::asio;

void FriendsService::apply_friend_presence(const std::string& account_id, bool online,
                                           const std::optional<std::vector<std::string>>& online_devices) {
  if (account_id.size() > kMaxAccountIdBytes) return;
  std::optional<std::string> name;
  {
    auto r = contact_store::get(*books_->contacts.lock(), account_id);
    if (!r || r->level != ContactLevel::Friend) return;
    if (!r->handle.empty()) name = r->handle;
  }
  const std::vector<std::string> known = friend_device_ids(account_id);
  std::optional<std::vector<std::string>> listed;
  if (online_devices) {
    std::vector<std::string> kept;
    std::vector<std::string> unknown;
    for (const auto& id : *online_devices) {
      if (std::find(known.begin(), known.end(), id) != known.end())
        kept.push_back(id);
      else if (!id.empty() && id.size() <= kMaxAccountIdBytes && unknown.size() < kMaxSoughtDevices)
        unknown.push_back(id);
    }
    // A list that names none of the known devices says nothing about them.
    if (online_devices->empty() || !kept.empty()) listed = std::move(kept);
    // A device the friend shared since its listing was fetched: fetched
    // again, so it gets its row and its relay listener.
    if (online && worth_relook(account_id, unknown)) relook_friend_devices(account_id, std::move(unknown));
  }
  if (!unified_) return;
  const bool was_present = unified::friend_rows::apply_presence(*unified_, account_id, name, online, listed, known);
  if (online != was_present) events_->notify_holding(FriendEvent::presence(account_id, online));
}

void FriendsService::on_heartbeat_presence(const server_api::FriendPresence& entry) {
  apply_friend_presence(entry.account, entry.online, entry.online_devices);
}

void FriendsService::push_removed(const std::string& account_id) {
  if (contact_store::level_of(*books_->contacts.lock(), account_id) != ContactLevel::Friend) return;
  for (const auto& device : friend_device_ids(account_id)) {
    if (peer_transfers_ && peer_transfers_->phase_of(device) != sm::PeerPhase::Idle) {
      log::warn(kTarget, {{"account", account_id}},
                "friend_removed push DEFERRED: a transfer with one of this friend's devices is running (list_friends "
                "converges it)");
      return;
    }
  }
  const std::uint32_t spent = removals_.load();
  if (spent >= kRemovalBudget) {
    log::warn(kTarget, {{"spent", std::to_string(spent)}, {"max", std::to_string(kRemovalBudget)}},
              "friend_removed push budget spent for this WS connection — refusing further push-driven teardowns (the "
              "G1-guarded list_friends refresh converges instead)");
    return;
  }
  auto id = context_->identity();
  if (!id) return;
  tombstone_contact(*books_->contacts.lock(), account_id, now_s(), id->device_id);
  removals_.fetch_add(1);
  forget_friend_devices(account_id);
  follow_friends();
  notify_friends_changed();
  if (auto p = persist_contacts(); !p)
    log::warn(kTarget, {{"error", p.error().display()}}, "persist after peer unfriend push failed");
}

asio::awaitable<void> FriendsService::on_push(signalling::SignalPush push) {
  const auto bounded = [](const std::string& id) { return !id.empty() && id.size() <= kMaxAccountIdBytes; };
  if (push.t == "friend_request") {
    if (bounded(push.from_account)) events_->notify(FriendEvent::request(push.from_account));
  } else if (push.t == "friend_accepted") {
    if (!bounded(push.account)) co_return;
    // Shown only once the friendship holds here: a push the server's own
    // listing does not back (or a blocked account's) changes nothing.
    if (co_await self_heal_friend(push.account))
      events_->notify(FriendEvent::accepted(push.account));
    else
      log::warn(kTarget, {{"account", push.account}},
                "friend_accepted push not shown: the account could not be pinned as a friend here");
  } else if (push.t == "friend_presence") {
    apply_friend_presence(push.account, push.online, push.online_devices);
  } else if (push.t == "friend_removed") {
    if (bounded(push.account)) push_removed(push.account);
  } else if (push.t == "offer_settled") {
    std::string status = push.status;
    if (status == "canceled") status = "cancelled";
    if (status != "cancelled" && status != "expired") status = "settled";
    if (offers_)
      offers_->dismiss_or_reprompt(push.offer_id, status);
    else
      log::debug(kTarget, {{"status", status}}, "offer_settled push left: no offer service takes it in this session");
  }
}

}  // namespace pn::friends
