/*
 * Delivers one send to a group as a series of per-member deliveries and reports how each went. The
 * group is looked up, the roster refreshed, and the group looked up again, so the fan-out works on
 * the refreshed members. Friend and online facts are read once and turned into a route per member
 * before the first delivery, so a change midway does not alter the plan. The context does the
 * actual offering and mailing.
 */
#include "session/groups/group_send.hpp"

#include <limits>

#include "obs/log/log.hpp"
#include "session/groups/groups_service.hpp"

namespace pn::groups {

namespace {

enum class Route : std::uint8_t { Live, Mailbox, Skip };

// Subtracts without signed overflow, which would be undefined. With now 0 and then at the lowest
// int64 the true difference does not fit, so the result is the int64 maximum, which counts as too
// old.
std::int64_t saturating_age(std::int64_t now, std::int64_t then) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age))
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return age;
}

// Friendship is tested first: an account that is online but not a friend is still skipped.
Route route_of(const MemberFacts& facts, const std::string& member) {
  if (!facts.friends.contains(member)) return Route::Skip;
  if (facts.signalling && facts.online.contains(member)) return Route::Live;
  return Route::Mailbox;
}

}  // namespace

std::string_view lane_text(SendLane lane) {
  switch (lane) {
    case SendLane::Live: return "live";
    case SendLane::Mailbox: return "mailbox";
    case SendLane::Skipped: return "skipped";
    case SendLane::Failed: return "failed";
  }
  return "failed";
}

Result<GroupSendReport> send_to_group(GroupSendContext& ctx, const std::string& group_id, std::size_t file_count) {
  if (file_count == 0) return fail(ErrorKind::InvalidArgument, "send_to_group: no files");
  // An unknown group fails before any server request.
  if (auto known = ctx.group_for_send(group_id); !known) return fail(known.error());
  if (auto refreshed = ctx.refresh(); !refreshed) {
    const std::int64_t last = ctx.refreshed_at();
    const std::int64_t age = saturating_age(ctx.now_s(), last);
    // Zero means no refresh has ever succeeded, so there is no roster to fall back on. Otherwise
    // 60 seconds still passes and 61 returns the refresh error.
    if (last == 0 || age > kStaleRosterSecs) return fail(refreshed.error());
    log::warn(kTarget, {{"group_id", group_id}, {"error", refreshed.error().display()}, {"age_secs", std::to_string(age)}},
              "group roster re-read failed — fanning out over the last confirmed roster");
  }
  // Looked up again because the refresh may have changed the members or removed the group.
  auto group = ctx.group_for_send(group_id);
  if (!group) return fail(group.error());
  auto own = ctx.own_account();
  if (!own) return fail(own.error());
  const MemberFacts facts = ctx.member_facts();

  std::vector<std::pair<std::string, Route>> routed;
  for (const auto& member : group->members)
    if (member != *own) routed.emplace_back(member, route_of(facts, member));
  log::info(kTarget, {{"group_id", group_id}, {"members", std::to_string(routed.size())}}, "group send fan-out");

  GroupSendReport report{group_id, {}};
  for (const auto& [member, route] : routed) {
    GroupSendOutcome out{member, SendLane::Skipped, "not a friend"};
    if (route == Route::Live) {
      auto offered = ctx.offer(member, *group);
      if (offered) {
        out = {member, SendLane::Live, *offered};
      } else {
        // A failed offer falls back to the mailbox, and the live error stays in the detail even
        // when the mailbox then succeeds.
        const std::string live = "live-failed:" + offered.error().display();
        auto mailed = ctx.mail(member, *group);
        out = mailed ? GroupSendOutcome{member, SendLane::Mailbox, live + "; mailboxed"}
                     : GroupSendOutcome{member, SendLane::Failed, live + "; mailbox-failed:" + mailed.error().display()};
      }
    } else if (route == Route::Mailbox) {
      auto mailed = ctx.mail(member, *group);
      out = mailed ? GroupSendOutcome{member, SendLane::Mailbox, *mailed}
                   : GroupSendOutcome{member, SendLane::Failed, mailed.error().display()};
    }
    if (out.lane == SendLane::Failed)
      log::warn(kTarget, {{"group_id", group_id}, {"detail", out.detail}},
                "group member send failed — the remaining members are still served");
    report.outcomes.push_back(std::move(out));
  }
  return report;
}

}  // namespace pn::groups
