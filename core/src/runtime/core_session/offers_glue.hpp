#pragma once
// The offer service as the open builds it: its context, the ladder's side
// and the lanes over the session, held weakly; the books and the answers
// read from their files.

#include <memory>

#include "platform/async_runtime/safe_runtime.hpp"
#include "session/account_server/clients.hpp"

namespace pn {
class CoreSession;
namespace offers {
class OfferService;
class OfferLanes;
}  // namespace offers
}  // namespace pn

namespace pn::core_session {

struct OfferParts {
  std::shared_ptr<offers::OfferService> service;
  std::shared_ptr<offers::OfferLanes> lanes;
};

OfferParts make_offer_parts(CoreSession& s, std::shared_ptr<SafeRuntime> runtime,
                            std::shared_ptr<account_server::ServerClients> server);

}  // namespace pn::core_session
