// The friends refresh: the server's listing against the contacts store, the
// guard that never takes an empty-looking listing as proof that every
// friendship ended, the access-list mirror, and the pin of a friend's key
// on first sight.
#include <map>
#include <set>

#include "domain/crypto/contact_lookup.hpp"
#include "obs/log/log.hpp"
#include "services/discovery/unified/friend.hpp"
#include "session/friends/call.hpp"

namespace pn::friends {

namespace asio = boost::asio;

asio::awaitable<bool> FriendsService::mirror_device_acls(std::string account_id) {
  auto id = context_->identity();
  if (!id) co_return false;
  std::vector<std::string> before;
  {
    auto store = books_->contacts.lock();
    auto r = contact_store::get(*store, account_id);
    if (!r || r->level != ContactLevel::Friend) co_return false;
    before = r->device_acl;
  }
  auto call = begin_call();
  if (!call) co_return false;
  auto headers = signed_path(call->signer(), "GET", kAclPattern, account_id, now_s());
  auto served = co_await call->api->get_friend_device_acl(account_id, std::move(headers));
  if (!served) {
    log::debug(kTarget, {{"account", account_id}, {"error", served.error().display()}},
               "device-ACL mirror fetch failed (best-effort)");
    co_return false;
  }
  {
    auto store = books_->contacts.lock();
    auto r = contact_store::get(*store, account_id);
    // The user changed it while the request was out: theirs stands.
    if (!r || r->device_acl != before) co_return false;
    if (*served == before) co_return false;
    auto set = contact_store::set_device_acl(*store, account_id, *served, now_s(), id->device_id);
    if (!set) {
      log::debug(kTarget, {{"account", account_id}, {"error", set.error().display()}}, "device-ACL mirror write skipped");
      co_return false;
    }
  }
  if (auto p = persist_contacts(); !p)
    log::warn(kTarget, {{"error", p.error().display()}}, "persist after device-ACL mirror failed");
  co_return true;
}

asio::awaitable<bool> FriendsService::self_heal_friend(std::string account_id) {
  const auto failed = [&](const std::string& error) {
    log::warn(kTarget, {{"account", account_id}, {"error", error}}, "friend pin/self-heal failed (best-effort)");
  };
  auto call = begin_call();
  if (!call) {
    failed(call.error().display());
    co_return false;
  }
  auto key = co_await fetch_account_key(call->api, call->signer(), account_id);
  if (!key) {
    failed(key.error().display());
    co_return false;
  }
  auto pinned =
      pin_friend_key(*books_->contacts.lock(), account_id, *key, now_s(), call->id.device_id, PinAsker::SelfHeal);
  if (!pinned) {
    failed(pinned.error().display());
    co_return false;
  }
  if (*pinned == PinOutcome::KeptBlocked) {
    log::info(kTarget, {{"account", account_id}},
              "friend pin/self-heal skipped: the account is blocked on this device, and only the user's own "
              "acceptance makes it a friend again");
    co_return false;
  }
  if (auto p = persist_contacts(); !p) {
    failed(p.error().display());
    co_return false;
  }
  notify_friends_changed();
  co_await mirror_device_acls(account_id);
  follow_friends();
  if (context_->signal_registered()) friend_recv_sweep({account_id});
  co_return true;
}

void FriendsService::after_pin(const std::string& account_id) {
  runtime_->block_on(mirror_device_acls(account_id));
  follow_friends();
  if (context_->signal_registered()) friend_recv_sweep({account_id});
}

Result<std::vector<FriendSnapshotRow>> FriendsService::refresh_friends() {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto headers = signed_path(call->signer(), "GET", kFriendsPath, {}, now_s());
  auto listing = runtime_->block_on(call->api->list_friends(std::move(headers)));
  if (!listing) return fail(ServiceError::of_server(std::move(listing.error())).to_pn_error());
  // No more friends than the store can hold: each listed stranger costs a
  // key fetch, and the answer is the server's to make as long as it likes.
  if (listing->size() > kContactFieldCap) {
    log::warn(kTarget, {{"listed", std::to_string(listing->size())}, {"max", std::to_string(kContactFieldCap)}},
              "friends listing is longer than the contact store holds — the entries past the cap are left out");
    listing->resize(kContactFieldCap);
  }

  // New friends: listed, not a friend here (unknown, removed, or blocked,
  // which the pin leaves blocked).
  std::vector<std::string> fresh;
  {
    auto store = books_->contacts.lock();
    for (const auto& e : *listing)
      if (contact_store::level_of(*store, e.account) != ContactLevel::Friend) fresh.push_back(e.account);
  }
  // Each pin costs a key fetch: a listing of many strangers gets a few
  // pinned per refresh, the rest by the next ones.
  if (fresh.size() > kMaxPinsPerRefresh) {
    log::warn(kTarget, {{"new", std::to_string(fresh.size())}, {"max", std::to_string(kMaxPinsPerRefresh)}},
              "friends listing names more new friends than one refresh pins — the rest wait for the next refresh");
    fresh.resize(kMaxPinsPerRefresh);
  }
  for (const auto& account : fresh) (void)runtime_->block_on(self_heal_friend(account));

  // Ended friendships, unless the listing confirms none of the local pins.
  std::set<std::string> listed;
  for (const auto& e : *listing) listed.insert(e.account);
  std::vector<std::string> local = contact_store::friend_account_ids(*books_->contacts.lock());
  std::vector<std::string> removals;
  for (const auto& a : local)
    if (!listed.contains(a)) removals.push_back(a);
  const bool g1 = !removals.empty() && removals.size() == local.size();
  bool changed = false;
  if (g1) {
    log::warn(kTarget, {{"pinned", std::to_string(local.size())}, {"listed", std::to_string(listing->size())}},
              "friends listing confirms no local pin — refusing to converge removals (G1)");
  } else if (!removals.empty()) {
    for (const auto& account : removals) {
      tombstone_contact(*books_->contacts.lock(), account, now_s(), call->id.device_id);
      forget_friend_devices(account);
    }
    changed = true;
    follow_friends();
    if (auto p = persist_contacts(); !p)
      log::warn(kTarget, {{"error", p.error().display()}}, "persist after unfriend reconcile failed");
  }

  // Copied first: a range-for would hold the lock through the loop.
  const std::vector<std::string> mirrored = contact_store::friend_account_ids(*books_->contacts.lock());
  for (const auto& account : mirrored)
    if (runtime_->block_on(mirror_device_acls(account))) changed = true;

  const std::set<std::string> online =
      unified_ ? unified::friend_rows::online_accounts(*unified_) : std::set<std::string>{};
  std::vector<FriendSnapshotRow> rows;
  bool written_back = false;
  {
    auto store = books_->contacts.lock();
    for (const auto& e : *listing) {
      auto r = contact_store::get(*store, e.account);
      if (!e.username.empty() && r && r->level == ContactLevel::Friend) {
        const std::string cut = contact_store::truncate_to_128(e.username);
        if (r->handle != cut) {
          // In place: no new revision, not pushed by the field sync.
          store->fields.at(std::string(kContactFieldPrefix) + e.account).value["handle"] = cut;
          written_back = true;
        }
      }
      const std::string handle = !e.username.empty() ? e.username : (r ? r->handle : std::string());
      rows.push_back({e.account, handle, online.contains(e.account), r ? r->auto_accept : false});
    }
  }
  if (written_back) {
    changed = true;
    if (auto p = persist_contacts(); !p)
      log::warn(kTarget, {{"error", p.error().display()}}, "persist after display-handle write-back failed");
  }

  if (unified_) {
    for (const auto& row : rows) {
      if (row.handle.empty() || !unified::friend_rows::account_present(*unified_, row.account_id)) continue;
      unified::friend_rows::upsert_device_rows(*unified_, row.account_id, row.handle,
                                               friend_device_ids(row.account_id));
    }
  }
  if (changed) notify_friends_changed();
  if (g1) return friends_snapshot();
  context_->record_friend_reconcile(now_s());
  return rows;
}

}  // namespace pn::friends
