/*
 * Turns an acknowledged send into a registered sender session. It picks the data endpoint and
 * rung, builds a supervisor around the rung, moves the acknowledged state into the session's init
 * and hands the session to the registry, whose handle the caller gets.
 */
#include "services/sessions/outbound/nearby_tasks.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"

namespace pn::outbound {

// An empty list gives false, so no bridge is started for it.
bool has_lan_host(const std::vector<control::Candidate>& candidates) {
  return std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return c.kind == "lan-host"; });
}

std::unique_ptr<sessions::SendSessionHandle> open_nearby_session(const NearbySessionParts& parts, NearbyAcked acked) {
  const std::string base_url = sessions::data_base_url(acked.data_addr);
  std::shared_ptr<DataEndpoint> uploader;
  std::vector<std::shared_ptr<sessions::DataRung>> rungs;
  // An endpoint that is already open is used as it is. Otherwise the client and the rung are each
  // made only if their service is set, so the uploader may be null and the rung list empty.
  if (acked.endpoint) {
    uploader = std::move(acked.endpoint);
    if (acked.rung) rungs.push_back(std::move(acked.rung));
  } else {
    if (parts.data_clients) uploader = parts.data_clients->lan_client(acked.peer_tls_fp, base_url);
    // Over a direct Wi-Fi group the data plane is the group's: its rung's
    // class says so.
    if (parts.rungs)
      rungs.push_back(acked.group_hold ? parts.rungs->peer_wifi_rung(acked.peer_tls_fp, base_url)
                                       : parts.rungs->lan_rung(acked.peer_tls_fp, base_url));
  }
  auto supervisor = std::make_shared<sessions::DataSupervisor>(std::move(rungs));

  sessions::SenderSessionInit init;
  init.peer_tls_fp = acked.peer_tls_fp;
  // The device id is the SHA-256 of the public key as hex: 32 bytes become 64 characters.
  init.peer_device_id = encoding::to_hex(crypto::sha256(acked.peer_device_pub));
  init.peer_addr = acked.data_addr;
  init.control = std::move(acked.control);
  init.uploader = std::move(uploader);
  init.rung_service = parts.rungs;
  init.sink = std::move(acked.listener);
  init.phase = parts.phase;
  init.session_id = acked.session_id;
  init.eph_pub = acked.own_eph_pub;
  init.session_key = std::move(acked.transfer_key);
  init.supervisor = std::move(supervisor);
  init.clock = parts.clock;
  init.runtime = parts.runtime;
  init.guidance = parts.guidance;
  init.environment = parts.environment;
  init.device_hook = parts.device_hook;
  init.redial = parts.redial;
  // Moved only now, because the rung choice above still reads group_hold.
  init.group_hold = std::move(acked.group_hold);
  auto session = std::make_shared<sessions::SenderSession>(std::move(init));
  // The registry is dereferenced without a test, so parts must always carry one.
  return parts.registry->register_session(std::move(session), parts.phase);
}

}  // namespace pn::outbound
