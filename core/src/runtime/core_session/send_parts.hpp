#pragma once
// The send side the core session holds: the registry of sender sessions,
// the ids of the outbound sends whose driver runs, the parked sends, their
// retries in flight and who hears of a retry that runs, and the relay hint
// book of the anchor ladder.

#include <map>
#include <memory>
#include <string>

#include "domain/named_mutex.hpp"
#include "services/sessions/outbound/nearby_send.hpp"
#include "services/sessions/outbound/relay_hint_book.hpp"
#include "services/sessions/sender/parked.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::core_session {

struct SendParts {
  std::shared_ptr<sessions::SendSessionRegistry> registry = std::make_shared<sessions::SendSessionRegistry>();
  outbound::ActiveSendIds active_ids;
  std::shared_ptr<sessions::ParkedSessions> parked = std::make_shared<sessions::ParkedSessions>();
  outbound::RelayHintBook relay_hints;
  Mutex<std::shared_ptr<sessions::ResumedSendWatch>> resumed_watch{"resumed send watch lock"};
  // Session ids of parked sends whose retry is dialling or handshaking, and
  // whether the user cancelled them meanwhile.
  Mutex<std::map<std::string, bool>> retrying{"parked retries lock"};
};

std::shared_ptr<SendParts> make_send_parts();

}  // namespace pn::core_session
