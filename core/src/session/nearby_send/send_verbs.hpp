#pragma once
// Nearby sends as the page's send commands and the shell's resumed-send
// watch reach them: what the session hands out beside its own send verbs.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "ports/transfer_event_listener.hpp"
#include "services/sessions/outbound/relay_hint_book.hpp"
#include "services/sessions/sender/parked.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::nearby_send {

class SendVerbs {
 public:
  virtual ~SendVerbs() = default;
  using Opened = Result<std::shared_ptr<sessions::SendSessionHandle>>;
  // The Bluetooth LE send command's send: to another device of this account
  // over the own-device ladder (Ble, Lan, Server) inside the lane heal; to
  // any other device as the session's open_nearby_send_session does.
  virtual boost::asio::awaitable<Opened> open_ble_command_send(std::string device_id,
                                                               std::vector<control::NearbyFileDesc> files,
                                                               std::shared_ptr<TransferEventListener> listener) = 0;
  // Who hears of a parked send running again, and of that run's end.
  virtual void set_resumed_send_watch(std::shared_ptr<sessions::ResumedSendWatch> watch) = 0;
  // The user cancelled a parked send, or its retry that is dialling.
  virtual bool cancel_parked_send(const std::string& session_id) = 0;
  // The send under this id has no outcome yet: it is parked, or its retry
  // is dialling or handshaking.
  virtual bool awaits_retry(const std::string& session_id) = 0;
  // Whether the last send ladder to each device found no local data path,
  // and if so whether a relay route was open then; the page's local-path
  // offers read it.
  virtual outbound::RelayHintBook& relay_hints() = 0;
};

}  // namespace pn::nearby_send
