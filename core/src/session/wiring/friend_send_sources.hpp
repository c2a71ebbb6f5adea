#pragma once
// The friend mailbox sender's context over what answers each call: the
// friend's pinned key and handle in the friends' books, its devices through
// the friends service, the page's offer listener and the settings' transfer
// history (both services held weakly).

#include <memory>

#include "ports/transfer_offer_listener.hpp"
#include "session/mailbox/friend_send.hpp"

namespace pn::settings {
class HistoryRecords;
}
namespace pn::friends {
struct FriendBooks;
class FriendsService;
}  // namespace pn::friends

namespace pn::mailbox {

struct FriendSendSources {
  std::shared_ptr<friends::FriendBooks> books;
  std::weak_ptr<friends::FriendsService> friends;
  std::shared_ptr<OfferListenerSlot> page;
  std::weak_ptr<settings::HistoryRecords> history;
};

std::shared_ptr<FriendSendContext> friend_send_context(FriendSendSources sources);

}  // namespace pn::mailbox
