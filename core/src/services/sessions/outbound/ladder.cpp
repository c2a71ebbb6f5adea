/*
 * Runs one send across an ordered list of rungs and reduces its failures to a single error. Both
 * entry points build a Walk on their coroutine frame, differing in rungs, key lane and offer flag,
 * and await run(). That loop opens a rung and hands an opened anchor to run_send, which either
 * returns a final result or lets the loop go on at the index it leaves behind. The counters and
 * the last failure gathered on the way feed choose_ladder_error.
 */
#include "services/sessions/outbound/ladder.hpp"

#include <fmt/format.h>

#include "domain/nearby_error.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/sessions/outbound/lane_heal.hpp"

namespace pn::outbound {

namespace {

std::string short16(const std::string& id) { return id.substr(0, 16); }

PnError nearby(NearbyError::Kind k, std::string a = {}, std::string b = {}) {
  return PnError::from_nearby(NearbyError::of(k, std::move(a), std::move(b)));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

struct Walk {
  LadderHost& host;
  const LadderRequest& req;
  KexLane lane;
  std::shared_ptr<std::atomic<bool>> offer_started;

  bool preagreed = false;
  std::int64_t started_ms = 0;
  std::uint64_t prompt_base = 0;
  unsigned tried = 0;
  std::optional<std::size_t> previous_index;
  std::vector<std::string> skipped;
  // Stays true until a BLE rung fails to open or strands; the no-route errors depend on it, since
  // a missing network route does not explain a Bluetooth failure.
  bool network_only = true;
  std::optional<std::pair<std::uint8_t, PnError>> last_failure;
  bool server_route_open = false;
  bool first_open_pending = true;
  std::shared_ptr<void> row;
  std::string row_text;

  // Counts distinct rungs, not attempts: if index 0 strands, is re-dialed and strands again, tried
  // stays 1. This matters because choose_ladder_error gives a summary error from 2 up and works
  // from the single failure at 1.
  void count_try(std::size_t i) {
    if (!previous_index || *previous_index != i) ++tried;
    previous_index = i;
  }

  std::chrono::nanoseconds elapsed() const {
    return std::chrono::milliseconds(host.clock().monotonic_ms() - started_ms);
  }

  // Only prompt waiting since this run began counts, as the host's total is cumulative. The
  // comparison keeps the unsigned subtraction from wrapping if the total is below the base.
  std::chrono::nanoseconds prompt_wait() const {
    const std::uint64_t now = host.prompt_wait_total_ns();
    return std::chrono::nanoseconds(now > prompt_base ? static_cast<std::int64_t>(now - prompt_base) : 0);
  }

  // One opened anchor: the send, or what the walk does with its failure.
  // Nothing means the walk goes on (the index is updated).
  boost::asio::awaitable<std::optional<Result<StartedSendPtr>>> run_send(std::size_t& i, Rung k, ControlAnchor anchor) {
    const std::string& peer = req.peer;
    log::debug(log_targets::svc_nearby,
               {{"device", short16(peer)},
                {"rung", std::string(rung_name(k))},
                {"class", std::string(class_name(anchor.cls))}},
               "send ladder: anchor OPEN — running the candidate exchange over it");
    SessionId sid{};
    // Under FirstAnchor the exchange clears the caller's shared flag as it reads it, so a later
    // anchor, or another run with the same flag, gets false and takes a fresh id.
    const bool caller_id = req.id_rule == CallerIdRule::FirstAnchor
                               ? req.preagreed_allowed && req.preagreed_allowed->exchange(false)
                               : anchor.cls != AnchorClass::Ble && preagreed && first_open_pending;
    if (caller_id) {
      sid = req.preagreed_session_id;
    } else {
      auto fresh = host.random_session_id();
      if (!fresh) co_return Result<StartedSendPtr>(fail(fresh.error()));
      sid = *fresh;
    }
    first_open_pending = false;
    // Copied out because the anchor is moved into the send below and the logs still need its
    // class.
    const AnchorClass cls = anchor.cls;
    AnchorSend send{peer, std::move(anchor), req.files, req.listener, lane, sid, offer_started};
    auto sent = co_await host.send_over_anchor(std::move(send));
    if (sent) {
      log::debug(
          log_targets::svc_nearby,
          {{"device", short16(peer)}, {"rung", std::string(rung_name(k))}, {"class", std::string(class_name(cls))}},
          "send ladder: this rung carried the send");
      co_return sent;
    }
    PnError e = std::move(sent.error());
    const FailureClass c = classify_failure(e);
    // Only a stranded exchange lets the walk continue. A failure of another class is returned at
    // once and the remaining rungs are left untried.
    if (c != FailureClass::Stranded) {
      if (e.kind() == ErrorKind::Transport && e.message().starts_with("no local data path")) {
        // The hint records whether a relay could still serve this peer. A server rung skipped
        // earlier may have settled that; otherwise the rungs not yet reached are examined. With
        // Ble, Lan, Server failing at index 1, the Server at index 2 yields true for an own device
        // when a signal URL is set.
        bool relay = server_route_open;
        for (std::size_t j = i + 1; j < req.rungs.size() && !relay; ++j) {
          if (req.rungs[j] == Rung::FriendServer && host.has_signal_url()) relay = true;
          if (req.rungs[j] == Rung::Server && host.is_own_device(peer) && host.has_signal_url()) relay = true;
        }
        host.relay_hints().remember(peer, relay);
      }
      if (e.kind() == ErrorKind::Transport && e.message() == "signal: peer offline")
        co_return Result<StartedSendPtr>(fail(nearby(NearbyError::Kind::RelayPeerOffline, peer,
                                                     fmt::format(" — the relay reported {}", "signal: peer offline"))));
      co_return Result<StartedSendPtr>(fail(std::move(e)));
    }
    if (k == Rung::Lan) {
      log::warn(log_targets::svc_nearby, {{"device", peer}},
                "evicting the LAN dial address that failed to carry the KEX (sweep F2)");
      host.forget_peer_addrs(peer);
    }
    log::warn(log_targets::svc_nearby,
              {{"device", peer},
               {"rung", std::string(rung_name(k))},
               {"class", std::string(class_name(cls))},
               {"error", e.display()}},
              "control anchor stranded the candidate exchange — falling through to the next rung");
    if (k == Rung::Ble && is_candidate_exchange_failure(e)) host.mark_ble_exchange_stranded(peer);
    count_try(i);
    if (k == Rung::Ble) network_only = false;
    last_failure.emplace(kStrandedMarker, std::move(e));
    // With a re-dial the index stays put, so the loop opens the same rung again, still subject to
    // the budget check. Otherwise the walk advances.
    if (host.stranded_exchange_redials(peer, row_text)) {
      log::debug(log_targets::svc_nearby, {{"device", short16(peer)}, {"rung", std::string(rung_name(k))}},
                 "send ladder: the link under this rung dropped — re-dialing it once");
    } else {
      ++i;
    }
    co_return std::nullopt;
  }

  boost::asio::awaitable<Result<StartedSendPtr>> run() {
    const std::string& peer = req.peer;
    // The flag is taken before a rung opens, so under this rule it is spent even if the run gets
    // no anchor. Under FirstAnchor the short-circuit leaves it for run_send.
    preagreed = req.id_rule == CallerIdRule::PreagreedNetworkAnchor && req.preagreed_allowed &&
                req.preagreed_allowed->exchange(false);
    started_ms = host.clock().monotonic_ms();
    host.relay_hints().forget(peer);
    host.drop_stranded_ble_wire(peer);
    // arm_row receives row_text by reference, and the same string later identifies the row to
    // stranded_exchange_redials. The lease is held until the walk has its result.
    row = host.arm_row(peer, row_text);
    prompt_base = host.prompt_wait_total_ns();

    std::size_t i = 0;
    while (i < req.rungs.size()) {
      const Rung k = req.rungs[i];
      // The budget is tested only before a rung starts, so it does not interrupt one in progress.
      // Skipped rungs leave tried at 0, so the first rung that applies gets its chance however
      // late it comes.
      if (tried != 0 && budget_spent(elapsed(), prompt_wait())) {
        log::warn(
            log_targets::svc_nearby,
            {{"device", peer},
             {"elapsed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count())},
             {"prompt_wait_ms",
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(prompt_wait()).count())}},
            "send anchor ladder budget exhausted — not starting the next rung");
        break;
      }
      log::debug(log_targets::svc_nearby,
                 {{"device", short16(peer)},
                  {"rung", std::string(rung_name(k))},
                  {"idx", std::to_string(i)},
                  {"tried", std::to_string(tried)}},
                 "send ladder: trying the next rung");
      RungOutcome outcome = co_await host.open_rung(peer, k);
      if (std::holds_alternative<Skipped>(outcome)) {
        const SkipFacts facts = host.skip_facts(peer);
        std::string why = rung_skip_reason(k, facts);
        log::debug(log_targets::svc_nearby,
                   {{"device", short16(peer)}, {"rung", std::string(rung_name(k))}, {"why", why}},
                   "send ladder: rung SKIPPED — it does not apply to this peer");
        // A skip touches neither tried nor last_failure, so a run made of skips alone ends in
        // NoRouteTried with these reasons.
        skipped.push_back(std::move(why));
        // The rung did not open, yet a signal URL is set for a peer it may serve, so the relay
        // hint written when the walk runs out will be true.
        if (k == Rung::Server && facts.own_device && host.has_signal_url()) server_route_open = true;
        if (k == Rung::FriendServer && host.has_signal_url()) server_route_open = true;
        ++i;
        continue;
      }
      if (auto* no = std::get_if<NotOpened>(&outcome)) {
        log::debug(log_targets::svc_nearby,
                   {{"device", short16(peer)}, {"rung", std::string(rung_name(k))}, {"error", no->error.display()}},
                   "send ladder: rung would not OPEN — falling through");
        count_try(i);
        if (k == Rung::Ble) network_only = false;
        last_failure.emplace(static_cast<std::uint8_t>(k), std::move(no->error));
        ++i;
        continue;
      }
      auto done = co_await run_send(i, k, std::move(std::get<Opened>(outcome).anchor));
      if (done) {
        row.reset();
        co_return std::move(*done);
      }
    }

    // Nothing carried the send.
    row.reset();
    // Reached only when the rungs ran out or the budget stopped the walk; a final failure from
    // run_send returns earlier and leaves the deferred line alone.
    host.honour_deferred_unknown_peer(peer);
    const std::string reasons = skipped.empty() ? std::string("no rung was offered at all") : join(skipped, "; ");
    host.relay_hints().remember(peer, server_route_open);
    LadderEnd end{peer, tried, network_only, std::move(last_failure), reasons, host.network_cost() == 3};
    PnError chosen = choose_ladder_error(end);
    log::warn(log_targets::svc_nearby,
              {{"device", peer},
               {"tried", std::to_string(tried)},
               {"skipped", reasons},
               {"elapsed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count())},
               {"error", chosen.display()}},
              "send anchor ladder carried nothing");
    co_return fail(std::move(chosen));
  }
};

}  // namespace

std::string rung_skip_reason(Rung rung, const SkipFacts& f) {
  switch (rung) {
    case Rung::Ble:
      if (!f.has_record && !f.own_device) return "BLE: no pairing record for this peer";
      if (!f.has_record && f.own_device && f.ble_handle)
        return "BLE: a Bluetooth link to this device of your account is up, but it has not finished authenticating for "
               "transfers";
      return "BLE: no control handle for this peer";
    case Rung::Lan:
      if (f.control_addr)
        return fmt::format("LAN: this device has no local IPv4 able to reach the peer's cached address {}", *f.control_addr);
      return "LAN: no known control address for this peer";
    case Rung::Server:
      if (!f.own_device) return "server: not a device on this account";
      // An own device shares the signal-server reasons with FriendServer, which has no account
      // check.
      [[fallthrough]];
    case Rung::FriendServer:
      return f.signal_url ? "server: the signal server did not come up" : "server: no signal server configured";
  }
  return {};
}

// At 100 s elapsed with 60 s of prompts, 40 s count and the walk goes on. At 200 s with 120 s of
// prompts, the credit stops at 90 s, 110 s count and the budget is spent. Exactly 45 s counted is
// already spent.
bool budget_spent(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds prompt_wait) {
  const std::chrono::nanoseconds credit = std::min<std::chrono::nanoseconds>(prompt_wait, kPromptCredit);
  if (elapsed < credit) return false;
  return elapsed - credit >= kLadderBudget;
}

// The order of the tests decides the answer. From two tried rungs up, a missing network route
// outranks a silent control link, and that outranks plain unreachability. With fewer, the single
// failure is used, or the skip reasons if there was none.
PnError choose_ladder_error(const LadderEnd& end) {
  const auto& lf = end.last_failure;
  if (end.tried >= 2 && end.network_only && end.no_route) return nearby(NearbyError::Kind::NoNetworkRoute, end.peer);
  if (end.tried >= 2 && lf && lf->first == kStrandedMarker && is_candidate_exchange_failure(lf->second))
    return nearby(NearbyError::Kind::ControlLinkSilent, end.peer);
  if (end.tried >= 2) return nearby(NearbyError::Kind::PeerNotReachable, end.peer, "");
  if (!lf) return nearby(NearbyError::Kind::NoRouteTried, end.peer, end.skipped_text);
  // Matches only a BLE rung that did not open. A BLE anchor that stranded carries marker 255 and
  // keeps its own error.
  if (lf->first == static_cast<std::uint8_t>(Rung::Ble) && lf->second.kind() == ErrorKind::Transport)
    return PnError(ErrorKind::BleLinkOpenFailed, lf->second.message());
  if (end.tried == 1 && end.network_only && end.no_route && lf->second.kind() == ErrorKind::Transport)
    return PnError(ErrorKind::DeviceOffline, lf->second.message());
  return lf->second;
}

boost::asio::awaitable<Result<StartedSendPtr>> run_anchor_ladder(LadderHost& host, LadderRequest request) {
  // request is this coroutine's own parameter, so Walk's reference to it stays valid until run()
  // finishes. The caller must keep the host alive for as long.
  Walk walk{host, request, session_kex::OwnAccount{}, std::make_shared<std::atomic<bool>>(false)};
  co_return co_await walk.run();
}

LadderRequest own_device_request(OwnDeviceLadder send) {
  LadderRequest r;
  r.peer = std::move(send.peer);
  r.rungs = {Rung::Ble, Rung::Lan, Rung::Server};
  r.preagreed_allowed = std::move(send.id_unused);
  r.preagreed_session_id = send.session_id;
  r.id_rule = CallerIdRule::FirstAnchor;
  r.files = std::move(send.files);
  r.listener = std::move(send.listener);
  return r;
}

// Replaces whatever rungs the request carried. LAN goes first, and BLE is offered only if the host
// reports cert-link keys for the peer; the other fields, including the id rule, are kept.
boost::asio::awaitable<Result<StartedSendPtr>> run_friend_ladder(LadderHost& host, LadderRequest request,
                                                                 crypto::PublicKey32 friend_account_key,
                                                                 std::shared_ptr<std::atomic<bool>> offer_started) {
  if (host.ble_cert_link_keys(request.peer)) {
    request.rungs = {Rung::Lan, Rung::Ble, Rung::FriendServer};
  } else {
    log::debug(log_targets::svc_nearby, {{"device", request.peer}},
               "friend ladder: BLE rung NOT offered — no live cert-authenticated friend link on this peer's control "
               "handle, and reopening one cannot produce this lane");
    request.rungs = {Rung::Lan, Rung::FriendServer};
  }
  Walk walk{host, request, session_kex::AccountKey{friend_account_key}, std::move(offer_started)};
  co_return co_await walk.run();
}

}  // namespace pn::outbound
