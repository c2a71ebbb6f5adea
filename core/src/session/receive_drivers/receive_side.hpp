#pragma once
// What every host of the receive side works over: the context, the
// session's parts, the peers service, the pair-state engine and the state
// the receive-drivers service owns. The hosts hold it, never the service.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "domain/pn_error.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "session/pair_state/lines.hpp"
#include "session/peers/peers.hpp"
#include "session/receive_drivers/accept_slot.hpp"
#include "session/receive_drivers/context.hpp"
#include "session/receive_drivers/receive_parts.hpp"

namespace pn::receive_drivers {

inline constexpr std::string_view kLanUnresolved = "lan-unresolved";

struct ReceiveSide {
  ReceiveSide(std::shared_ptr<ReceiveDriversContext> c, ReceiveDeps d, peers::PeerViews peers,
              std::shared_ptr<pair_state::PairStateLines> lines)
      : context(std::move(c)), deps(with_accept_slot(std::move(d), peers.relations)),
        relations(std::move(peers.relations)), keys(std::move(peers.keys)),
        addresses(std::move(peers.addresses)), pair_state(std::move(lines)),
        parts(deps.clock, deps.hello_replay, deps.accept->context()) {}

  // Deps without an accept slot get one of their own.
  static ReceiveDeps with_accept_slot(ReceiveDeps deps, const std::shared_ptr<peers::Relations>& relations) {
    if (!deps.accept) deps.accept = std::make_shared<AcceptSlot>(deps.identity, relations);
    return deps;
  }

  // The accept context of the receiver started last; before the first
  // start, the missing receiver's error.
  Result<std::shared_ptr<const sessions::AcceptContext>> started_context();
  Result<sessions::lifecycle::NearbyReceiverContext> running_context() { return parts.slot.running_context(); }
  // The nearby record (pairing or live quick share) of a device id, in any case.
  std::optional<PairingRecord> nearby_record_of(const std::string& peer);
  // The paired device whose pairing key opens the MAC of a leading
  // seal-salt advert; "lan-unresolved" when none does.
  std::string lan_peer_of_salt(const std::optional<std::array<std::uint8_t, 16>>& salt,
                               const std::optional<sessions::SaltMac>& mac);
  // The peer's wire sealed under its nearby record's pairing key.
  ControlTransportHandle seal_for(const std::string& peer, const PairingRecord& record, ControlTransportHandle inner);
  // This account's id, when this device holds one.
  std::optional<std::string> own_account_id();

  const std::shared_ptr<ReceiveDriversContext> context;
  const ReceiveDeps deps;
  const std::shared_ptr<peers::Relations> relations;
  const std::shared_ptr<peers::Keys> keys;
  const std::shared_ptr<peers::Addresses> addresses;
  const std::shared_ptr<pair_state::PairStateLines> pair_state;
  ReceiveParts parts;
};

}  // namespace pn::receive_drivers
