#pragma once
// What a receiver of incoming sessions is told after this device rotated
// the account key: which keys were trusted before and which stay, until the
// deadline.

#include <cstdint>
#include <vector>

#include "domain/crypto/primitives.hpp"

namespace pn {

struct ReceiverRotationNotice {
  crypto::PublicKey32 old_account_pub{};
  std::vector<crypto::PublicKey32> kept_device_pubs;  // in kept order
  crypto::PublicKey32 removed_device_pub{};
  std::int64_t deadline_ms = 0;  // monotonic
};

}  // namespace pn
