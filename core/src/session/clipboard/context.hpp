#pragma once
// What clipboard sync asks of the program: this device's key-exchange
// identities, the unified device rows, a LAN control dial and the server wake.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/unified_device_listener.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "services/sessions/sender/session.hpp"
#include "services/sessions/outbound/cert_kex.hpp"

namespace pn::clipboard_sync {

class ClipboardContext {
 public:
  virtual ~ClipboardContext() = default;
  // The dialling side's certificate identity.
  virtual Result<outbound::KexIdentity> kex_identity() = 0;
  // The answering side's.
  virtual Result<nearby::same_account_kex::LocalHelloIdentity> hello_identity() = 0;
  // This device's id (64 lowercase hex); none without an identity.
  virtual std::optional<std::string> own_device_id() = 0;
  virtual std::vector<UnifiedDevice> unified_rows() = 0;
  virtual boost::asio::awaitable<Result<ControlTransportHandle>> dial(PeerAddr addr) = 0;
  // A peer proved on its own clipboard connection from `remote`: its row's
  // LAN dial hint follows that address (rearmed_lan_addr), the change told to
  // the device list's listener.
  virtual void rearm_lan_hint(const std::string& peer_device_id, const PeerAddr& remote) = 0;
  // Whether an account and a server are there to ask for a wake.
  virtual bool can_wake() = 0;
  // Asks the account server to wake the account's other devices (best-effort).
  virtual void push_wake() = 0;
  // Blocking: sends a served clip's files to a device of this account over
  // the LAN, as a same-account nearby send, to its end.
  virtual Status send_clip_files(const std::string& device_id, std::vector<sessions::OutgoingFile> files) = 0;
};

}  // namespace pn::clipboard_sync
