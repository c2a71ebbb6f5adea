/*
 * Lets the page list, refresh, create, edit, leave and delete groups and send files to one. Each
 * handler reads its arguments and takes the core handle inside the coroutine, then packs the
 * remaining work into a body that gets the handle moved in and runs offloaded; only the plain
 * listing answers directly. A body yields either JSON or a bare status, which decides between
 * run_offloaded_json and run_offloaded_null. The table at the end binds command names to handlers.
 */
#include "commands/account_bodies.hpp"
#include "commands/families.hpp"
#include "commands/file_args.hpp"
#include "commands/file_paths.hpp"
#include "commands/mailbox_sends.hpp"
#include "commands/offload.hpp"
#include "events/transfer_listener.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/friends.hpp"

namespace pn::desktop::commands {

namespace {

// {group_id, name, member_account_ids, owner, created_at} per live group,
// in the store's key order.
Json group_views_json(const std::vector<GroupRecord>& records) {
  Json out = Json::array();
  for (const auto& g : records) {
    Json row = Json::object();
    row["group_id"] = g.id;
    row["name"] = g.name;
    row["member_account_ids"] = g.members;
    row["owner"] = g.owner;
    row["created_at"] = g.created_at;
    out.push_back(std::move(row));
  }
  return out;
}

// A read of the store in memory: the page calls it on every change, so it
// answers in its own task, without an offload thread.
asio::awaitable<Outcome> list_groups(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  co_return group_views_json(core->groups().list());
}

// Answers with the groups the refresh returned, in the same shape as list_groups, so the page can
// treat both results alike.
asio::awaitable<Outcome> refresh_groups(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [](const CoreHandle& core) -> Result<Json> {
    auto groups = core->groups().refresh();
    if (!groups) return fail(groups.error());
    return group_views_json(*groups);
  });
  co_return co_await run_offloaded_json(std::move(body));
}

// The body captures name and members by copy and so owns them. The answer is the id that create
// returns, not a whole group row.
asio::awaitable<Outcome> create_group(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(name, c.args().required<std::string>("name"));
  PN_CO_TRY(members, c.args().required<std::vector<std::string>>("memberAccountIds"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body =
      over_core(std::move(core), [name, members](const CoreHandle& core) -> Result<Json> {
        auto id = core->groups().create(name, members);
        if (!id) return fail(id.error());
        return Json(*id);
      });
  co_return co_await run_offloaded_json(std::move(body));
}

// Name and member list travel together: a rename alone still has to supply memberAccountIds,
// because both are required and go to update in one call.
asio::awaitable<Outcome> update_group(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(group_id, c.args().required<std::string>("groupId"));
  PN_CO_TRY(name, c.args().required<std::string>("name"));
  PN_CO_TRY(members, c.args().required<std::vector<std::string>>("memberAccountIds"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [group_id, name, members](const CoreHandle& core) {
    return core->groups().update(group_id, name, members);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// One handler for the verbs that need only a group id. The verb is a template argument, so each
// instantiation is a plain function the command table can point to; a verb with other parameters
// or another return type does not fit.
template <Status (groups::GroupsVerbs::*Verb)(const std::string&)>
asio::awaitable<Outcome> group_verb(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(group_id, c.args().required<std::string>("groupId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [group_id](const CoreHandle& core) -> Status {
    return (core->groups().*Verb)(group_id);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// {group_id, outcomes: [{account_id, lane, detail}]}, members in the
// group's order.
Json group_send_json(const groups::GroupSendReport& report) {
  Json outcomes = Json::array();
  for (const auto& o : report.outcomes) {
    Json row = Json::object();
    row["account_id"] = o.account_id;
    row["lane"] = std::string(groups::lane_text(o.lane));
    row["detail"] = o.detail;
    outcomes.push_back(std::move(row));
  }
  Json out = Json::object();
  out["group_id"] = report.group_id;
  out["outcomes"] = std::move(outcomes);
  return out;
}

asio::awaitable<Outcome> send_to_group(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(group_id, c.args().required<std::string>("groupId"));
  PN_CO_TRY(files, c.args().required<std::vector<FileMeta>>("files"));
  PN_CO_TRY(paths, c.args().required<std::vector<FilePathEntry>>("paths"));
  PN_CO_TRY(core, state->core());
  // Checked after the core is obtained, so a call without a core fails for that reason first, even
  // when its file list is empty too.
  if (files.empty()) co_return reject(ErrorKind::InvalidArgument, "no files in group send");
  auto outgoing = outgoing_files(files, paths);
  if (!outgoing) co_return reject(std::move(outgoing.error()));
  // Shared ownership lets the listener be captured by a body stored in std::function, which needs
  // copyable captures.
  auto listener = std::make_shared<TransferEventListener>(c.app);
  std::function<Result<Json>()> body = over_core(
      std::move(core), [group_id, outgoing = std::move(*outgoing), listener](const CoreHandle& core) -> Result<Json> {
        auto ctx = session_group_send(core, outgoing, listener);
        // ctx is built from the files and the verb gets only their count, so both must come from
        // the same list.
        auto report = groups::send_to_group(*ctx, group_id, outgoing.size());
        if (!report) return fail(report.error());
        return group_send_json(*report);
      });
  co_return co_await run_offloaded_json(std::move(body));
}

}  // namespace

std::span<const CommandRow> groups_commands() {
  // Static because the returned span points into the array and must stay valid after the call.
  static const CommandRow rows[] = {
      {.name = "list_groups", .async = list_groups},
      {.name = "refresh_groups", .async = refresh_groups},
      {.name = "create_group", .async = create_group},
      {.name = "update_group", .async = update_group},
      {.name = "delete_group", .async = group_verb<&groups::GroupsVerbs::remove>},
      {.name = "leave_group", .async = group_verb<&groups::GroupsVerbs::leave>},
      {.name = "send_to_group", .async = send_to_group},
  };
  return rows;
}

}  // namespace pn::desktop::commands
