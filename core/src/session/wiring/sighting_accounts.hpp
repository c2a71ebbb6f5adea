#pragma once
// The intake's view of this account and its friends: the account id from
// the key store, the roster, and the devices and contacts the friends'
// books hold.

#include <memory>

#include "session/nearby_lan/sightings_context.hpp"

namespace pn {
class IdentityManager;
}
namespace pn::friends {
struct FriendBooks;
}
namespace pn::roster_service {
class RosterSnapshot;
}

namespace pn::sightings {

class BookAccounts final : public SightingAccounts {
 public:
  BookAccounts(std::shared_ptr<IdentityManager> identity, std::weak_ptr<roster_service::RosterSnapshot> roster,
               std::shared_ptr<friends::FriendBooks> books)
      : identity_(std::move(identity)), roster_(std::move(roster)), books_(std::move(books)) {}

  std::optional<std::string> own_account_id() override;
  Result<std::vector<SignedCertBody>> roster() override;
  std::vector<std::string> friend_devices_of(const std::string& account_id) override;
  std::optional<std::string> contact_handle(const std::string& account_id) override;
  bool is_friend(const std::string& account_id) override;

 private:
  const std::shared_ptr<IdentityManager> identity_;
  const std::weak_ptr<roster_service::RosterSnapshot> roster_;
  const std::shared_ptr<friends::FriendBooks> books_;
};

}  // namespace pn::sightings
