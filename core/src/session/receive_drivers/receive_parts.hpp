#pragma once
// The state of the receive side: the running receiver's slot, the consent
// cards of incoming sessions, the session-hello replay cache every receive
// path shares and the accept context the receive drivers run with; and what
// a receiver's start is given.

#include <filesystem>
#include <memory>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "services/sessions/receiver/consent.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "services/sessions/receiver/replay_cache.hpp"

namespace pn::receive_drivers {

struct NearbyReceiverOptions {
  std::filesystem::path download_dir;  // empty: the session's download directory
  std::shared_ptr<IncomingSessionListener> session_listener;
  std::shared_ptr<IncomingNearbyListener> incoming_listener;
  sessions::lifecycle::ReceiverPorts ports;
  std::filesystem::path scratch_root;  // empty: the per-user scratch root
};

struct ReceiveParts {
  using ContextSlot = Mutex<std::shared_ptr<const sessions::AcceptContext>>;
  ReceiveParts(const std::shared_ptr<Clock>& clock, std::shared_ptr<sessions::ReplayCache> replay,
               std::shared_ptr<ContextSlot> accept)
      : hello_replay(replay ? std::move(replay) : std::make_shared<sessions::ReplayCache>(clock)),
        accept_context(std::move(accept)) {}
  sessions::lifecycle::ReceiverSlot slot;
  std::shared_ptr<sessions::ConsentRegistry> consents = std::make_shared<sessions::ConsentRegistry>();
  std::shared_ptr<sessions::ReplayCache> hello_replay;
  // The accept context of the receiver started last, which the receive
  // drivers run with; none before the first start (the accept slot's).
  const std::shared_ptr<ContextSlot> accept_context;
};

}  // namespace pn::receive_drivers
