#include "session/wiring/friends_sources.hpp"

#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "services/control/service.hpp"
#include "services/account_link/link_book.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/signal/signal_service.hpp"

namespace pn::friends {

namespace {

class FriendsSources final : public FriendsContext {
 public:
  explicit FriendsSources(FriendsSourcesParts parts) : p_(std::move(parts)) {}

  std::optional<FriendIdentity> identity() override {
    auto id = p_.identity->keystore()->account_identity();
    if (!id) return std::nullopt;
    FriendIdentity out;
    out.account_id = id->account_id;
    out.account_pub = id->account.public_key;
    out.account_seed = id->account.seed;
    out.device_id = id->device_id;
    out.device_seed = id->device_seed;
    return out;
  }
  bool signal_registered() override {
    auto signal = p_.signal->get();
    return signal && signal->signal_client() != nullptr;
  }
  void subscribe_devices(const std::vector<std::string>& device_ids) override {
    if (auto signal = p_.signal->get()) signal->serve_devices(device_ids);
  }
  void follow_presence(const std::vector<std::string>& accounts) override {
    if (auto signal = p_.signal->get()) signal->follow_friend_presence(accounts);
  }
  void forget_cert_link_keys(const std::vector<std::string>& device_ids) override {
    for (const auto& id : device_ids) p_.control->forget_cert_link_keys(id);
  }
  std::int64_t last_friend_reconcile() override { return p_.link->cells.last_friend_reconcile.load(); }
  void record_friend_reconcile(std::int64_t unix_s) override { p_.link->cells.last_friend_reconcile.store(unix_s); }
  std::optional<std::string> friend_sighting_addr(const std::string& device_id) override {
    auto nearby = p_.nearby.lock();
    if (!nearby) return std::nullopt;
    for (const auto& [id, seen] : nearby->friend_sightings())
      if (id == device_id) return seen.sighting.control_addr;
    return std::nullopt;
  }

 private:
  const FriendsSourcesParts p_;
};

}  // namespace

std::shared_ptr<FriendsContext> friends_context(FriendsSourcesParts parts) {
  return std::make_shared<FriendsSources>(std::move(parts));
}

}  // namespace pn::friends
