// The group send's fan-out over a scripted context: routes decided once,
// members served in list order, one member's failure never stopping the
// others, and the roster's staleness rule when the re-read fails.
#include "session/groups/group_send.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <limits>
#include <map>

#include "support/log_capture.hpp"

namespace pn::groups {
namespace {

// Drives send_to_group through a context that answers from preset data and notes the calls it
// gets. A test fills the rosters, member facts and failures, sends, then compares the outcomes
// and, where order matters, the exact call list. A successful refresh switches lookups from one
// roster map to the other, which shows whether the send used the roster from before or after it.
// That switch and the call list persist across sends on the same context.
const std::string kOwn(64, 'a');

}  // namespace

// Lets GoogleTest print an outcome in readable form when a comparison fails. It is found by
// argument-dependent lookup, so it must stand in the outcome type's own namespace; that is why the
// unnamed namespace closes before it and reopens after.
void PrintTo(const GroupSendOutcome& o, std::ostream* os) {
  *os << o.account_id << " " << lane_text(o.lane) << " \"" << o.detail << "\"";
}

namespace {

const std::string kGroup(16, 'c');

class ScriptedSend final : public GroupSendContext {
 public:
  std::map<std::string, GroupRecord> before, after;  // the store before and after the refresh
  bool refreshed = false;
  std::optional<PnError> refresh_error;
  std::int64_t last_refresh = 1000;
  std::int64_t now = 1000;
  bool has_account = true;
  // Holds, in order, the friends, the accounts online and whether signalling is up. A live offer
  // needs all three; a friend lacking either of the others goes to the mailbox, and a member who
  // is no friend is skipped.
  MemberFacts facts;
  std::set<std::string> offer_fails, mail_fails;
  std::vector<std::string> calls;

  Result<GroupRecord> group_for_send(const std::string& id) override {
    calls.push_back("get " + id);
    const auto& store = refreshed ? after : before;
    auto it = store.find(id);
    if (it == store.end()) return fail(ErrorKind::InvalidArgument, "group {} not found", id);
    return it->second;
  }
  Status refresh() override {
    calls.push_back("refresh");
    // A failed refresh leaves the flag unset, so lookups keep reading the earlier roster.
    if (refresh_error) return fail(*refresh_error);
    refreshed = true;
    return {};
  }
  std::int64_t refreshed_at() override { return last_refresh; }
  std::int64_t now_s() override { return now; }
  Result<std::string> own_account() override {
    if (!has_account) return fail(PnError::no_account());
    return kOwn;
  }
  MemberFacts member_facts() override { return facts; }
  Result<std::string> offer(const std::string& member, const GroupRecord& group) override {
    // The group's name is noted too, so the call list reveals which roster version was passed on.
    calls.push_back("offer " + member + " " + group.name);
    if (offer_fails.contains(member)) return fail(ErrorKind::Io, "server unreachable");
    return "offer-" + member;
  }
  Result<std::string> mail(const std::string& member, const GroupRecord& group) override {
    calls.push_back("mail " + member + " " + group.name);
    if (mail_fails.contains(member)) return fail(ErrorKind::Internal, "mailbox quota: full");
    return "g:" + group.id + ":" + member;
  }
};

GroupRecord group(std::vector<std::string> members, std::string name = "Climbers") {
  GroupRecord g;
  g.id = kGroup;
  g.name = std::move(name);
  g.members = std::move(members);
  g.owner = kOwn;
  return g;
}

TEST(GroupSend, EachMemberIsRoutedOnceAndServedInListOrder) {
  test::LogCapture logs;
  ScriptedSend ctx;
  // a online, b offline, c no friend, d online whose offer fails, e whose mailbox fails.
  ctx.before[kGroup] = group({"a", kOwn, "b", "c", "d", "e"}, "old name");
  // This account is listed first and last, and both entries must be dropped: seven members give
  // five outcomes.
  ctx.after[kGroup] = group({kOwn, "a", "b", "c", "d", "e", kOwn});
  // c is online but no friend, so its skip shows that friendship is checked before presence.
  ctx.facts = {{"a", "b", "d", "e"}, {"a", "c", "d"}, true};
  ctx.offer_fails = {"d"};
  ctx.mail_fails = {"e"};
  auto got = send_to_group(ctx, kGroup, 2);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->group_id, kGroup);
  const std::vector<GroupSendOutcome> want{
      {"a", SendLane::Live, "offer-a"},
      {"b", SendLane::Mailbox, "g:" + kGroup + ":b"},
      {"c", SendLane::Skipped, "not a friend"},
      {"d", SendLane::Mailbox, "live-failed:io error: server unreachable; mailboxed"},
      {"e", SendLane::Failed, "internal error: mailbox quota: full"},
  };
  EXPECT_EQ(got->outcomes, want);
  // The refreshed roster is the one served; the skipped member costs nothing.
  EXPECT_EQ(ctx.calls, (std::vector<std::string>{"get " + kGroup, "refresh", "get " + kGroup, "offer a Climbers",
                                                 "mail b Climbers", "offer d Climbers", "mail d Climbers",
                                                 "mail e Climbers"}));
  auto fanned = logs.with_message("group send fan-out");
  ASSERT_EQ(fanned.size(), 1u);
  EXPECT_EQ(fanned[0].field("members"), "5");
  auto failed = logs.with_message("group member send failed — the remaining members are still served");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("detail"), "internal error: mailbox quota: full");

  // Both lanes failing for a live member.
  ctx.calls.clear();
  // Replaces the earlier set, so e's mailbox works again while d's offer still fails. d is at
  // index 3 because outcomes keep the roster's order, skipped members included.
  ctx.mail_fails = {"d"};
  got = send_to_group(ctx, kGroup, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcomes[3], (GroupSendOutcome{"d", SendLane::Failed,
                                                "live-failed:io error: server unreachable; mailbox-failed:internal "
                                                "error: mailbox quota: full"}));
}

TEST(GroupSend, WithoutSignallingEveryFriendGoesToTheMailbox) {
  ScriptedSend ctx;
  ctx.before[kGroup] = ctx.after[kGroup] = group({"a", "b"});
  ctx.facts = {{"a", "b"}, {"a", "b"}, false};
  auto got = send_to_group(ctx, kGroup, 1);
  ASSERT_TRUE(got);
  for (const auto& o : got->outcomes) EXPECT_EQ(o.lane, SendLane::Mailbox) << o.account_id;
  for (const auto& c : ctx.calls) EXPECT_FALSE(c.starts_with("offer")) << c;

  // A group of this account alone: nobody to serve.
  ctx.after[kGroup] = group({kOwn});
  got = send_to_group(ctx, kGroup, 1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->outcomes.empty());
}

TEST(GroupSend, AFailedReReadFallsBackOnARosterAtMostAMinuteOld) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t last, now;
    std::optional<std::int64_t> age;  // none: the send fails
  };
  // The limit is inclusive: 1060 - 1000 = 60 passes and 61 does not. A last refresh of 0 is
  // refused although its age of 50 is within the limit. A negative age passes, even when the
  // subtraction saturates at the minimum; in the last case it saturates at the maximum and is
  // refused.
  const Case cases[] = {
      {1000, 1060, 60},
      {1000, 1061, std::nullopt},
      {0, 50, std::nullopt},  // never refreshed
      {1000, 900, -100},      // the clock went back
      {1000, kMin, kMin},     // the age saturates
      {-1000, kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("last {} now {}", c.last, c.now));
    test::LogCapture logs;
    ScriptedSend ctx;
    ctx.before[kGroup] = group({"a"});
    // The member is a friend but not online, so an accepted roster leads to the mailbox.
    ctx.facts = {{"a"}, {}, true};
    ctx.refresh_error = PnError::invalid_argument("no signal server configured");
    ctx.last_refresh = c.last;
    ctx.now = c.now;
    auto got = send_to_group(ctx, kGroup, 1);
    auto warned = logs.with_message("group roster re-read failed — fanning out over the last confirmed roster");
    if (c.age) {
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_EQ(got->outcomes.size(), 1u);
      EXPECT_EQ(got->outcomes[0].lane, SendLane::Mailbox);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].field("age_secs"), std::to_string(*c.age));
    } else {
      ASSERT_FALSE(got);
      // With the roster too old, the caller gets the refresh's own error.
      EXPECT_EQ(got.error().display(), "invalid argument: no signal server configured");
      EXPECT_TRUE(warned.empty());
      EXPECT_EQ(std::count_if(ctx.calls.begin(), ctx.calls.end(), [](const std::string& s) {
                  return s.starts_with("mail") || s.starts_with("offer");
                }),
                0);
    }
  }
}

// The call lists fix the order of the checks: file count before any lookup, the group before the
// refresh, the group again after it, then the account. The member is a friend and online, so a
// fan-out begun too early would show up as an offer.
TEST(GroupSend, FailuresOfTheWholeSendComeBeforeAnyMember) {
  struct Case {
    const char* what;
    std::size_t files;
    bool known_before, known_after, account;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string get = "get " + kGroup;
  const Case cases[] = {
      {"no files", 0, true, true, true, "invalid argument: send_to_group: no files", {}},
      {"an unknown group asks no server", 1, false, true, true, "invalid argument: group " + kGroup + " not found",
       {get}},
      {"removed by the refresh", 1, true, false, true, "invalid argument: group " + kGroup + " not found",
       {get, "refresh", get}},
      {"no account", 1, true, true, false, "no account provisioned on this device",
       {get, "refresh", get}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSend ctx;
    if (c.known_before) ctx.before[kGroup] = group({"a"});
    if (c.known_after) ctx.after[kGroup] = group({"a"});
    ctx.has_account = c.account;
    ctx.facts = {{"a"}, {"a"}, true};
    auto got = send_to_group(ctx, kGroup, c.files);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.error);
    EXPECT_EQ(ctx.calls, c.calls);
  }
}

}  // namespace
}  // namespace pn::groups
