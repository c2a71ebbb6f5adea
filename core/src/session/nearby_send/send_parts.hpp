#pragma once
// The state of the nearby send service: the registry of sender sessions,
// the ids of the outbound sends whose driver runs, the parked sends, their
// retries in flight and who hears of a retry that runs, the relay hint book
// of the anchor ladder, and the send sessions as the diagnostics list them.

#include <map>
#include <memory>
#include <string>

#include "domain/named_mutex.hpp"
#include "session/nearby_send/send_view.hpp"
#include "services/sessions/outbound/nearby_send.hpp"
#include "services/sessions/outbound/relay_hint_book.hpp"
#include "services/sessions/sender/parked.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::nearby_send {

struct SendParts {
  std::shared_ptr<sessions::SendSessionRegistry> registry = std::make_shared<sessions::SendSessionRegistry>();
  // Also what the diagnostics and the journal state list as negotiating.
  outbound::ActiveSendIds active_ids;
  std::shared_ptr<sessions::ParkedSessions> parked = std::make_shared<sessions::ParkedSessions>();
  outbound::RelayHintBook relay_hints;
  Mutex<std::shared_ptr<sessions::ResumedSendWatch>> resumed_watch{"resumed send watch lock"};
  // Session ids of parked sends whose retry is dialling or handshaking, and
  // whether the user cancelled them meanwhile.
  Mutex<std::map<std::string, bool>> retrying{"parked retries lock"};
  // Held by shared handle: the journal state provider keeps weak ones.
  using SendViews = Mutex<std::map<std::string, std::shared_ptr<SendSession>>>;
  std::shared_ptr<SendViews> send_views = std::make_shared<SendViews>("send session views lock");
};

}  // namespace pn::nearby_send
