#pragma once
// What the friends service asks of the program around it, one method per
// call; the account server, the unified list, the stores and the peer
// transfers it takes as their own handles at its build.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"

namespace pn::friends {

// This device under its account: the ids, the account key pair (the user
// name claim and the friend tags) and the device's signing seed.
struct FriendIdentity {
  std::string account_id;
  crypto::PublicKey32 account_pub{};
  crypto::SecretKey32 account_seed;
  std::string device_id;
  crypto::SecretKey32 device_seed;
};

class FriendsContext {
 public:
  virtual ~FriendsContext() = default;
  // Nothing without an account.
  virtual std::optional<FriendIdentity> identity() = 0;
  // Whether the signalling client holds a registered connection.
  virtual bool signal_registered() = 0;
  // One relay listener for each of the devices not served yet; nothing
  // without a registered signalling client.
  virtual void subscribe_devices(const std::vector<std::string>& device_ids) = 0;
  // The friend accounts whose presence the signalling connection asks the
  // server for; nothing without a running client.
  virtual void follow_presence(const std::vector<std::string>& accounts) = 0;
  // The devices' certificate link keys go (a friendship ended).
  virtual void forget_cert_link_keys(const std::vector<std::string>& device_ids) = 0;
  // Unix seconds of the last reconciliation with the server's listing (0: never).
  virtual std::int64_t last_friend_reconcile() = 0;
  virtual void record_friend_reconcile(std::int64_t unix_s) = 0;
  // The LAN control address a friend device was last sighted at, as text.
  virtual std::optional<std::string> friend_sighting_addr(const std::string& device_id) = 0;
};

}  // namespace pn::friends
