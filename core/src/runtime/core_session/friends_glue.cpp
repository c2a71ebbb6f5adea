// The session's side of the friends service: its context, holding the
// session weakly, and the friend operations over the self-healing client.
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/server_heal.hpp"
#include "session/friends/friends_service.hpp"
#include "session/signal/signal_service.hpp"

namespace pn {

namespace {

// The friend operations of one self-healing client.
class HealingFriendsApi final : public friends::FriendsApi {
 public:
  explicit HealingFriendsApi(HealingServerApi api) : api_(std::move(api)) {}

  Answer<std::string> resolve_handle(std::string handle, server_api::SignedHeaders headers) override {
    return api_.resolve_handle(std::move(handle), std::move(headers));
  }
  Answer<void> send_friend_request(nlohmann::json body) override { return api_.send_friend_request(std::move(body)); }
  Answer<std::vector<server_api::FriendRequestEntry>> list_friend_requests(server_api::SignedHeaders headers) override {
    return api_.list_friend_requests(std::move(headers));
  }
  Answer<void> respond_friend_request(nlohmann::json body) override {
    return api_.respond_friend_request(std::move(body));
  }
  Answer<std::vector<server_api::FriendEntry>> list_friends(server_api::SignedHeaders headers) override {
    return api_.list_friends(std::move(headers));
  }
  Answer<void> remove_friend(std::string account_id, server_api::SignedHeaders headers) override {
    return api_.remove_friend(std::move(account_id), std::move(headers));
  }
  Answer<void> block_account(nlohmann::json body) override { return api_.block_account(std::move(body)); }
  Answer<void> unblock_account(std::string account_id, server_api::SignedHeaders headers) override {
    return api_.unblock_account(std::move(account_id), std::move(headers));
  }
  Answer<server_api::KeysResp> get_friend_keys(std::string account_id, server_api::SignedHeaders headers) override {
    return api_.get_friend_keys(std::move(account_id), std::move(headers));
  }
  Answer<void> put_friend_device_acl(std::string account_id, nlohmann::json body) override {
    return api_.put_friend_device_acl(std::move(account_id), std::move(body));
  }
  Answer<std::vector<std::string>> get_friend_device_acl(std::string account_id,
                                                         server_api::SignedHeaders headers) override {
    return api_.get_friend_device_acl(std::move(account_id), std::move(headers));
  }

 private:
  HealingServerApi api_;
};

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
  Result<std::shared_ptr<friends::FriendsApi>> server() override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, "the core session has ended");
    auto client = server_api::pool::checked_client(*s);
    if (!client) return fail(client.error());
    return std::make_shared<HealingFriendsApi>(std::move(*client));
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
    return s ? s->link_cells.last_friend_reconcile.load() : 0;
  }
  void record_friend_reconcile(std::int64_t unix_s) override {
    if (auto s = s_.lock()) s->link_cells.last_friend_reconcile.store(unix_s);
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
