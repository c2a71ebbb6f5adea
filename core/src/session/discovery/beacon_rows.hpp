#pragma once
// What the Bluetooth LE side reports into the unified list: each beacon
// sighting resolved to the device it belongs to (a paired one, one of this
// account's roster, a friend's), and a control wire that came up, which
// takes over the device's beacon row.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/cert_body.hpp"
#include "domain/pn_error.hpp"
#include "identity/cert/device_cert.hpp"
#include "platform/clock/clock.hpp"
#include "session/peers/peers.hpp"

namespace pn::unified {
class UnifiedHub;
}

namespace pn::discovery {

// What the rows ask of the program.
class BeaconRowsContext {
 public:
  virtual ~BeaconRowsContext() = default;
  // This account's roster as it stands; an error without one.
  virtual Result<std::vector<SignedCertBody>> roster_certs() = 0;
  // Every device listed for a friend, with the key it is listed with.
  virtual std::vector<std::pair<std::string, std::optional<std::array<std::uint8_t, 32>>>> friend_device_keys() = 0;
  // Counts an unresolved rotating beacon: the number held back since the
  // last report when this one is to be logged, else nothing.
  virtual std::optional<std::uint32_t> note_unresolved_beacon(const std::string& token) = 0;
  // True for the first wire only: it starts the wire pin keeper.
  virtual bool claim_wire_pin_keeper() = 0;
  // Whether the device's BLE link is live.
  virtual bool has_live_link(const std::string& device_id) = 0;
  // A task the program tracks until its close.
  virtual void spawn(boost::asio::awaitable<void> task) = 0;
};

class BeaconRows {
 public:
  // The hub is held weakly: a report after the list is gone changes nothing.
  BeaconRows(std::shared_ptr<BeaconRowsContext> context, std::weak_ptr<unified::UnifiedHub> hub,
             std::shared_ptr<peers::Relations> relations, std::shared_ptr<peers::Keys> keys,
             std::shared_ptr<Clock> clock);

  // An authenticated control wire to the device came up.
  void wire_up(const std::string& device_id, bool sibling_authenticated);
  // One BLE beacon sighting (the 8 token bytes as carried).
  void sighting(const std::array<std::uint8_t, 8>& token, const std::string& address, std::int32_t rssi,
                bool visible_beacon);

 private:
  struct Resolution;
  Resolution resolve_token(const std::string& token);
  std::optional<CertBody> roster_entry_of(const std::string& device_id);

  const std::shared_ptr<BeaconRowsContext> context_;
  const std::weak_ptr<unified::UnifiedHub> hub_;
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<peers::Keys> keys_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace pn::discovery
