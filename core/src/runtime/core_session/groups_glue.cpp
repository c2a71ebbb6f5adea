// The session's side of the groups service: its context, holding the
// session weakly.
#include "runtime/core_session/core_session.hpp"
#include "session/groups/groups_service.hpp"

namespace pn {

namespace {

class SessionGroupsContext final : public groups::GroupsContext {
 public:
  explicit SessionGroupsContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  std::optional<groups::GroupsIdentity> identity() override {
    auto s = s_.lock();
    auto id = s ? s->identity() : std::nullopt;
    if (!id) return std::nullopt;
    groups::GroupsIdentity out;
    out.account_id = id->account_id;
    out.device_id = id->device_id;
    out.device_seed = id->device_seed;
    return out;
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<groups::GroupsContext> make_groups_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionGroupsContext>(std::move(session));
}

}  // namespace pn
