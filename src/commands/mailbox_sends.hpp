#pragma once
// The friend, group and offer sends that reach the mailbox: the checked
// outgoing files as the friend mailbox sender takes them, and the group
// send's and the offer fallback's contexts over the core session.

#include <memory>
#include <vector>

#include "ports/transfer_event_listener.hpp"
#include "services/sessions/sender/session.hpp"
#include "runtime/core_session/verbs/friends.hpp"

namespace pn {
class CoreSession;
}

namespace pn::desktop::commands {

// Each file whole, by its path, under its name, with its size and hash.
std::vector<mailbox::FriendFile> friend_files(const std::vector<sessions::OutgoingFile>& files);

// The group send over the session: the groups service for the roster, the
// friends snapshot and the signalling client for the routes, the friend
// mailbox sender for members served through the mailbox.
std::unique_ptr<groups::GroupSendContext> session_group_send(std::shared_ptr<CoreSession> core,
                                                             std::vector<sessions::OutgoingFile> files,
                                                             std::shared_ptr<pn::TransferEventListener> listener);

// An offer's files to the mailbox over the session's offer books.
std::unique_ptr<mailbox::OfferFallbackContext> session_offer_fallback(std::shared_ptr<CoreSession> core);

}  // namespace pn::desktop::commands
