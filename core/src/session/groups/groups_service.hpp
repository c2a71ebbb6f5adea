#pragma once
// The groups service of the core session: the group operations over the
// account server and the refresh that mirrors the server's list into the
// group store. Whether a member is a friend it asks the peers service.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "services/friends/friend_events.hpp"
#include "services/groups/group_rules.hpp"
#include "services/groups/group_store.hpp"
#include "session/groups/context.hpp"
#include "session/groups/groups_verbs.hpp"
#include "session/groups/server.hpp"
#include "session/peers/peers.hpp"

namespace pn::groups {

inline constexpr std::string_view kTarget = "pn::svc::groups";
inline constexpr std::string_view kNotRunning = "the groups service is not running";

// What the service takes at its build.
struct GroupsParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<GroupStoreCell> store;
  std::shared_ptr<GroupsContext> context;
  std::shared_ptr<GroupsServer> server;
  // Whether an account is a friend.
  std::shared_ptr<peers::Relations> relations;
  std::shared_ptr<FriendEvents> events;
};

class GroupsService final : public GroupsVerbs, public std::enable_shared_from_this<GroupsService> {
 public:
  explicit GroupsService(GroupsParts parts);
  GroupsService(const GroupsService&) = delete;
  GroupsService& operator=(const GroupsService&) = delete;

  // The verbs run from here on; after the stop they fail with kNotRunning
  // (the list still answers).
  void start();
  void async_stop();

  // ---- blocking: plain threads only ---------------------------------------------------
  // Re-reads the server's list into the store, persists it and tells the
  // friend listener when it changed: the live groups in key order. A failed
  // listing changes nothing, `refreshed_at` included.
  Result<std::vector<GroupRecord>> refresh() override;
  // The refresh with its failure logged and dropped.
  void refresh_logged();
  // The members checked, the group made and its members added, then the
  // logged refresh: the new group id, or the create's or first add's failure.
  Result<std::string> create(const std::string& name, const std::vector<std::string>& members) override;
  // Renames when the name differs, adds the new members and removes the
  // dropped ones (never the owner or this account), then the logged refresh.
  Status update(const std::string& group_id, std::optional<std::string> name,
                const std::vector<std::string>& members) override;
  Status remove(const std::string& group_id) override;
  // This account leaves the group.
  Status leave(const std::string& group_id) override;

  // ---- readers --------------------------------------------------------------------------
  std::vector<GroupRecord> list() override;
  // InvalidArgument "group {} not found" for one that is absent or removed.
  Result<GroupRecord> get_group(const std::string& group_id) override;
  // Unix seconds of the last merged listing; 0 before the first.
  std::int64_t refreshed_at() const override { return refreshed_at_.load(); }

 private:
  struct Call {
    std::shared_ptr<GroupsApi> api;
    GroupsIdentity id;
  };
  Result<Call> begin_call();
  std::int64_t now_s() const;
  Status persist();
  // The first add failure, if any.
  boost::asio::awaitable<server_api::ServerResult<void>> add_members(const Call& call, std::string group_id,
                                                                     std::vector<std::string> members);

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SafeRuntime> runtime_;
  const std::shared_ptr<GroupStoreCell> store_;
  const std::shared_ptr<GroupsContext> context_;
  const std::shared_ptr<GroupsServer> server_;
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<FriendEvents> events_;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> refreshed_at_{0};
};

}  // namespace pn::groups
