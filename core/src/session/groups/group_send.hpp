#pragma once
// The same files to every other member of a group: the roster re-read from
// the server (or the last confirmed one while it is at most a minute old),
// each member routed once, then served one after another. A friend online
// through a signalling client gets a transfer offer tagged with the group,
// any other friend the mailbox under a group batch reference; anyone else
// is skipped. One member's failure never stops the others.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"
#include "services/groups/group_store.hpp"

namespace pn::groups {

enum class SendLane : std::uint8_t { Live = 0, Mailbox = 1, Skipped = 2, Failed = 3 };
std::string_view lane_text(SendLane lane);

struct GroupSendOutcome {
  std::string account_id;
  SendLane lane = SendLane::Skipped;
  std::string detail;
  friend bool operator==(const GroupSendOutcome&, const GroupSendOutcome&) = default;
};

struct GroupSendReport {
  std::string group_id;
  std::vector<GroupSendOutcome> outcomes;
};

// What the routes are decided on, taken once per send.
struct MemberFacts {
  std::set<std::string> friends;  // contacts of level "friend"
  std::set<std::string> online;   // friend accounts the device list shows online
  bool signalling = false;        // a signalling client is registered
};

// A last confirmed roster at most this old stands in for a failed re-read.
inline constexpr std::int64_t kStaleRosterSecs = 60;

// What the send asks of the program around it; the files and the page's
// listener are the context's.
class GroupSendContext {
 public:
  virtual ~GroupSendContext() = default;
  // InvalidArgument "group {} not found" for one absent or removed.
  virtual Result<GroupRecord> group_for_send(const std::string& group_id) = 0;
  virtual Status refresh() = 0;
  // Unix seconds of the last good refresh; 0 before the first.
  virtual std::int64_t refreshed_at() = 0;
  virtual std::int64_t now_s() = 0;
  // This device's account id; NoAccount without one.
  virtual Result<std::string> own_account() = 0;
  virtual MemberFacts member_facts() = 0;
  // The new offer's id.
  virtual Result<std::string> offer(const std::string& member, const GroupRecord& group) = 0;
  // The group batch reference the files went under.
  virtual Result<std::string> mail(const std::string& member, const GroupRecord& group) = 0;
};

// Blocks its thread. Every failure of the whole send comes before the first
// member is served.
Result<GroupSendReport> send_to_group(GroupSendContext& ctx, const std::string& group_id, std::size_t file_count);

}  // namespace pn::groups
