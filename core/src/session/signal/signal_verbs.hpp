#pragma once
// The signalling client and the heartbeat as the page and the tools drive
// them: what the session hands out instead of the service.

#include <memory>
#include <optional>
#include <string>

#include "domain/pn_error.hpp"
#include "ports/transports/control_transport.hpp"
#include "session/signal/presence.hpp"

namespace pn::signal_service {

// The anchor rung's result: opened, not opened (nothing), or the first send's error.
using AnchorResult = Result<std::optional<ControlTransportHandle>>;

class SignalVerbs : public Presence, public TurnCredentials {
 public:
  // NoAccount before an account exists, changing nothing; else the client
  // restarted at `url` under the start lock, which the on-demand start takes
  // too; the URL is stored only when the client started. Blocks until the
  // client registered or failed: never on a runtime thread.
  virtual Status restart_at(const std::string& url) = 0;
  // InvalidArgument "server url must start with ws:// or wss://"; stores the
  // URL and replays a deferred foreground kick once when presence is on.
  virtual Status set_server_url(const std::string& url) = 0;
  // Stops the client and what hangs on it, then forgets the URL.
  virtual void clear_server() = 0;
  // The running client as the session's verbs see it, while it is registered.
  virtual std::shared_ptr<SignalClient> signal_client() = 0;
  // Best-effort server calls, each a task of its own.
  virtual void push_wake(std::string kind) = 0;
  virtual void cancel_offer_on_server(std::string offer_id) = 0;
  // The same-account anchor rung: an anchor, nothing (the rung did not
  // open), or the first send's error. Waits up to its deadline for the
  // on-demand open, so it ends the process on a runtime worker.
  virtual AnchorResult open_same_account_server_anchor(const std::string& peer) = 0;
};

}  // namespace pn::signal_service
