// The session's side of the friends service: its context, holding the
// session weakly.
#include "runtime/core_session/core_session.hpp"
#include "session/friends/friends_service.hpp"
#include "session/signal/signal_service.hpp"

namespace pn {

namespace {

class SessionFriendsContext final : public friends::FriendsContext {
 public:
  explicit SessionFriendsContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  std::optional<friends::FriendIdentity> identity() override {
    auto s = s_.lock();
    auto id = s ? s->identity() : std::nullopt;
    if (!id) return std::nullopt;
    friends::FriendIdentity out;
    out.account_id = id->account_id;
    out.account_pub = id->account.public_key;
    out.account_seed = id->account.seed;
    out.device_id = id->device_id;
    out.device_seed = id->device_seed;
    return out;
  }
  bool signal_registered() override {
    auto s = s_.lock();
    return s && s->signal_client() != nullptr;
  }
  void subscribe_devices(const std::vector<std::string>& device_ids) override {
    auto s = s_.lock();
    if (s && s->signal_service()) s->signal_service()->serve_devices(device_ids);
  }
  void forget_cert_link_keys(const std::vector<std::string>& device_ids) override {
    auto s = s_.lock();
    if (!s) return;
    for (const auto& id : device_ids) s->control->forget_cert_link_keys(id);
  }
  std::int64_t last_friend_reconcile() override {
    auto s = s_.lock();
    return s ? s->link_book().cells.last_friend_reconcile.load() : 0;
  }
  void record_friend_reconcile(std::int64_t unix_s) override {
    if (auto s = s_.lock()) s->link_book().cells.last_friend_reconcile.store(unix_s);
  }
  std::optional<std::string> friend_sighting_addr(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    for (const auto& [id, seen] : s->nearby_lan().friend_sightings())
      if (id == device_id) return seen.sighting.control_addr;
    return std::nullopt;
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<friends::FriendsContext> make_friends_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionFriendsContext>(std::move(session));
}

}  // namespace pn
