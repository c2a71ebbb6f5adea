#pragma once
// What the groups service asks of the program around it: who this device
// is under its account. The account server, the store, the peers and the
// friend events it takes as their own handles at its build.

#include <optional>
#include <string>

#include "domain/crypto/secret.hpp"

namespace pn::groups {

// This device under its account: the ids and the device's signing seed.
struct GroupsIdentity {
  std::string account_id;
  std::string device_id;
  crypto::SecretKey32 device_seed;
};

class GroupsContext {
 public:
  virtual ~GroupsContext() = default;
  // Nothing without an account.
  virtual std::optional<GroupsIdentity> identity() = 0;
};

}  // namespace pn::groups
