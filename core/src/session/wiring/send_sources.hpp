#pragma once
// A send's seams and rungs over the parts they ask: the program that keeps
// the services up while a send uses its hosts (held weakly, as nothing but
// an owner), this device's LAN address, the LAN candidate watchers' host,
// the page's offer listener and the friends' proven accounts; the peers
// service, the identity, the friends, the account link and the unified
// list for the rungs and the lane heal; the roster refresh, the
// signalling client's relay anchors, and nearby discovery's LAN candidates
// and the peers' announced addresses that a failed candidate leaves. Those
// held weakly: once one is gone its calls do nothing or fail as after the
// close.

#include <memory>

#include "ports/transfer_offer_listener.hpp"
#include "session/nearby_send/context.hpp"
#include "session/peers/peers.hpp"

namespace pn {
class IdentityManager;
}
namespace pn::lan_discovery {
class LocalAddrSource;
}
namespace pn::control::lan_watch {
class LanWatchHost;
}
namespace pn::friends {
struct FriendBooks;
class FriendsService;
}  // namespace pn::friends
namespace pn::account_link {
class LinkBook;
}  // namespace pn::account_link
namespace pn::unified {
class UnifiedHub;
}
namespace pn::account {
class RosterRefresh;
}
namespace pn::signal_service {
class SignalService;
}
namespace pn::nearby_lan {
class NearbyLanService;
}

namespace pn::nearby_send {

struct SendSourcesParts {
  std::weak_ptr<void> owner;
  std::shared_ptr<lan_discovery::LocalAddrSource> local_addrs;
  std::weak_ptr<control::lan_watch::LanWatchHost> lan_watch;
  std::shared_ptr<OfferListenerSlot> page;
  std::shared_ptr<friends::FriendBooks> books;
  std::shared_ptr<peers::Relations> relations;
  std::shared_ptr<IdentityManager> identity;
  std::weak_ptr<friends::FriendsService> friends;
  std::shared_ptr<account_link::LinkBook> link;
  std::weak_ptr<unified::UnifiedHub> hub;
  std::shared_ptr<Clock> clock;
  std::weak_ptr<account::RosterRefresh> roster;
  std::weak_ptr<signal_service::SignalService> signal;
  std::weak_ptr<nearby_lan::NearbyLanService> nearby;
  std::shared_ptr<peers::Addresses> addresses;
};

class SendRungSources;

struct SendSources {
  std::shared_ptr<SendSeams> seams;
  std::shared_ptr<SendRungSources> rungs;
};

// The seams and the rungs over these parts.
SendSources make_send_sources(SendSourcesParts parts);

class SendRungSources final : public SendRungs {
 public:
  SendRungSources(SendSourcesParts parts, std::shared_ptr<outbound::HealHost> heal)
      : p_(std::move(parts)), heal_(std::move(heal)) {}

  std::shared_ptr<outbound::HealHost> heal() override { return heal_; }
  Result<std::optional<ControlTransportHandle>> open_server_anchor(const std::string& peer, bool same_account) override;
  bool has_signal_url() override;
  void peer_offline(const std::string& peer) override;
  void drop_lan_candidate(const std::string& peer, const boost::asio::ip::tcp::endpoint& addr) override;

 private:
  const SendSourcesParts p_;
  const std::shared_ptr<outbound::HealHost> heal_;
};

}  // namespace pn::nearby_send
