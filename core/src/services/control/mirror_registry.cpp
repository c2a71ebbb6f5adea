/*
 * Keeps weak engine handles in one locked map and gives them out as copied lists. live_engines()
 * turns them into strong references and prunes the map on the way, and offer_ble_wire() builds on
 * it, so the engine is called with the map unlocked and stays alive until the call returns.
 */
#include "services/control/mirror_registry.hpp"

#include <algorithm>

namespace pn {

void PeerMirrorRegistry::register_engine(std::string_view peer_id, const Engine& engine) {
  auto mirrors = mirrors_.lock();
  auto it = mirrors->find(peer_id);
  if (it == mirrors->end()) it = mirrors->emplace(std::string(peer_id), std::vector<std::weak_ptr<control::MirrorEngine>>{}).first;
  auto& list = it->second;
  std::erase_if(list, [](const auto& weak) { return weak.expired(); });
  list.push_back(engine);
}

std::vector<PeerMirrorRegistry::Engine> PeerMirrorRegistry::live_engines(std::string_view peer_id) {
  std::vector<Engine> out;
  auto mirrors = mirrors_.lock();
  auto it = mirrors->find(peer_id);
  if (it == mirrors->end()) return out;
  std::vector<std::weak_ptr<control::MirrorEngine>> kept;
  for (const auto& weak : it->second) {
    if (auto strong = weak.lock()) {
      out.push_back(std::move(strong));
      kept.push_back(weak);
    }
  }
  if (kept.empty()) mirrors->erase(it);
  else it->second = std::move(kept);
  return out;  // used by the caller after the lock is released
}

bool PeerMirrorRegistry::offer_ble_wire(std::string_view peer_id, ControlTransportHandle wire) {
  auto engines = live_engines(peer_id);
  if (engines.empty()) return false;
  return engines.back()->replace_or_add_wire(ControlWireKind::Ble, std::move(wire));
}

// Copies by iterator range because the stored map has a transparent comparator and the returned
// type does not, so the two map types do not convert directly.
std::map<std::string, std::vector<std::weak_ptr<control::MirrorEngine>>> PeerMirrorRegistry::entries() {
  auto mirrors = mirrors_.lock();
  return {mirrors->begin(), mirrors->end()};
}

}  // namespace pn
