#pragma once
// What the core session needs of the services that sit around it, each as
// the narrow interface the session calls. The session builds without any of
// them; an absent one behaves as the service does when it has nothing
// configured (no signalling server, no account server, no radio).

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/routines/send_session_state.hpp"
#include "domain/wire/control/control_message.hpp"
#include "ports/ble_router.hpp"
#include "ports/local_candidates.hpp"
#include "ports/transfer_offer_listener.hpp"
#include "ports/unified_device_listener.hpp"
#include "services/friends/contact_store.hpp"
#include "session/account_server/server.hpp"
#include "session/discovery/unified_devices.hpp"
#include "session/nearby_send/send_view.hpp"
#include "session/peers/relation.hpp"
#include "session/signal/presence.hpp"
#include "session/wiring/account_services.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn::mailbox {
class MailboxServer;
}

namespace pn {

// ---- nearby sending and receiving -------------------------------------------

// An outbound send session as diagnostics see it: `SendSession`
// (session/nearby_send/send_view.hpp).

// A running receive session: `ReceiveSession` (session/wiring/journal_state.hpp).

// ---- account server and account services ------------------------------------

// The account server as the session's verbs reach it (`AccountServer`, the
// verified roster, the synced fields): session/account_server/server.hpp.

// The profile exchange and a rotation's delivery to a kept sibling
// (`AccountServices`): session/wiring/account_services.hpp.

// ---- signalling and presence ------------------------------------------------

// `SignalClient` and `Presence`: session/signal/presence.hpp.

// ---- transfer offers ------------------------------------------------------------

// TransferOfferListener: ports/transfer_offer_listener.hpp.

// How a sender's account stands to this device: `AccountRelation`
// (session/peers/relation.hpp), which the peers service answers.

// The offer delivery seam (`OfferDelivery`, `RelayAnchor`): session/offers/offer_delivery.hpp.

// ---- device discovery ---------------------------------------------------------

// The unified device list as the roster verbs touch it (`UnifiedDevices`):
// session/discovery/unified_devices.hpp.

// ---- the session's neighbours, all optional ----------------------------------

struct Neighbours {
  std::shared_ptr<AccountServer> account_server;
  // Where the mailbox's calls go; the account server's own when empty.
  std::shared_ptr<mailbox::MailboxServer> mailbox_server;
  std::shared_ptr<AccountServices> account_services;
  std::shared_ptr<LocalCandidateSource> local_candidates;
};

}  // namespace pn
