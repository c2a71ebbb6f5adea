#include "services/sessions/paths/send_path.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <cstdlib>
#include <variant>

#include "domain/crypto/encoding.hpp"
#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/peer_wifi/capabilities.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "services/peer_wifi/lanes.hpp"
#include "services/sessions/paths/path_pick.hpp"
#include "services/sessions/paths/probe.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::paths {
namespace {

namespace asio = boost::asio;

bool env_switch(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return false;
  std::string v(raw);
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  v.erase(v.begin(), std::find_if(v.begin(), v.end(), not_space));
  v.erase(std::find_if(v.rbegin(), v.rend(), not_space).base(), v.end());
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

PnError wire_failure(const PnError& e) {
  if (e.kind() != ErrorKind::Transport) return e;
  return PnError::transport(fmt::format("control wire failed during the candidate exchange: {}", e.message()));
}

std::string anchor_text(ControlWireKind k) { return std::string(wire_kind_name(k)); }

std::string lane_state_text(const std::optional<control::PeerWifiLaneAdv>& lane, bool capable) {
  if (capable) return "Ready";
  if (lane && lane->state == "disabled")
    return fmt::format("Disabled {{ reason: {}, enable: {} }}", lane->reason.value_or("none"),
                       lane->enable.value_or("unassisted"));
  return "Unavailable";
}

std::string lanes_text(const control::PeerWifiCapsAdv& c) {
  return fmt::format("host_ap: {}, join_ap: {}, awdl: {}", lane_state_text(c.host_ap_lane, c.can_host_ap),
                     lane_state_text(c.join_ap_lane, c.can_join_ap), lane_state_text(c.awdl_lane, c.awdl));
}

// The receiver's candidates within the limit; UnknownPeer as an empty optional.
struct Exchanged {
  bool unknown_peer = false;
  ExchangeResult result;
};

asio::awaitable<Result<Exchanged>> exchange(SendPathInput& in, const std::string& key) {
  using namespace asio::experimental::awaitable_operators;
  control::Candidates ours{key, in.own_candidates};
  if (in.webrtc_candidate) ours.candidates.push_back(*in.webrtc_candidate);
  ControlMessage out(std::move(ours));
  if (Status sent = co_await in.wire->send(out); !sent) co_return fail(wire_failure(sent.error()));

  Exchanged ex;
  const std::int64_t until = in.clock->monotonic_ms() + kCandidatesWait.count();
  for (;;) {
    const std::int64_t left = until - in.clock->monotonic_ms();
    if (left <= 0) break;
    auto race = sessions::race_recv<ControlMessage>(recv_boxed(in.wire), in.clock->sleep_for(std::chrono::milliseconds(left)));
    sessions::RecvRace<ControlMessage> got = co_await std::move(race);
    if (!got.got) {
      if (!got.timed_out) co_return fail(PnError::cancelled());
      break;
    }
    auto& message = *got.got;
    if (!message) co_return fail(wire_failure(message.error()));
    if (auto* c = message->get_if<control::Candidates>()) {
      ex.result.candidates = std::move(*c);
      co_return ex;
    }
    if (message->get_if<control::UnknownPeer>()) {
      ex.unknown_peer = true;
      co_return ex;
    }
    // The receiver turned the session away before its candidates: its
    // reason is the send's, as it gave it.
    if (const auto* ack = message->get_if<control::SessionAck>(); ack && !ack->accept && ack->session_id == key) {
      const std::string reason = ack->reject ? ack->reject->reason : std::string("no reason given");
      log::info(log_targets::svc_nearby, {{"reason", reason}},
                "the receiver refused the session before the candidate exchange");
      co_return fail(PnError::protocol(fmt::format("the receiver refused the session ({})", reason)));
    }
    if (auto* salt = message->get_if<control::SealSaltAdv>()) {
      ex.result.seal_salt = *salt;
      continue;
    }
    if (auto* caps = message->get_if<control::PeerWifiCapsAdv>()) {
      ex.result.peer_wifi_caps = *caps;
      continue;
    }
    log::debug(log_targets::svc_nearby, {{"kind", std::string(message->kind_name())}},
               "awaiting the peer's candidates: ignoring an unexpected control message");
  }
  log::debug(log_targets::svc_nearby, {{"anchor", anchor_text(in.anchor_class)}, {"timeout_ms", "15000"}},
             "the peer never returned its candidates on this anchor");
  co_return fail(PnError::transport(
      fmt::format("peer did not return candidates within {}s (peer gone?)", kCandidatesWait.count() / 1000)));
}

asio::awaitable<Result<SendPathOutcome>> drive(std::shared_ptr<SendPathInput> owned);

}  // namespace

ForceSwitches ForceSwitches::from_environment() { return {env_switch("PN_FORCE_WEBRTC"), env_switch("PN_FORCE_RELAY")}; }

asio::awaitable<Result<SendPathOutcome>> drive_send_path(SendPathInput input) {
  return drive(std::make_shared<SendPathInput>(std::move(input)));
}

namespace {

asio::awaitable<Result<SendPathOutcome>> drive(std::shared_ptr<SendPathInput> owned) {
  SendPathInput& in = *owned;
  const std::string key = encoding::to_hex(in.session_id);
  auto exchanged = co_await exchange(in, key);
  if (!exchanged) co_return fail(exchanged.error());
  SendPathOutcome outcome;
  outcome.exchange = std::move(exchanged->result);
  if (exchanged->unknown_peer) {
    outcome.kind = SendPathOutcome::Kind::UnknownPeer;
    co_return outcome;
  }
  const auto& theirs = outcome.exchange.candidates.candidates;
  const bool server_p2p = in.webrtc_candidate.has_value() &&
                          std::any_of(theirs.begin(), theirs.end(), [](const auto& c) { return c.kind == kServerP2p; });

  // LAN probe.
  Result<ConfirmedLanWire> lan = fail(PnError::transport("LAN probe skipped (PN_FORCE_WEBRTC)"));
  if (in.force.webrtc) {
    log::debug(log_targets::svc_nearby, "PN_FORCE_WEBRTC=1 — skipping the LAN probe");
  } else if (in.prober) {
    lan = co_await in.prober->probe_candidates(theirs, in.session_id, in.session_key);
  } else {
    lan = fail(PnError::transport(std::string(kNoLanCandidateConfirmed)));
  }

  // Offer set: lan-direct, server-p2p, peer-wifi.
  std::vector<Lane> offer;
  if (lan) offer.push_back(Lane::LanDirect);
  if (server_p2p) offer.push_back(Lane::ServerP2p);
  const control::PeerWifiCapsAdv local_caps = in.peer_wifi && in.peer_wifi->local_caps
                                                  ? in.peer_wifi->local_caps()
                                                  : platform::peer_wifi::advertised_capabilities();
  control::PeerWifiCapsAdv peer_caps =
      outcome.exchange.peer_wifi_caps.value_or(platform::peer_wifi::empty_capabilities());
  peer_wifi::LaneElection election = peer_wifi::NoLane{};
  if (in.peer_wifi && !lan) {
    election = peer_wifi::elect_lane(local_caps, peer_caps, in.peer_wifi->local_device_id,
                                     in.peer_wifi->peer_device_id);
    log::debug(log_targets::svc_nearby,
               {{"peer", in.peer_wifi->peer_device_id.substr(0, 8)},
                {"election", peer_wifi::election_text(election)},
                {"local", lanes_text(local_caps)},
                {"peer_lanes", lanes_text(peer_caps)}},
               "peer-wifi election for the offer set");
    if (std::holds_alternative<peer_wifi::Elected>(election)) offer.push_back(Lane::PeerWifi);
  }

  // Forced paths.
  if (in.force.webrtc) {
    if (server_p2p) {
      log::debug(log_targets::svc_nearby, "PN_FORCE_WEBRTC=1 — forcing ServerP2p (skipping LanDirect)");
      outcome.kind = SendPathOutcome::Kind::Mirror;
      co_return outcome;
    }
    co_return fail(PnError::transport(
        "PN_FORCE_WEBRTC set but server-p2p path unavailable (no reflexive candidate — is STUN reachable?)"));
  }
  if (in.force.relay && !server_p2p)
    co_return fail(PnError::transport(
        "PN_FORCE_RELAY set but server-p2p/relay path unavailable (no server-p2p rung — set PN_WEBRTC_TURN + "
        "PN_WEBRTC_TURN_USER/PASS, and ensure both peers offer server-p2p)"));

  // Pick.
  PickInput pick;
  pick.guidance = in.guidance;
  pick.key = key;
  pick.offer = offer;
  if (lan) pick.picker_lanes.push_back(Lane::LanDirect);
  if (in.peer_wifi && !std::holds_alternative<peer_wifi::NoLane>(election)) pick.picker_lanes.push_back(Lane::PeerWifi);
  if (server_p2p) pick.picker_lanes.push_back(Lane::ServerP2p);
  pick.election = election;
  pick.peer_wifi_context = in.peer_wifi.has_value();
  if (in.peer_wifi) {
    pick.local_id = in.peer_wifi->local_device_id;
    pick.peer_id = in.peer_wifi->peer_device_id;
    pick.fresh_local_caps = in.peer_wifi->local_caps;
    pick.await_wifi_consent = in.peer_wifi->await_consent;
  }
  pick.local_caps = local_caps;
  pick.peer_caps = peer_caps;
  if (auto hint = peer_wifi::lane_availability(local_caps))
    pick.assist = static_cast<GuidedMechanism>(static_cast<std::uint8_t>(hint->assist));
  pick.wire = in.wire;
  pick.clock = in.clock;
  pick.deadline_ms = in.clock->monotonic_ms() + kDecisionDeadline.count();
  pick.prompt_wait_ns = in.prompt_wait_ns;
  auto picked = co_await guided_pick(std::move(pick));
  if (!picked) co_return fail(picked.error());

  // Realise.
  if (picked->end == PickResult::End::NoConsent)
    co_return fail(PnError::transport("no consent to send over the internet for this transfer"));
  if (picked->end == PickResult::End::Declined)
    co_return fail(PnError::transport(fmt::format("the transfer was declined: {}",
                                                  picked->side == guidance::DeclineSide::Peer ? "Peer" : "Local")));
  const auto& left = picked->offer;
  if (left.empty()) {
    if (!lan && lan.error().kind() == ErrorKind::Transport)
      co_return fail(PnError::transport(fmt::format("no local data path: {}", lan.error().message())));
    if (!lan) co_return fail(lan.error());
    co_return fail(PnError::transport("no local data path: no LAN candidate confirmed a data path"));
  }
  switch (*std::min_element(left.begin(), left.end())) {
    case Lane::LanDirect: {
      if (!lan) panic("lan confirmed when LanDirect is chosen");
      auto mirror = control::MirrorEngine::create(in.clock, in.anchor_class, in.anchor ? in.anchor : in.wire);
      mirror->add_wire(lan->transport);
      outcome.kind = SendPathOutcome::Kind::Confirmed;
      outcome.lan = LanConfirmed{lan->data_addr, std::move(mirror)};
      co_return outcome;
    }
    case Lane::PeerWifi: {
      DirectLinkInput d;
      d.session_id = key;
      d.anchor_class = in.anchor_class;
      d.wire = in.wire;
      d.anchor = in.anchor;
      d.context = in.peer_wifi;
      d.local_caps = local_caps;
      d.peer_caps = picked->peer_caps;
      d.role = picked->role.value_or(peer_wifi::ElectedLane::Host);
      d.clock = in.clock;
      auto formed = co_await form_direct_link(std::move(d));
      if (!formed) co_return fail(formed.error());
      outcome.kind = SendPathOutcome::Kind::Confirmed;
      outcome.direct_link = std::move(*formed);
      co_return outcome;
    }
    case Lane::ServerP2p:
      outcome.kind = SendPathOutcome::Kind::Mirror;
      co_return outcome;
  }
  co_return outcome;
}

}  // namespace

}  // namespace pn::paths
