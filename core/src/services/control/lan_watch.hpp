#pragma once
// The hooks of the LAN candidate watcher (engine/lan_watcher.hpp) and its
// start. The session layer starts one watcher per control session whose
// peer announced a "lan-host" candidate; the hooks probe the candidates,
// send the pair-state heartbeat over the session's sealed mirror, and tell
// the sender's data supervisor when a LAN path is back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/envelope.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/session_owner.hpp"
#include "services/control/lan_watch_host.hpp"
#include "services/control/engine/lan_watcher.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/sessions/sender/data_supervisor.hpp"

namespace pn::control::lan_watch {

// How long a peer's announced candidates count as fresh.
inline constexpr std::chrono::milliseconds kCandidateTtl{120'000};
inline constexpr std::string_view kStaleCandidates =
    "peer LAN candidates are stale; active-wire re-exchange deferred to control-loop integration";

// What the session layer hands the watcher at its start.
struct WatchSpec {
  std::vector<Candidate> candidates;
  std::optional<std::string> peer_id;  // without it no heartbeat is sent
  // The session's seal state: the heartbeat's sealed transport over the
  // mirror continues its counters. Without one no heartbeat is sent.
  std::shared_ptr<control_seal::SealState> seal;
  SessionId16 session_id{};
  crypto::SecretKey32 session_key;
  std::optional<std::weak_ptr<sessions::DataSupervisor>> data_supervisor;
  std::function<void(const PeerAddr&)> on_confirmed_addr;   // optional; runs under "confirmed data addr lock"
};

// The address the last successful probe confirmed.
struct ConfirmedDataAddr {
  Mutex<std::optional<PeerAddr>> addr{"confirmed data addr lock"};
};

// When the peer's candidates were last taken as fresh (monotonic ms).
struct CandidateFreshness {
  explicit CandidateFreshness(std::int64_t now) : since("candidate freshness lock", now) {}
  Mutex<std::int64_t> since;
};

// The hooks one by one.
std::function<asio::awaitable<Result<ControlTransportHandle>>()> dial_lan_wire(
    std::shared_ptr<CandidateProber> prober, std::vector<Candidate> candidates, SessionId16 session_id,
    crypto::SecretKey32 session_key, std::shared_ptr<ConfirmedDataAddr> confirmed);
std::function<void()> check_candidate_freshness(std::shared_ptr<Clock> clock,
                                                std::shared_ptr<CandidateFreshness> freshness);
std::function<asio::awaitable<void>()> send_heartbeat(std::shared_ptr<UnifiedHookSlot> hook,
                                                      std::weak_ptr<MirrorEngine> mirror, std::string peer_id,
                                                      std::shared_ptr<control_seal::SealState> seal);
std::function<void()> on_lan_wire_restored(std::weak_ptr<sessions::DataSupervisor> supervisor,
                                           std::function<void(const PeerAddr&)> on_confirmed_addr,
                                           std::shared_ptr<ConfirmedDataAddr> confirmed);

// All four for one session (a no-op heartbeat without a peer id or seal state, a no-op
// restore step without a data supervisor).
LanWatchHooks build_hooks(std::shared_ptr<Clock> clock, std::shared_ptr<CandidateProber> prober,
                          std::shared_ptr<UnifiedHookSlot> hook, const std::shared_ptr<MirrorEngine>& mirror,
                          WatchSpec spec);

// Starts the session's watcher as a detached task on the host's runtime.
// False, and nothing started, when no candidate has the kind "lan-host".
bool start_lan_watcher(LanWatchHost& host, const std::shared_ptr<MirrorEngine>& mirror, WatchSpec spec);

}  // namespace pn::control::lan_watch
