/*
 * Builds the callbacks that a LAN watcher task runs for one mirror, and starts that task when a
 * candidate makes it worthwhile. Dialling probes the peer's candidates and stores the data address
 * it confirmed; the restore callback later reads that address from the same shared object and
 * passes it on. The other callbacks report old candidates and send a sealed heartbeat over the
 * mirror. Mirror and supervisor are held weakly by the callbacks, which do nothing once their
 * target is gone.
 */
#include "services/control/lan_watch.hpp"

#include <algorithm>
#include <utility>

#include "control_seal/transport.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::control::lan_watch {

namespace {

// Parameters are taken by value so that they live in the coroutine frame across the suspension.
// The confirmed address is written only after a successful probe; a failed dial leaves the one
// from an earlier success in place.
asio::awaitable<Result<ControlTransportHandle>> dial_once(std::shared_ptr<CandidateProber> prober,
                                                          std::vector<Candidate> candidates, SessionId16 session_id,
                                                          crypto::SecretKey32 session_key,
                                                          std::shared_ptr<ConfirmedDataAddr> confirmed) {
  auto probed = co_await prober->probe_candidates(std::move(candidates), session_id, std::move(session_key));
  if (!probed) co_return fail(probed.error());
  *confirmed->addr.lock() = probed->data_addr;
  co_return std::move(probed->transport);
}

// Strong references are taken for this one heartbeat only, so between heartbeats the hook does not
// prolong the mirror's life. If either the hook's owner or the mirror is gone, the heartbeat ends
// silently.
asio::awaitable<void> heartbeat_once(std::shared_ptr<UnifiedHookSlot> hook, std::weak_ptr<MirrorEngine> mirror,
                                     std::string peer_id, std::shared_ptr<control_seal::SealState> seal) {
  auto owner = hook->get();
  auto engine = mirror.lock();
  if (!owner || !engine) co_return;
  // A new sealed transport on the session's seal state: its frames take the
  // session's next send counters, so the peer's replay window accepts them.
  ControlTransportHandle sealed = std::make_shared<control_seal::SealedControlTransport>(
      control_seal::hex_prefix_or_unknown(peer_id), std::move(engine), std::move(seal));
  co_await owner->run_pair_state_heartbeat(std::move(peer_id), std::move(sealed));
}

asio::awaitable<void> no_heartbeat() { co_return; }

}  // namespace

std::function<asio::awaitable<Result<ControlTransportHandle>>()> dial_lan_wire(
    std::shared_ptr<CandidateProber> prober, std::vector<Candidate> candidates, SessionId16 session_id,
    crypto::SecretKey32 session_key, std::shared_ptr<ConfirmedDataAddr> confirmed) {
  return [prober = std::move(prober), candidates = std::move(candidates), session_id,
          session_key = std::move(session_key), confirmed = std::move(confirmed)] {
    // The lambda is a plain function that hands copies to a coroutine, so a running dial does not
    // depend on the lambda's captures. Copying instead of moving also keeps candidates and key in
    // place for the next dial.
    return dial_once(prober, candidates, session_id, session_key, confirmed);
  };
}

// Only logs: the candidates are neither dropped nor refreshed. The timer restarts at each report,
// so a long stale period logs once per TTL. With a TTL of 120000 ms and a start at 1000, a call at
// 120999 is quiet, one at 121000 logs, and the next report comes at 241000 or later.
std::function<void()> check_candidate_freshness(std::shared_ptr<Clock> clock,
                                                std::shared_ptr<CandidateFreshness> freshness) {
  return [clock = std::move(clock), freshness = std::move(freshness)] {
    const auto now = clock->monotonic_ms();
    bool stale = false;
    {
      // The lock covers the test and the reset together, so concurrent calls cannot both report
      // the same expiry; logging happens after it is released.
      auto since = freshness->since.lock();
      if (now - *since >= kCandidateTtl.count()) {
        stale = true;
        *since = now;
      }
    }
    if (stale) log::debug(log_targets::svc_control, {{"ttl", "120s"}}, "{}", kStaleCandidates);
  };
}

std::function<asio::awaitable<void>()> send_heartbeat(std::shared_ptr<UnifiedHookSlot> hook,
                                                      std::weak_ptr<MirrorEngine> mirror, std::string peer_id,
                                                      std::shared_ptr<control_seal::SealState> seal) {
  return [hook = std::move(hook), mirror = std::move(mirror), peer_id = std::move(peer_id), seal = std::move(seal)] {
    return heartbeat_once(hook, mirror, peer_id, seal);
  };
}

std::function<void()> on_lan_wire_restored(std::weak_ptr<sessions::DataSupervisor> supervisor,
                                           std::function<void(const PeerAddr&)> on_confirmed_addr,
                                           std::shared_ptr<ConfirmedDataAddr> confirmed) {
  return [supervisor = std::move(supervisor), on_confirmed_addr = std::move(on_confirmed_addr),
          confirmed = std::move(confirmed)] {
    auto live = supervisor.lock();
    // Without a supervisor the address callback is skipped too, not just the hint.
    if (!live) return;
    // Copied out so that the lock is released at the end of this statement and the callback runs
    // without it. The address is empty if no dial has succeeded yet.
    const std::optional<PeerAddr> addr = *confirmed->addr.lock();
    if (on_confirmed_addr && addr) on_confirmed_addr(*addr);
    live->set_upgrade_hint(0);
  };
}

LanWatchHooks build_hooks(std::shared_ptr<Clock> clock, std::shared_ptr<CandidateProber> prober,
                          std::shared_ptr<UnifiedHookSlot> hook, const std::shared_ptr<MirrorEngine>& mirror,
                          WatchSpec spec) {
  auto confirmed = std::make_shared<ConfirmedDataAddr>();
  // The candidates' age counts from here, when the hooks are built. The clock is read before it is
  // moved into the freshness hook below.
  auto freshness = std::make_shared<CandidateFreshness>(clock->monotonic_ms());
  LanWatchHooks hooks;
  hooks.dial_lan_wire = dial_lan_wire(std::move(prober), std::move(spec.candidates), spec.session_id,
                                      std::move(spec.session_key), confirmed);
  hooks.check_candidate_freshness = check_candidate_freshness(std::move(clock), std::move(freshness));
  // Never a heartbeat in plaintext: without the seal state there is none.
  if (spec.peer_id && spec.seal) {
    hooks.send_heartbeat = send_heartbeat(std::move(hook), mirror, std::move(*spec.peer_id), std::move(spec.seal));
  } else {
    // A hook that does nothing keeps the member callable, so the watcher need not test for an
    // empty function.
    hooks.send_heartbeat = [] { return no_heartbeat(); };
  }
  if (spec.data_supervisor) {
    hooks.on_lan_wire_restored =
        on_lan_wire_restored(std::move(*spec.data_supervisor), std::move(spec.on_confirmed_addr), std::move(confirmed));
  } else {
    hooks.on_lan_wire_restored = [] {};
  }
  return hooks;
}

// Returns false, with nothing spawned, unless at least one candidate is a "lan-host". That one
// match is enough: the whole list, other kinds included, then goes to the dial hook.
bool start_lan_watcher(LanWatchHost& host, const std::shared_ptr<MirrorEngine>& mirror, WatchSpec spec) {
  const bool has_lan_host =
      std::any_of(spec.candidates.begin(), spec.candidates.end(), [](const Candidate& c) { return c.kind == "lan-host"; });
  if (!has_lan_host) return false;
  auto runtime = host.lan_watch_runtime();
  auto clock = runtime->clock_handle();
  // The clock is copied here because the watcher call below still needs it, while the spec is
  // given away for good.
  auto hooks = build_hooks(clock, host.candidate_prober(), host.unified_hook_slot(), mirror, std::move(spec));
  // Detached: the task ends by itself once the mirror is gone.
  runtime->spawn(run_lan_watcher(std::move(clock), mirror, std::move(hooks), host.lan_watch_wakeup()));
  return true;
}

}  // namespace pn::control::lan_watch
