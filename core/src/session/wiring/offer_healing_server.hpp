#pragma once
// The offer operations over the account server's self-healing client,
// signed by this device.

#include <functional>
#include <memory>
#include <optional>

#include "session/account_server/clients.hpp"
#include "session/offers/context.hpp"
#include "session/signal/heartbeat.hpp"

namespace pn::offers {

// `signer`: this device's ids and device seed, none without an identity.
std::shared_ptr<OfferServer> healing_offer_server(std::shared_ptr<account_server::ServerClients> clients,
                                                  std::function<std::optional<heartbeat::Signer>()> signer,
                                                  std::shared_ptr<Clock> clock);

}  // namespace pn::offers
