#pragma once
// What the mailbox service asks of the program around it: who this device
// is under its account, with the keys that sign its requests and open its
// items, and which device a reference names.

#include <optional>
#include <string>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"

namespace pn::mailbox {

struct MailboxIdentity {
  std::string account_id;
  std::string device_id;
  crypto::SecretKey32 device_seed;
  crypto::SecretKey32 account_seed;
  crypto::PublicKey32 account_pub{};
  // The secret whose public key this device publishes as "x25519.<id>".
  crypto::SecretKey32 x25519_secret;
  // This device's own secret, which seals what the upload journal keeps.
  crypto::SecretKey32 local_secret;
};

class MailboxContext {
 public:
  virtual ~MailboxContext() = default;
  // Nothing without an account.
  virtual std::optional<MailboxIdentity> identity() = 0;
  // The id of the roster device whose public key the hex text is, else the text.
  virtual std::string resolve_device_ref(const std::string& text) = 0;
};

}  // namespace pn::mailbox
