#pragma once
// Registries the core session holds for the nearby sessions. Their owners
// fill them; the session reads them for the diagnostic snapshot, the journal
// state and its own verbs.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <array>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/named_mutex.hpp"
#include "runtime/core_session/neighbours.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/sessions/live_receivers.hpp"
#include "session/wiring/journal_state.hpp"

namespace pn {

struct NearbyRegistries {
  // Held by shared handle: the journal state provider keeps weak ones.
  std::shared_ptr<Mutex<std::vector<std::weak_ptr<ReceiveSession>>>> recv_sessions =
      std::make_shared<Mutex<std::vector<std::weak_ptr<ReceiveSession>>>>("recv_sessions lock");
  // The running receivers, weakly; the receiver start registers each.
  sessions::ReceiverList receivers;
};

}  // namespace pn
