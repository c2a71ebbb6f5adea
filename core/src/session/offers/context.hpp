#pragma once
// What the offer service asks of the program around it: this device's
// account, the account server's offer operations, the local delivery lanes
// and the friends' receive gate. Who a device or an account is comes from
// the peers service's `Relations`, taken beside this context.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "session/peers/peers.hpp"

namespace pn::offers {

struct OwnAccount {
  std::string account_id;  // hex SHA-256 of the account key
  std::string device_id;   // hex SHA-256 of the device key
  crypto::PublicKey32 account_pub{};
  crypto::SecretKey32 account_seed;
};

struct ServerOffer {
  std::string offer_id;
  std::string status;
};

struct ServerStatus {
  std::string status;
  std::optional<std::string> responder_device;
};

// The account server's offer operations, signed by this device. Each fails
// with the server's error as a PnError; `status` marks "offer not found" by
// `not_found`.
class OfferServer {
 public:
  virtual ~OfferServer() = default;
  // Whether a server is configured and this device has its ids.
  virtual bool available() = 0;
  virtual boost::asio::awaitable<Result<ServerOffer>> create(std::string to_account, std::vector<std::uint8_t> blob,
                                                            std::uint64_t total_size) = 0;
  struct StatusAnswer {
    Result<ServerStatus> answer;
    bool not_found = false;
  };
  virtual boost::asio::awaitable<StatusAnswer> status(std::string offer_id) = 0;
  // `not_found`: the server holds no open offer of that id (answered
  // elsewhere, withdrawn or expired).
  struct RespondAnswer {
    Status result;
    bool not_found = false;
  };
  virtual boost::asio::awaitable<RespondAnswer> respond(std::string offer_id, bool accept) = 0;
  // Deletes the offer this device made.
  virtual boost::asio::awaitable<Status> cancel(std::string offer_id) = 0;
  // Returns once the network cost is not "offline".
  virtual boost::asio::awaitable<void> wait_online() = 0;
};

class OfferContext {
 public:
  virtual ~OfferContext() = default;
  // NoAccount without an identity.
  virtual Result<OwnAccount> own_account() = 0;
  // The devices a friend account discloses, fetched now (the known ones
  // when the server cannot answer); the error that says so when the
  // friendship ended. Blocks its thread.
  virtual Result<std::vector<std::string>> friend_devices(const std::string& account_id) = 0;
  // Pushes the line to each device over the LAN and relay lanes, on a
  // thread of its own; best effort.
  virtual void push_local_lanes(std::vector<std::string> devices, AccountRelation relation, ControlMessage line) = 0;
  // The line to one device over its LAN lane, else its relay lane; the
  // error of the last lane tried when none delivered it. Blocks its thread.
  virtual Status deliver_to_device(const std::string& device_id, AccountRelation relation, ControlMessage line) = 0;
  // The BLE lane to the devices that have a live link or can be dialled;
  // true when a push was started.
  virtual bool push_ble_lane(const std::string& offer_id, std::vector<std::string> devices, ControlMessage line) = 0;
  // The answer's BLE push to the device's live link; true when written.
  virtual bool push_over_ble(const std::string& device_id, ControlMessage line) = 0;
  virtual Status ensure_signal_client() = 0;
  // Listens for transfers relayed from the device, when a signalling client runs.
  virtual bool subscribe_recv_device(const std::string& device_id) = 0;
  // The receive gate: whether the sender's standing auto-accept holds with a
  // fresh friend list.
  virtual bool auto_accept_allowed(const std::string& account_id) = 0;
  // offer_preauth: an offer from the account was accepted here (or that
  // accept was taken back).
  virtual void offer_accepted(const std::string& account_id) = 0;
  virtual void offer_accept_withdrawn(const std::string& account_id) = 0;
  // The handle of the account's contact record; empty without one.
  virtual std::string display_name(const std::string& account_id) = 0;
  // The path guidance of the negotiation named by the offer id: the lane it
  // chose, a peer's answer (lanes 0 to 2, decline reasons "path" 3 and
  // "transfer" 4), and its end.
  virtual std::optional<std::string> guidance_lane(const std::string& offer_id) = 0;
  virtual void guidance_peer_answer(const std::string& offer_id, std::uint8_t code) = 0;
  virtual void guidance_end(const std::string& offer_id, bool accepted) = 0;
};

}  // namespace pn::offers
