#include "session/wiring/books_context.hpp"

namespace pn::account {

std::optional<FriendStores> BooksContext::friend_stores() {
  const auto& books = books_.friends;
  return FriendStores{std::shared_ptr<Mutex<ContactStore>>(books, &books->contacts),
                      std::shared_ptr<FriendDeviceIds>(books, &books->devices), books_.groups,
                      books_.friend_events};
}

}  // namespace pn::account
