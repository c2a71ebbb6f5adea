#pragma once
// The master key as the desktop's Secret Service keeps it (libsecret). Every
// call is bounded in time and never starts a session bus of its own: without
// a bus address in the environment, or without the secrets service on it,
// the answer is "not available" at once.

#include <chrono>
#include <optional>

#include "domain/crypto/secret.hpp"

namespace pn::data_protection::detail {

// Whether a Secret Service answers on the session bus right now.
bool secret_service_available(std::chrono::milliseconds timeout);

struct MasterKey {
  std::optional<crypto::SecretKey32> key;
  // The service answered the lookup (with the key, with no item, or with an
  // item that does not read); false when the lookup could not be made.
  bool answered = false;
};

// The stored master key; when none is stored and `create` is set, a new
// random one is stored and returned. No key when the service does not answer.
MasterKey secret_service_master_key(bool create, std::chrono::milliseconds timeout);

}  // namespace pn::data_protection::detail
