/*
 * Turns two capability records into one outcome: a lane usable now, a lane that is blocked until
 * named switches are turned on, or none. disabled_reason classes one lane of one record,
 * collect_hints folds the two lanes a pairing needs, and elect_lane looks for usable lanes before
 * blocked ones. The functions keep no state, so each device can run the election by itself on the
 * same two records with the sides swapped.
 */
#include "services/peer_wifi/lanes.hpp"

#include <algorithm>

namespace pn::peer_wifi {
namespace {

// One incapable lane voids the whole pairing, because no switch would complete it. Usable lanes
// add nothing, and a list that would be empty becomes nullopt, so a returned list has at least one
// hint.
std::optional<std::vector<LaneHint>> collect_hints(
    std::initializer_list<std::tuple<std::string_view, Side, LaneAdvice>> entries) {
  std::vector<LaneHint> hints;
  for (const auto& [lane, side, advice] : entries) {
    if (std::holds_alternative<LaneIncapable>(advice)) return std::nullopt;
    if (const auto* d = std::get_if<LaneDisabledAdvice>(&advice))
      hints.push_back(LaneHint{std::string(lane), side, d->reason, d->assist});
  }
  if (hints.empty()) return std::nullopt;
  return hints;
}

// The device with the smaller id hosts.
bool tie_break_hosts(const control::PeerWifiCapsAdv& l, const control::PeerWifiCapsAdv& p, std::string_view lid,
                     std::string_view pid) {
  // host_keeps_sta outranks the ids: with local id "b" and peer id "a", a flag set only here still
  // makes this device host. When the flags match, the ids decide, and swapping the sides flips the
  // answer as long as the ids differ.
  if (l.host_keeps_sta && !p.host_keeps_sta) return true;
  if (p.host_keeps_sta && !l.host_keeps_sta) return false;
  return lid < pid;
}

Assist assist_code(std::string_view text) {
  if (text == "auto") return Assist::Auto;
  if (text == "system-prompt") return Assist::SystemPrompt;
  if (text == "deep-link") return Assist::DeepLink;
  // Unknown text ranks last instead of failing.
  return Assist::Unassisted;
}

}  // namespace

std::string_view elected_lane_text(ElectedLane lane) {
  switch (lane) {
    case ElectedLane::Host: return "host-ap";
    case ElectedLane::Join: return "join-ap";
    case ElectedLane::Awdl: return "awdl";
  }
  return "?";
}

std::string_view assist_text(Assist assist) {
  switch (assist) {
    case Assist::Auto: return "auto";
    case Assist::SystemPrompt: return "system-prompt";
    case Assist::DeepLink: return "deep-link";
    case Assist::Unassisted: return "unassisted";
  }
  return "unassisted";
}

// The capability flag wins over the lane record, which is read only when the flag is false. A
// missing record, or a state other than "disabled", means incapable.
LaneAdvice disabled_reason(bool capable, const std::optional<control::PeerWifiLaneAdv>& lane) {
  if (capable) return LaneUsable{};
  if (lane && lane->state == "disabled") {
    LaneDisabledAdvice d;
    // Another reason text is dropped, yet the lane still counts as disabled.
    if (lane->reason && (*lane->reason == "radio-off" || *lane->reason == "permission-missing")) d.reason = lane->reason;
    // The round trip through the enum leaves only the four known texts.
    if (lane->enable) d.assist = std::string(assist_text(assist_code(*lane->enable)));
    return d;
  }
  return LaneIncapable{};
}

std::optional<LaneAvailability> lane_availability(const control::PeerWifiCapsAdv& caps) {
  const LaneAdvice advices[] = {disabled_reason(caps.can_host_ap, caps.host_ap_lane),
                                disabled_reason(caps.can_join_ap, caps.join_ap_lane),
                                disabled_reason(caps.awdl, caps.awdl_lane)};
  std::optional<LaneAvailability> best;
  for (const auto& advice : advices) {
    const auto* d = std::get_if<LaneDisabledAdvice>(&advice);
    if (!d) continue;
    // Ranking relies on the numeric order of Assist. With deep-link (2), auto (0) and auto (0),
    // the third lane is returned with its own reason.
    const Assist code = assist_code(d->assist);
    // The later lane wins a tie.
    if (!best || code <= best->assist) best = LaneAvailability{code, d->reason};
  }
  return best;
}

LaneElection elect_lane(const control::PeerWifiCapsAdv& l, const control::PeerWifiCapsAdv& p, std::string_view lid,
                        std::string_view pid) {
  if (l.awdl && p.awdl && l.awdl_token && p.awdl_token) return Elected{ElectedLane::Awdl};
  const bool l_native = l.native_group.value_or(false);
  const bool p_native = p.native_group.value_or(false);
  auto tie = [&]() -> LaneElection {
    return Elected{tie_break_hosts(l, p, lid, pid) ? ElectedLane::Host : ElectedLane::Join};
  };
  // Two native groups skip the AP capability and addressing checks below.
  if (l_native && p_native) return tie();
  const bool hostable = l.can_host_ap && p.can_join_ap;
  // Missing fields lean towards success: only an explicit hosts_dhcp of false, with no static
  // addressing on the joining side, rules this direction out.
  const bool host_ok = p.can_join_static_addressing.value_or(false) || l.hosts_dhcp.value_or(true);
  const bool joinable = p.can_host_ap && l.can_join_ap;
  const bool join_ok = l.can_join_static_addressing.value_or(false) || p.hosts_dhcp.value_or(true);
  if (hostable && joinable) {
    if (host_ok && join_ok) return tie();
    if (host_ok) return Elected{ElectedLane::Host};
    if (join_ok) return Elected{ElectedLane::Join};
  } else if (hostable) {
    if (host_ok) return Elected{ElectedLane::Host};
  } else if (joinable) {
    if (join_ok) return Elected{ElectedLane::Join};
  }
  // Two awdl-capable devices that lack a token yield no hints here, so the election moves on to
  // the AP lanes.
  if (auto awdl = collect_hints({{"awdl", Side::ThisDevice, disabled_reason(l.awdl, l.awdl_lane)},
                                 {"awdl", Side::Peer, disabled_reason(p.awdl, p.awdl_lane)}}))
    return Blocked{std::move(*awdl), ElectedLane::Awdl};
  std::optional<std::vector<LaneHint>> hosting, joining;
  // A direction that fails on addressing gets no hints, since turning a lane on would not cure
  // that.
  if (host_ok)
    hosting = collect_hints({{"host-ap", Side::ThisDevice, disabled_reason(l.can_host_ap, l.host_ap_lane)},
                             {"join-ap", Side::Peer, disabled_reason(p.can_join_ap, p.join_ap_lane)}});
  if (join_ok)
    joining = collect_hints({{"host-ap", Side::Peer, disabled_reason(p.can_host_ap, p.host_ap_lane)},
                             {"join-ap", Side::ThisDevice, disabled_reason(l.can_join_ap, l.join_ap_lane)}});
  if (!hosting && !joining) return NoLane{};
  if (hosting && !joining) return Blocked{std::move(*hosting), ElectedLane::Host};
  if (joining && !hosting) return Blocked{std::move(*joining), ElectedLane::Join};
  // Both lists are filled here, and the same tie-break as for usable lanes keeps the two devices
  // on one pairing.
  if (tie_break_hosts(l, p, lid, pid)) return Blocked{std::move(*hosting), ElectedLane::Host};
  return Blocked{std::move(*joining), ElectedLane::Join};
}

bool blocked_here(const LaneElection& election) {
  const auto* b = std::get_if<Blocked>(&election);
  if (!b) return false;
  return std::any_of(b->hints.begin(), b->hints.end(), [](const LaneHint& h) { return h.side == Side::ThisDevice; });
}

std::string election_text(const LaneElection& election) {
  auto variant = [](ElectedLane l) {
    switch (l) {
      case ElectedLane::Host: return "Host";
      case ElectedLane::Join: return "Join";
      case ElectedLane::Awdl: return "Awdl";
    }
    return "?";
  };
  if (const auto* e = std::get_if<Elected>(&election)) return std::string("Elected(") + variant(e->lane) + ")";
  if (const auto* b = std::get_if<Blocked>(&election))
    return std::string("Blocked(") + variant(b->lane) + ", " + std::to_string(b->hints.size()) + " hint(s))";
  return "NoLane";
}

}  // namespace pn::peer_wifi
