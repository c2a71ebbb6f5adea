#pragma once
// What the LAN candidate watchers need of the core session: its runtime, the
// candidate probe over its LAN dialer, the pairing service's unified hook
// slot and the wake-up signal they all listen to.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/session_owner.hpp"

namespace pn::control {
using SessionId16 = std::array<std::uint8_t, 16>;  // as the mirror names it
}  // namespace pn::control

namespace pn::control::lan_watch {

// A candidate that answered the probe: the data-plane address to use and the
// LAN control connection the probe opened.
struct ConfirmedLanWire {
  PeerAddr data_addr;
  ControlTransportHandle transport;
};

// The sender's candidate probe over the core session's LAN dialer.
class CandidateProber {
 public:
  virtual ~CandidateProber() = default;
  virtual asio::awaitable<Result<ConfirmedLanWire>> probe_candidates(std::vector<Candidate> candidates,
                                                                     SessionId16 session_id,
                                                                     crypto::SecretKey32 session_key) = 0;
};

// What the core session provides to the watchers it starts.
class LanWatchHost {
 public:
  virtual ~LanWatchHost() = default;
  virtual std::shared_ptr<SafeRuntime> lan_watch_runtime() = 0;
  virtual std::shared_ptr<CandidateProber> candidate_prober() = 0;
  // The pairing service's unified hook slot.
  virtual std::shared_ptr<UnifiedHookSlot> unified_hook_slot() = 0;
  // The wake-up signal every watcher listens to.
  virtual std::shared_ptr<async_runtime::Notify> lan_watch_wakeup() = 0;
};

}  // namespace pn::control::lan_watch
