// The friend relations over the account server: requests, answers, blocks,
// the key listing and the device access list, each signed with this
// device's key and followed by its local effect once the server agreed.
#include "domain/error_code/error_code.hpp"
#include "obs/log/log.hpp"
#include "session/friends/call.hpp"
#include "services/account_link/link_service.hpp"
#include "wires/server_api/paths.hpp"

namespace pn::friends {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Wraps a server failure as a ServiceError and keeps its kind, so a caller further up can still
// tell one refusal from another. list_friend_devices needs that to recognise a friendship the
// server no longer holds.
template <class T>
ServiceResult<T> lift(server_api::ServerResult<T> got) {
  if (!got) return refuse(ServiceError::of_server(std::move(got.error())));
  // A void result has no value to move out, so the branch is picked at compile time and the
  // dereference is never instantiated for it.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*got);
}

// The last step before a public verb returns: the ServiceError becomes a PnError and its kind can
// no longer be inspected in the service's own terms. Use it after lift, once nothing more has to
// branch on the failure.
template <class T>
Result<T> to_result(ServiceResult<T> got) {
  if (!got) return fail(got.error().to_pn_error());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*got);
}

}  // namespace

// Gets an account's key without needing a local pin, which is why both the first pin in
// self_heal_friend and an accepted request go through it. The result is not stored here; the
// caller hands it to pin_friend_key.
asio::awaitable<ServiceResult<crypto::PublicKey32>> FriendsService::fetch_account_key(std::shared_ptr<FriendsApi> api,
                                                                                     Signer signer,
                                                                                     std::string account_id) {
  auto headers = signed_path(signer, "GET", kKeysPattern, account_id, now_s());
  auto keys = lift(co_await api->get_friend_keys(account_id, std::move(headers)));
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  co_return served_account_key(account_id, keys->account_pubkey);
}

// Needs an existing pin, unlike fetch_account_key: the served listing goes through
// usable_device_keys together with the pinned key. The store lock is a temporary that ends with
// its own statement, so it is not held across the co_await.
asio::awaitable<ServiceResult<std::vector<FriendDeviceKey>>> FriendsService::fetch_friend_keys(Call call,
                                                                                          std::string account_id) {
  // The pin is read before the request: a listing is never taken on its own word.
  auto pinned = contact_store::account_pubkey(*books_->contacts.lock(), account_id);
  if (!pinned) co_return std::unexpected(std::move(pinned.error()));
  auto headers = signed_path(call.signer(), "GET", kKeysPattern, account_id, now_s());
  auto keys = lift(co_await call.api->get_friend_keys(account_id, std::move(headers)));
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  co_return usable_device_keys(account_id, *pinned, *keys);
}

// Returns the account id the request went to, which for a handle is the one the directory
// resolved. Nothing is written to the contacts store here, so the other side is not a friend on
// this device until a key is pinned.
Result<std::string> FriendsService::send_friend_request(const std::string& handle_or_username) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  const FriendTarget target = friend_target(handle_or_username);
  const Signer signer = call->signer();
  // The coroutine captures locals by reference. That holds because block_on keeps this frame, and
  // the lambda itself, alive until the coroutine has finished; spawning it detached would leave
  // the references dangling.
  return runtime_->block_on([&]() -> asio::awaitable<Result<std::string>> {
    std::string to = target.text;
    // An input already recognised as an account id skips the directory and goes into the body as
    // it stands.
    if (!target.account) {
      auto headers = account_link::service::resolve_headers(signer.account_id, signer.device_id, target.text,
                                                            now_s(), signer.seed);
      auto resolved = lift(co_await call->api->resolve_handle(target.text, std::move(headers)));
      if (!resolved) co_return fail(resolved.error().to_pn_error());
      to = std::move(*resolved);
    }
    auto body = signed_body(json{{"to_account", to}}, signer, "POST", kRequestPath, now_s());
    auto sent = lift(co_await call->api->send_friend_request(std::move(body)));
    if (!sent) co_return fail(sent.error().to_pn_error());
    co_return to;
  }());
}

Result<std::vector<server_api::FriendRequestEntry>> FriendsService::list_friend_requests() {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto headers = signed_path(call->signer(), "GET", kRequestsPath, {}, now_s());
  return to_result(lift(runtime_->block_on(call->api->list_friend_requests(std::move(headers)))));
}

// Sends the answer first and, on acceptance, fetches the key in the same coroutine. The store is
// touched after both have succeeded, so a failed request leaves no pin behind. A decline pins
// nothing and notifies nobody, but still ends in persist_contacts.
Status FriendsService::respond_friend_request(const std::string& account_id, bool accept) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  const Signer signer = call->signer();
  auto answered = runtime_->block_on([&]() -> asio::awaitable<ServiceResult<std::optional<crypto::PublicKey32>>> {
    auto body = signed_body(json{{"accept", accept}, {"from_account", account_id}}, signer, "POST", kRespondPath,
                            now_s());
    auto sent = lift(co_await call->api->respond_friend_request(std::move(body)));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // An empty optional means the decline was delivered, which keeps it apart from the error case.
    // The code after block_on pins on a present key and does not look at accept again.
    if (!accept) co_return std::optional<crypto::PublicKey32>{};
    auto key = co_await fetch_account_key(call->api, signer, account_id);
    if (!key) co_return std::unexpected(std::move(key.error()));
    co_return std::optional<crypto::PublicKey32>(*key);
  }());
  if (!answered) return fail(answered.error().to_pn_error());
  if (*answered) {
    // UserAccepted marks this as the user's own decision. The SelfHeal asker used by the refresh
    // leaves a blocked account blocked, while an acceptance may turn it into a friend again.
    auto pinned = pin_friend_key(*books_->contacts.lock(), account_id, **answered, now_s(), call->id.device_id,
                                 PinAsker::UserAccepted);
    if (!pinned) return fail(pinned.error().to_pn_error());
    notify_friends_changed();
  }
  auto persisted = persist_contacts();
  // Runs outside the coroutine above because after_pin calls block_on itself. It also runs when
  // persisting failed: the pin is already in memory, and the caller still gets the persist status.
  if (*answered) after_pin(account_id);
  return persisted;
}

// The server goes first: if it refuses, the local contact and its devices stay as they were. After
// it agrees, the contact is tombstoned and its devices forgotten before follow_friends and the
// listeners run, so both see the friendship already ended.
Status FriendsService::unfriend(const std::string& account_id) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto headers = signed_path(call->signer(), "DELETE", kFriendPattern, account_id, now_s());
  auto done = lift(runtime_->block_on(call->api->remove_friend(account_id, std::move(headers))));
  if (!done) return fail(done.error().to_pn_error());
  tombstone_contact(*books_->contacts.lock(), account_id, now_s(), call->id.device_id);
  forget_friend_devices(account_id);
  follow_friends();
  notify_friends_changed();
  return persist_contacts();
}

// Lifting a block does not bring the friendship back. The record ends as the same kind of
// tombstone unfriend writes, and the account becomes a friend again through a new pin.
Status FriendsService::unblock_account(const std::string& account_id) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto headers = signed_path(call->signer(), "DELETE", kBlockPattern, account_id, now_s());
  auto done = lift(runtime_->block_on(call->api->unblock_account(account_id, std::move(headers))));
  if (!done) return fail(done.error().to_pn_error());
  tombstone_contact(*books_->contacts.lock(), account_id, now_s(), call->id.device_id);
  forget_friend_devices(account_id);
  notify_friends_changed();
  return persist_contacts();
}

Status FriendsService::block_account(const std::string& account_id) {
  // The id travels in the JSON body here, not in a path, so its length is checked by hand before a
  // client is even asked for.
  if (account_id.empty() || account_id.size() > kMaxAccountIdBytes)
    return fail(PnError::invalid_argument(
        fmt::format("an account id is 1 to {} bytes, not {}", kMaxAccountIdBytes, account_id.size())));
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto body = signed_body(json{{"account", account_id}}, call->signer(), "POST", kBlocksPath, now_s());
  auto done = lift(runtime_->block_on(call->api->block_account(std::move(body))));
  if (!done) return fail(done.error().to_pn_error());
  // The blocked level outlasts later refreshes: if the server still lists the account,
  // self_heal_friend gets KeptBlocked and leaves it alone.
  block_contact(*books_->contacts.lock(), account_id, now_s(), call->id.device_id);
  forget_friend_devices(account_id);
  follow_friends();
  notify_friends_changed();
  return persist_contacts();
}

// Replaces the recorded devices with the served ones on success. One failure gets special
// treatment, the server's FriendNotFound, which starts a refresh; the others go back to the caller
// unchanged and leave the recorded devices alone.
Result<std::vector<FriendDeviceKey>> FriendsService::list_friend_devices(const std::string& account_id) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto keys = runtime_->block_on(fetch_friend_keys(std::move(*call), account_id));
  if (keys) {
    std::vector<FriendDevice> devices;
    for (const auto& k : *keys) devices.emplace_back(k.device_id, k.x25519);
    // Recorded and served: the listing is what the friend discloses now.
    set_friend_devices(account_id, std::move(devices));
    return std::move(*keys);
  }
  // The outer kind is tested first, since the server part describes the failure only when the
  // error came from the server.
  const bool unlisted = keys.error().kind == ServiceError::Kind::Server &&
                        keys.error().server.kind == ServerApiError::Kind::FriendNotFound;
  if (!unlisted) return fail(keys.error().to_pn_error());
  // The server no longer holds the friendship: the guarded refresh
  // converges this device on its listing (it keeps a sole friend), and the
  // caller reads why, whatever the refresh kept.
  if (auto r = refresh_friends(); !r)
    log::debug(kTarget, {{"account", account_id}, {"error", r.error().display()}},
               "refresh after an unlisted friend failed (best-effort)");
  // The caller gets this error whether the refresh worked or not. With three local friends and one
  // unlisted, the refresh tombstones that one; with a single friend, one removal out of one trips
  // its guard and the pin stays, yet the message is the same.
  return fail(PnError(ErrorKind::InvalidArgument,
                      fmt::format("account {} is no longer a friend: the friendship was ended (removed, or this "
                                  "account was blocked)",
                                  account_id) +
                          error_code::marker(kFriendNotFoundCode)));
}

// Reads the server's list and leaves the local copy alone; mirror_device_acls is the one that
// copies it into the store.
Result<std::vector<std::string>> FriendsService::get_friend_device_acl(const std::string& account_id) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto headers = signed_path(call->signer(), "GET", kAclPattern, account_id, now_s());
  return to_result(lift(runtime_->block_on(call->api->get_friend_device_acl(account_id, std::move(headers)))));
}

Status FriendsService::set_friend_device_acl(const std::string& account_id, const std::vector<std::string>& ids) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  // A non-friend is refused before the server's list changes: the local
  // write would fail after it, with nothing rolled back.
  if (auto known = contact_store::require_contact(*books_->contacts.lock(), account_id); !known)
    return fail(known.error().to_pn_error());
  // The signature covers the filled-in path, with the account id in it, not the pattern.
  const std::string path = server_api::fill_path(kAclPattern, {account_id}).value_or(std::string());
  auto body = signed_body(json{{"device_ids", ids}}, call->signer(), "PUT", path, now_s());
  auto done = lift(runtime_->block_on(call->api->put_friend_device_acl(account_id, std::move(body))));
  if (!done) return fail(done.error().to_pn_error());
  // The identity is read again after the round trip, so an account that went away meanwhile stops
  // here, before the local write.
  auto id = context_->identity();
  if (!id) return fail(PnError::no_account());
  // This write is also what a mirror_device_acls already in flight looks for: it compares the list
  // with the one it read before its request and drops the served one when they differ.
  if (auto set = contact_store::set_device_acl(*books_->contacts.lock(), account_id, ids, now_s(), id->device_id); !set)
    return fail(set.error().to_pn_error());
  notify_friends_changed();
  return persist_contacts();
}

// A purely local setting: no request is sent, so it checks running() itself instead of going
// through begin_call, and it works without a server client.
Status FriendsService::set_friend_auto_accept(const std::string& account_id, bool auto_accept) {
  if (!running()) return fail(ErrorKind::Internal, std::string(kNotRunning));
  auto id = context_->identity();
  if (!id) return fail(PnError::no_account());
  {
    // One lock spans the read, the change and the merge, so no other writer can slip in between
    // and be overwritten by an older record. The scope ends before listeners are notified and the
    // store is persisted.
    auto store = books_->contacts.lock();
    auto record = contact_store::require_contact(*store, account_id);
    if (!record) return fail(record.error().to_pn_error());
    record->auto_accept = auto_accept;
    merge_contact_field(*store, *record, now_s(), id->device_id);
  }
  notify_friends_changed();
  return persist_contacts();
}

}  // namespace pn::friends
