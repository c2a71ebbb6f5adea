#pragma once
// What a send to a paired device asks of its Bluetooth LE link: the Ble
// rung of the anchor ladder, the link's vouching for a peer with no record,
// the seal-salt advert the peer wrote when the link came up, and what the
// ladder does with a link that went silent under its exchange.

#include <string>

#include "services/sessions/outbound/ladder.hpp"

namespace pn::ble_service {

class SendLinks {
 public:
  virtual ~SendLinks() = default;
  // The held link to a paired peer, its lines leased to the send (a fresh
  // dial when none is held); skipped without a record or a remembered handle.
  // Blocks: never on a runtime worker (a send's ladder runs it on the
  // runtime's blocking pool).
  virtual outbound::RungOutcome open_rung(const std::string& peer, bool has_record) = 0;
  // A live link on the peer's remembered BLE handle vouches for it.
  virtual bool vouches(const std::string& peer) = 0;
  virtual void accept_salt_advert(const std::string& peer) = 0;
  // The link went silent under a send's candidate exchange: the next send
  // re-dials it.
  virtual void mark_exchange_stranded(const std::string& peer) = 0;
  // A link so marked is torn down before the ladder's next BLE rung.
  virtual void drop_stranded_wire(const std::string& peer) = 0;
};

}  // namespace pn::ble_service
