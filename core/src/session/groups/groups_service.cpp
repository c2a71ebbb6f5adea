/*
 * Runs the group verbs against the account server and keeps the local group store in step with it.
 * A verb takes a client and an identity from begin_call, signs its requests with that identity,
 * and leaves the local store untouched until refresh merges the server's list. The changing verbs
 * therefore end in refresh_logged, and do so before looking at their own result, because a request
 * that failed partway may still have changed something. Reads such as list and get_group answer
 * from the store without a request.
 */
#include "session/groups/groups_service.hpp"

#include <algorithm>
#include <set>

#include "domain/crypto/server_contract.hpp"
#include "obs/log/log.hpp"
#include "services/friends/relations.hpp"
#include "wires/server_api/paths.hpp"

namespace pn::groups {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kGroupsPath = "/api/v1/groups";
constexpr std::string_view kGroupPattern = "/api/v1/groups/{}";
constexpr std::string_view kMembersPattern = "/api/v1/groups/{}/members";
constexpr std::string_view kMemberPattern = "/api/v1/groups/{}/members/{}";

// The seed is handed over as a view of the identity's own, so keep the identity alive while the
// signer is in use. The verbs do so by holding it in their Call.
friends::Signer signer_of(const GroupsIdentity& id) {
  return friends::Signer{id.account_id, id.device_id, id.device_seed.span()};
}

// The headers of a GET or DELETE of a path already filled in.
server_api::SignedHeaders signed_headers(const GroupsIdentity& id, std::string_view method, const std::string& path,
                                         std::int64_t ts) {
  // The same timestamp goes into the signed message and into the headers; two separate clock reads
  // could differ and the signature would no longer match.
  const std::string message = server_contract::request_signing_message(id.account_id, "", method, path, ts);
  return {id.device_id, server_contract::sign_base64(crypto::as_bytes(message), id.device_seed.span()), ts};
}

// A segment that cannot stay in its place in the path is refused before
// anything is signed or sent.
server_api::ServerResult<std::string> path_of(std::string_view pattern,
                                              std::initializer_list<std::string_view> segments) {
  return server_api::fill_path(pattern, segments);
}

PnError group_failure(ServerApiError e) { return GroupError::of_server(std::move(e)).to_pn_error(); }

}  // namespace

GroupsService::GroupsService(GroupsParts parts)
    : clock_(std::move(parts.clock)),
      runtime_(std::move(parts.runtime)),
      store_(std::move(parts.store)),
      context_(std::move(parts.context)),
      server_(std::move(parts.server)),
      relations_(std::move(parts.relations)),
      events_(std::move(parts.events)) {}

// The flag is checked when a call begins. Stopping refuses new calls but does not interrupt one
// that is already past begin_call.
void GroupsService::start() { running_.store(true); }
void GroupsService::async_stop() { running_.store(false); }

// Whole seconds, rounded down and never negative: 1999 ms gives 1, and a clock set before 1970
// gives 0.
std::int64_t GroupsService::now_s() const { return std::max<std::int64_t>(0, clock_->unix_now_ms() / 1000); }

// Takes the client and the identity together, so one verb signs all its requests as the same
// account even if the context's identity changes while it runs.
Result<GroupsService::Call> GroupsService::begin_call() {
  if (!running_.load()) return fail(ErrorKind::Internal, std::string(kNotRunning));
  auto api = server_->client();
  if (!api) return fail(api.error());
  auto id = context_->identity();
  if (!id) return fail(PnError::no_account());
  return Call{std::move(*api), std::move(*id)};
}

// Without an identity the store is persisted under an empty account id. The local optional has to
// outlive the call, since the view points into its string.
Status GroupsService::persist() {
  auto id = context_->identity();
  return store_->persist(id ? std::string_view(id->account_id) : std::string_view());
}

std::vector<GroupRecord> GroupsService::list() { return list_live_groups(*store_->store().lock()); }

Result<GroupRecord> GroupsService::get_group(const std::string& group_id) {
  auto r = lookup_group_field(store_->store().lock()->fields, group_id);
  if (!r) return fail(GroupError::not_found(group_id).to_pn_error());
  return std::move(*r);
}

// The network call runs without the store lock, which is taken just for the merge. A failed
// request returns before the merge, so the stored groups and the last refresh time stay as they
// were.
Result<std::vector<GroupRecord>> GroupsService::refresh() {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto headers = signed_headers(call->id, "GET", std::string(kGroupsPath), now_s());
  auto listed = runtime_->block_on(call->api->list_groups(std::move(headers)));
  if (!listed) return fail(group_failure(std::move(listed.error())));
  const std::int64_t now = now_s();
  bool changed = false;
  {
    auto store = store_->store().lock();
    changed = merge_server_groups(*store, *listed, now, call->id.device_id);
  }
  // Set once the merge is done and before persisting: a failed write to disk is logged, but the
  // roster in memory still counts as refreshed.
  refreshed_at_.store(now);
  if (auto p = persist(); !p) log::warn(kTarget, {{"error", p.error().display()}}, "persist refreshed groups failed");
  if (changed) events_->notify(FriendEvent::groups_changed());
  return list();
}

// For use after a verb that has its own result to return: a failed re-read is logged and does not
// replace that result.
void GroupsService::refresh_logged() {
  if (auto r = refresh(); !r)
    log::warn(kTarget, {{"error", r.error().display()}},
              "group roster re-read failed — the cache may be stale until the next refresh");
}

// Tries every member even after a failure and returns the first error. If A is refused, B added
// and C refused, the caller gets A's error and B stays in the group. The Call is taken by
// reference, so it must live until the coroutine has finished; create awaits it in place.
asio::awaitable<server_api::ServerResult<void>> GroupsService::add_members(const Call& call, std::string group_id,
                                                                           std::vector<std::string> members) {
  server_api::ServerResult<void> first{};
  auto path = path_of(kMembersPattern, {group_id});
  if (!path) co_return std::unexpected(std::move(path.error()));
  for (const auto& m : members) {
    auto body = friends::signed_body(json{{"account", m}}, signer_of(call.id), "POST", *path, now_s());
    auto added = co_await call.api->add_group_member(group_id, std::move(body));
    if (!added && first) first = std::unexpected(std::move(added.error()));
  }
  co_return first;
}

Result<std::string> GroupsService::create(const std::string& name, const std::vector<std::string>& members) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  // The current member list is empty for a new group, so no one is exempt as an existing member.
  // The predicate accepts an account only if it is a contact at friend level.
  auto checked = validate_members(members, {}, [this](const std::string& account) {
    auto rel = relations_->account_relation(account);
    return rel.kind == AccountRelation::Kind::Contact && rel.contact && rel.contact->level == ContactLevel::Friend;
  });
  if (auto* e = std::get_if<GroupError>(&checked)) return fail(e->to_pn_error());
  auto kept = std::get<std::vector<std::string>>(std::move(checked));
  auto done = runtime_->block_on([&]() -> asio::awaitable<server_api::ServerResult<std::string>> {
    auto body = friends::signed_body(json{{"name", name}}, signer_of(call->id), "POST", kGroupsPath, now_s());
    auto made = co_await call->api->create_group(std::move(body));
    if (!made) co_return std::unexpected(std::move(made.error()));
    // Members come after the group because their path needs the id the server just gave it.
    auto added = co_await add_members(*call, made->group_id, std::move(kept));
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return made->group_id;
  }());
  // Re-read before the result is checked: when adding a member failed, the group itself already
  // exists on the server and should show up locally.
  refresh_logged();
  if (!done) return fail(group_failure(std::move(done.error())));
  return std::move(*done);
}

// Takes the full wanted member list, not a change to it, and works out the additions and removals
// against the stored roster. With A and B stored besides the owner and this account, and B and C
// wanted, C is added and A removed. A missing name leaves the name alone.
Status GroupsService::update(const std::string& group_id, std::optional<std::string> name,
                             const std::vector<std::string>& members) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto current = get_group(group_id);
  if (!current) return fail(current.error());
  auto checked = validate_members(members, current->members, [this](const std::string& account) {
    auto rel = relations_->account_relation(account);
    return rel.kind == AccountRelation::Kind::Contact && rel.contact && rel.contact->level == ContactLevel::Friend;
  });
  if (auto* e = std::get_if<GroupError>(&checked)) return fail(e->to_pn_error());
  const auto kept = std::get<std::vector<std::string>>(std::move(checked));
  const std::set<std::string> kept_set(kept.begin(), kept.end());
  const std::set<std::string> now_in(current->members.begin(), current->members.end());
  std::vector<std::string> to_add;
  for (const auto& m : kept)
    if (!now_in.contains(m)) to_add.push_back(m);
  std::vector<std::string> to_remove;
  // The owner and this account are never queued for removal, even when the wanted list leaves them
  // out; leaving goes through leave. The find keeps a member stored twice from being removed
  // twice, where the second request could fail.
  for (const auto& m : current->members)
    if (!kept_set.contains(m) && m != current->owner && m != call->id.account_id &&
        std::find(to_remove.begin(), to_remove.end(), m) == to_remove.end())
      to_remove.push_back(m);
  // An unchanged name is dropped, so no rename request is sent for it.
  if (name && *name == current->name) name.reset();

  // Rename, then additions, then removals, stopping at the first failure, unlike add_members.
  // Steps already done are not rolled back, which is why the re-read follows in either case.
  auto done = runtime_->block_on([&]() -> asio::awaitable<server_api::ServerResult<void>> {
    const auto signer = signer_of(call->id);
    if (name) {
      auto path = path_of(kGroupPattern, {group_id});
      if (!path) co_return std::unexpected(std::move(path.error()));
      auto body = friends::signed_body(json{{"name", *name}}, signer, "PUT", *path, now_s());
      if (auto r = co_await call->api->update_group(group_id, std::move(body)); !r) co_return r;
    }
    if (!to_add.empty()) {
      auto path = path_of(kMembersPattern, {group_id});
      if (!path) co_return std::unexpected(std::move(path.error()));
      for (const auto& m : to_add) {
        auto body = friends::signed_body(json{{"account", m}}, signer, "POST", *path, now_s());
        if (auto r = co_await call->api->add_group_member(group_id, std::move(body)); !r) co_return r;
      }
    }
    for (const auto& m : to_remove) {
      // Built per member, since the member's id is part of the path and the path is part of what
      // is signed.
      auto path = path_of(kMemberPattern, {group_id, m});
      if (!path) co_return std::unexpected(std::move(path.error()));
      auto headers = signed_headers(call->id, "DELETE", *path, now_s());
      if (auto r = co_await call->api->remove_group_member(group_id, m, std::move(headers)); !r) co_return r;
    }
    co_return server_api::ServerResult<void>{};
  }());
  refresh_logged();
  if (!done) return fail(group_failure(std::move(done.error())));
  return {};
}

// Does not delete the local record itself: the group changes in the store when the re-read merges
// the server's list. If that re-read fails, the store keeps the group until a later refresh,
// although the verb reports success.
Status GroupsService::remove(const std::string& group_id) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto path = path_of(kGroupPattern, {group_id});
  if (!path) return fail(group_failure(std::move(path.error())));
  auto headers = signed_headers(call->id, "DELETE", *path, now_s());
  auto done = runtime_->block_on(call->api->delete_group(group_id, std::move(headers)));
  refresh_logged();
  if (!done) return fail(group_failure(std::move(done.error())));
  return {};
}

// Uses the same member endpoint as a removal in update, with this account as the member. As in
// remove, the store follows through the re-read.
Status GroupsService::leave(const std::string& group_id) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  const std::string me = call->id.account_id;
  auto path = path_of(kMemberPattern, {group_id, me});
  if (!path) return fail(group_failure(std::move(path.error())));
  auto headers = signed_headers(call->id, "DELETE", *path, now_s());
  auto done = runtime_->block_on(call->api->remove_group_member(group_id, me, std::move(headers)));
  refresh_logged();
  if (!done) return fail(group_failure(std::move(done.error())));
  return {};
}

}  // namespace pn::groups
