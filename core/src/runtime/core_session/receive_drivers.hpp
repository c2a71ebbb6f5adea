#pragma once
// The session's side of the receive drivers, and what the nearby receiver's
// start hands them and its sessions.

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/control/service.hpp"
#include "services/sessions/receiver/receiver_state.hpp"

namespace pn {
class CoreSession;
}
namespace pn::receive_drivers {
class ReceiveDriversContext;
}

namespace pn::core_session {

// A history-notice slot for the receiver's histories: each notice goes to
// the session's offer listener of the moment, the session held weakly.
std::shared_ptr<sessions::OfferListenerSlot> history_notice_slot(CoreSession& session);

// The paired device whose pairing key opens the MAC of a LAN connection's
// leading seal-salt advert; "lan-unresolved" when none does.
std::string lan_peer_of_salt(CoreSession& session, const std::optional<std::array<std::uint8_t, 16>>& salt,
                             const std::optional<::pn::sessions::SaltMac>& mac);

// The receive drivers' view of the session, holding it weakly: each
// session's host runs with the accept context of the receiver started last;
// before the first start an inbound session ends with the missing receiver's error.
std::shared_ptr<receive_drivers::ReceiveDriversContext> make_receive_drivers_context(std::weak_ptr<CoreSession> session);

// A session a device of this account (or a friend's device, by its account)
// opens on a BLE link authenticated by the certificate exchange: its
// "candidates" line is checked and, admitted, served by the receive engine
// under the session's key from the link's keys.
struct CertLinkCandidates {
  ControlTransportHandle wire;  // the link's plain line transport
  std::string peer_device_id;
  control::Candidates candidates;
  control::CertLinkKeys keys;
  std::optional<std::string> friend_account;
};
boost::asio::awaitable<Status> serve_cert_link_candidates(CoreSession& session, CertLinkCandidates input);

// At a receiver's start: its accept context for the drivers, and the receive
// guidance, the pair-state handler and the quick-share end of its sessions.
void bind_receiver(CoreSession& session, const std::shared_ptr<const sessions::AcceptContext>& ctx,
                   sessions::NearbyReceiver& receiver);

// The devices an accept context refuses: those revoked when it was built.
std::shared_ptr<Mutex<std::set<std::string>>> accept_revoked_set(CoreSession& session);

// After an account change (creation, join, recovery, rotation, wipe):
// connections accepted from now on, and sessions relayed to the running
// receiver, present this device's identity as it now stands and admit
// siblings under its account key as it now is.
void refresh_accept_identity(CoreSession& session);

}  // namespace pn::core_session
