#pragma once
// What the account move asks of the program: where this device stands, the
// server steps of a move and the delivery of the rotation to a sibling.
// Each call blocks on the server or the sibling: never on a runtime thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "domain/crypto/server_contract.hpp"
#include "domain/pn_error.hpp"
#include "session/account_move/move_records.hpp"

namespace pn::account_move {

enum class Step : std::uint8_t {
  Done,      // done, or no longer possible (the server answered for good)
  Retry,     // not now (a transport failure, a server error): later
  Conflict,  // registration: another account still holds this device id
  Refused,   // registration: the server refuses this device for good
};

// Where this device stands (`MoveStanding`) and the steps.
class MoveContext : public MoveStanding {
 public:
  // A parked (revoked) device sends nothing.
  virtual bool parked() = 0;
  // Publishes a claim's committed form under the account `account_id`.
  virtual Step publish_claim(const std::string& account_id, const std::string& claim_json) = 0;
  // The escrow of `account_id` wrapped anew under the seed this device holds
  // now (nothing to do without a recovery record).
  virtual Step repoint_escrow(const std::string& account_id) = 0;
  virtual Step send_revocation(const server_contract::Revocation& revocation) = 0;
  virtual Step register_device() = 0;
  // Registered: the signalling client and the heartbeat follow.
  virtual void registered() = 0;
  // The escrow of the account this device is on, under its seed.
  virtual Step write_escrow() = 0;
  // The sibling's epoch rev once an exchange over any path ran with it.
  virtual Result<std::uint64_t> deliver(const std::string& device_id) = 0;
  // The devices registered under the account this device is on.
  virtual Result<std::set<std::string>> server_devices() = 0;
};

}  // namespace pn::account_move
