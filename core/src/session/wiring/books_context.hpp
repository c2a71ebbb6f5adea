#pragma once
// The account services' context over the books it names: the friends'
// stores a field-sync pass writes, the roster's snapshot, and the roster's
// changes, which its followers and the page hear of.

#include <memory>

#include "services/friends/friend_events.hpp"
#include "services/groups/group_store.hpp"
#include "session/account/context.hpp"
#include "session/friends/books.hpp"
#include "session/roster/roster_service.hpp"

namespace pn::account {

class BooksContext final : public AccountContext {
 public:
  struct Books {
    std::shared_ptr<friends::FriendBooks> friends;
    std::shared_ptr<GroupStoreCell> groups;
    std::shared_ptr<FriendEvents> friend_events;
    std::shared_ptr<roster_service::RosterSnapshot> roster;
    std::shared_ptr<roster_service::RosterChanges> roster_changes;
    std::shared_ptr<roster_service::RosterAdditions> roster_additions;
  };
  explicit BooksContext(Books books) : books_(std::move(books)) {}

  // Each handle keeps the friends' books while the pass that took it runs.
  std::optional<FriendStores> friend_stores() override;
  Result<std::vector<SignedCertBody>> roster_snapshot() override { return books_.roster->snapshot(); }
  Result<bool> add_roster_certs(const std::vector<SignedCertBody>& certs, std::int64_t now_ms) override {
    return books_.roster_additions->add_certs(certs, now_ms);
  }
  void notify_roster_listener() override { books_.roster_changes->roster_changed(); }

 private:
  const Books books_;
};

}  // namespace pn::account
