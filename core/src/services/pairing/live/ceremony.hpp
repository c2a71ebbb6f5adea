#pragma once
// One pairing in flight, as the registry, its runner, the user's answer and
// a cancel share it. The engine sits behind its own lock; every step takes
// it for the step alone and sends only after letting it go.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "services/pairing/engine/pairing_engine.hpp"
#include "services/pairing/live/wire.hpp"

namespace pn::pairing {

using SharedEngine = std::shared_ptr<Mutex<PairingEngine>>;

inline SharedEngine share_engine(PairingEngine engine) {
  return std::make_shared<Mutex<PairingEngine>>("pairing engine lock", std::move(engine));
}

struct PairingCeremony {
  std::optional<std::string> ble_handle;
  std::optional<boost::asio::ip::tcp::endpoint> peer_addr;  // the peer's IP with port 53318
  SharedEngine engine;
  std::shared_ptr<LineSender> sender;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Opened by the peer's hello rather than by this device's user.
  bool inbound = false;
  // The inbound peer's device id (from its hello), and whether it is
  // related to this device (paired, of this account, a friend's): only then
  // does it not count as a stranger. Being heard or seen nearby is no such
  // relation: anyone can announce any number of fresh keys.
  std::string peer_device;
  bool related = false;
  // A quick-share hello that proved the window shown now: the code holder
  // finds room whatever strangers hold.
  bool proved_window = false;
  // The engine's ended flag (`PairingEngine::ended_flag`): a ceremony whose
  // engine is terminal waits only for its runner to take it out, and the
  // registry tells it apart without taking the engine's lock under its own.
  std::shared_ptr<const std::atomic<bool>> ended;
};

}  // namespace pn::pairing
