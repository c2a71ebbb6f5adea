#pragma once
// The peer mirror registry: for each peer, weak handles to the mirror
// engines still in use for it, oldest first, so that code learning of a new
// wire to a peer (the BLE reconnect authentication) can find them without
// keeping any engine alive.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/named_mutex.hpp"
#include "services/control/engine/mirror.hpp"

namespace pn {

class PeerMirrorRegistry {
 public:
  using Engine = std::shared_ptr<control::MirrorEngine>;

  // Records a weak handle to the engine after the peer's live ones, dropping
  // the dead ones. Cannot fail.
  void register_engine(std::string_view peer_id, const Engine& engine);
  // The peer's live engines in registration order, possibly none; dead
  // handles go, and so does an entry left without any.
  std::vector<Engine> live_engines(std::string_view peer_id);

  // Offers a re-authenticated BLE wire to the peer's most recently
  // registered live engine only. False when the peer has none or the engine
  // did not take it.
  bool offer_ble_wire(std::string_view peer_id, ControlTransportHandle wire);

  // A copy of every entry's handles, dead ones included, for the diagnostic snapshot.
  std::map<std::string, std::vector<std::weak_ptr<control::MirrorEngine>>> entries();

 private:
  Mutex<std::map<std::string, std::vector<std::weak_ptr<control::MirrorEngine>>, std::less<>>> mirrors_{"peer mirrors lock"};
};

}  // namespace pn
