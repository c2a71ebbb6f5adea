// Background work the session starts and never waits for.
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn {

void CoreSession::deliver_rotation_to_sibling(std::weak_ptr<CoreSession> weak, const std::string& device_id) {
  std::shared_ptr<AccountServices> services;
  {
    auto session = weak.lock();
    if (!session) return;
    services = session->neighbours_.account_services;
  }
  // The services take the session again only for the exchange itself.
  Status r = services ? services->deliver_rotation_to_sibling(device_id)
                      : fail(ErrorKind::Transport, "no control anchor to reach the device");
  if (!r)
    log::warn("pn::svc::account", {{"device", device_id}},
              "rotation record not delivered to a kept sibling; it heals on the next same-account contact: {}",
              r.error().message());
}

}  // namespace pn
