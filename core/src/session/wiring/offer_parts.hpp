#pragma once
// The offer service as the open builds it, over the services its sides
// ask: the lanes, the Bluetooth LE lane, the sends that carry accepted
// offers and the friend send, the books and the answers read from their
// files. Built after every service it asks; the friends and the signalling
// client reach it through `inlet`, which this points at the new service.

#include <filesystem>
#include <memory>

#include "session/account_server/clients.hpp"
#include "session/peers/peers.hpp"
#include "ports/transfer_offer_listener.hpp"

namespace pn {
class Clock;
class ControlService;
class IdentityManager;
class SafeRuntime;
class StorageBackend;
struct TransferHistoryStore;
}  // namespace pn
namespace pn::guidance {
class Registry;
}
namespace pn::roster_service {
class RosterNames;
}
namespace pn::friends {
class FriendsService;
}
namespace pn::signal_service {
class SignalService;
}
namespace pn::nearby_lan {
class NearbyLanService;
}
namespace pn::nearby_send {
class NearbySendService;
}
namespace pn::account_link {
class LinkBook;
}  // namespace pn::account_link
namespace pn::wires::ble {
class BleControlService;
}

namespace pn::offers {

class OfferInlet;
class OfferLanes;
class OfferSends;
class OfferService;

struct OfferDeps {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<StorageBackend> storage;
  // The folder the pending sends and the answers are read from.
  std::filesystem::path data_dir;
  std::shared_ptr<IdentityManager> identity;
  peers::PeerViews peers;
  std::shared_ptr<roster_service::RosterNames> roster_names;
  std::shared_ptr<friends::FriendsService> friends;
  std::shared_ptr<signal_service::SignalService> signal;
  std::shared_ptr<nearby_lan::NearbyLanService> nearby_lan;
  std::shared_ptr<nearby_send::NearbySendService> nearby_send;
  std::shared_ptr<wires::ble::BleControlService> ble;
  std::shared_ptr<ControlService> control;
  std::shared_ptr<guidance::Registry> guidance;
  std::shared_ptr<account_server::ServerClients> server;
  std::shared_ptr<account_link::LinkBook> link;
  std::shared_ptr<OfferListenerSlot> page;
  std::shared_ptr<TransferHistoryStore> history;
  std::filesystem::path history_file;
  std::shared_ptr<OfferInlet> inlet;
};

struct OfferParts {
  std::shared_ptr<OfferService> service;
  std::shared_ptr<OfferLanes> lanes;
  std::shared_ptr<OfferSends> sends;
};

OfferParts make_offer_parts(OfferDeps deps);

}  // namespace pn::offers
