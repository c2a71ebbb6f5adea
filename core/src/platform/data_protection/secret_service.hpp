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

// The stored master key; when none is stored and `create` is set, a new
// random one is stored and returned. Nothing when the service does not answer.
std::optional<crypto::SecretKey32> secret_service_master_key(bool create, std::chrono::milliseconds timeout);

}  // namespace pn::data_protection::detail
