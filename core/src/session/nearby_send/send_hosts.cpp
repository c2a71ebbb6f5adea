/*
 * Builds the objects a send works through, all over one shared side made in the constructor. Each
 * request first asks the seams for a hold, and when they refuse it ends with null, an empty value
 * or a cancelled error. The wire, the ladder and the books take the hold with them and keep it for
 * as long as they live. The heal host and the standing only need it to be granted at that moment.
 */
#include "session/nearby_send/send_hosts.hpp"

#include "session/nearby_send/lan_anchor.hpp"
#include "session/nearby_send/ladder_host.hpp"
#include "session/nearby_send/send_books.hpp"
#include "session/nearby_send/send_wire.hpp"

namespace pn::nearby_send {

// The braces fill `SendSide` by position, so the arguments have to follow the order of its
// members.
SendHosts::SendHosts(std::shared_ptr<SendSeams> seams, std::shared_ptr<SendRungs> rungs, SendDeps deps,
                     peers::PeerViews peers, std::shared_ptr<pair_state::PairStateLines> pair_state)
    : side_(std::make_shared<SendSide>(SendSide{std::move(seams), std::move(rungs), std::move(deps),
                                                std::move(peers.relations), std::move(peers.keys),
                                                std::move(peers.addresses), std::move(pair_state)})) {}

std::optional<SendHold> SendHosts::hold() {
  auto program = side_->seams->hold();
  if (!program) return std::nullopt;
  return SendHold{side_, std::move(program)};
}

std::optional<std::string> SendHosts::ended_quick_share(const std::string& device_id) {
  // The hold is dropped again right after the test; it only gates the lookup.
  if (!hold()) return std::nullopt;
  // The guard lives until the function returns, so the value is copied out while the map is still
  // locked.
  auto m = side_->deps.pairing->ended_quick_peers.lock();
  if (auto it = m->map.find(device_id); it != m->map.end()) return it->second;
  return std::nullopt;
}

std::shared_ptr<outbound::NearbySendWire> SendHosts::wire() {
  auto held = hold();
  if (!held) return nullptr;
  return std::make_shared<SendWire>(std::move(*held));
}

std::unique_ptr<outbound::LadderHost> SendHosts::ladder_host(NearbySendService& service,
                                                             std::optional<outbound::NearbyPairing> pairing) {
  auto held = hold();
  if (!held) return nullptr;
  return std::make_unique<SendLadder>(std::move(*held), service, std::move(pairing));
}

Result<outbound::ControlAnchor> SendHosts::dial_lan_anchor(const std::string& peer) {
  auto held = hold();
  if (!held) return fail(PnError::cancelled());
  // The namespace is spelled out because the plain name would find this member, which takes just
  // the peer, and not the free function. `held` stays alive for the whole dial.
  return nearby_send::dial_lan_anchor(*held, peer);
}

std::shared_ptr<sessions::SendBookkeeping> SendHosts::books() {
  auto held = hold();
  if (!held) return nullptr;
  return std::make_shared<SendBooks>(std::move(*held));
}

std::shared_ptr<outbound::HealHost> SendHosts::heal() {
  if (!hold()) return nullptr;
  return side_->rungs->heal();
}

std::shared_ptr<sessions::PeerStanding> SendHosts::standing() {
  if (!hold()) return nullptr;
  // Given the side without the hold, so a standing that is kept for long does not keep the program
  // held.
  return std::make_shared<PeersStanding>(side_);
}

}  // namespace pn::nearby_send
