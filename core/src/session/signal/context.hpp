#pragma once
// What the signal service and its heartbeat ask of the program around them,
// split by caller; the account server, the account link, the roster
// refresh, the peers, the settings and the revocations they take as those
// services' own interfaces.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "ports/transfer_offer_listener.hpp"

namespace pn::signal_service {

struct SignalIdentity {
  std::string device_id;
  crypto::SecretKey32 signing_seed;
  std::string account_id;
};

// The signalling client's calls.
class SignalContext {
 public:
  virtual ~SignalContext() = default;
  virtual std::optional<SignalIdentity> identity() = 0;
  virtual bool has_identity() = 0;
  // The relay presence of a device's row on the unified list.
  virtual void set_server_presence(const std::string& device_id, bool up) = 0;
  // Every row's server lane down with this reason; one batch to the listener.
  virtual void drop_server_lanes(std::string_view reason) = 0;
  // Whether the app is in the foreground.
  virtual bool foreground() = 0;
  // The seal-salt advert this device opens a relay anchor with.
  virtual control::SealSaltAdv salt_advert_for_peer(const std::string& peer) = 0;
};

// The presence heartbeat's calls.
class HeartbeatContext {
 public:
  virtual ~HeartbeatContext() = default;
  // This device's current LAN IPv4 address.
  virtual std::optional<boost::asio::ip::address_v4> lan_ipv4() = 0;
  // The account's key material (the same on every device of the account).
  virtual std::optional<crypto::SecretKey32> account_key_material() = 0;
  // Who hears of mailbox notices and friend-send receipts.
  virtual std::shared_ptr<TransferOfferListener> offer_listener() = 0;
};

}  // namespace pn::signal_service
